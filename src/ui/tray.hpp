// The tray icon and its menu: the menu model as GTK holds it, the native menu and the icon (an
// Ayatana AppIndicator whose menu is a GtkMenu), each state's picture as a PNG file. It knows
// nothing of the main window; the interface's loop joins the two.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "events.hpp"
#include "icon.hpp"
#include "menu.hpp"
#include "result.hpp"

namespace tarvex::ui {

inline constexpr std::string_view reload_id = "window-reload";

// ---- the menu as GTK will hold it (no GTK calls) ----

// GTK and the tray hosts read "_" as the mark of an access key; doubled, it shows as itself.
std::string label(std::string_view text);

// One native entry as it is to be made from an Item.
struct Entry {
    enum class Kind { Separator, Text, Action, Check, Submenu };
    Kind kind = Kind::Separator;
    std::string label;  // as handed to GTK: underscores doubled
    std::string id;     // the command's id for actions and checks; empty for the rest
    bool enabled = false;
    bool checked = false;
    std::vector<Entry> children;

    friend bool operator==(const Entry&, const Entry&) = default;
};

std::vector<Entry> describe(const std::vector<Item>& items);

// What a new menu model changes on the icon that shows the old one.
struct Changes {
    bool rebuild = false;  // a new native menu
    bool relabel = false;  // the same native menu, with new texts on its text lines
    bool picture = false;
    bool tooltip = false;

    friend bool operator==(const Changes&, const Changes&) = default;
};

Changes changes(const Menu& shown, const Menu& next);

// The name of a state's picture file in the icon folder, without its ".png".
std::string icon_name(IconState state);

// ---- GTK: menus and the tray icon (main thread only) ----

// The one handler of chosen menu entries, for the tray menu and the window shortcuts alike;
// it is given the entry's id. Set before the loop runs.
void set_menu_handler(std::function<void(std::string_view)> handler);
// Hands an id to that handler, as a chosen entry does.
void chosen(std::string_view id);

// A GTK object that this code holds one reference of.
template <typename T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* object) : object_(object) {}
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Owned() { reset(); }
    void reset() {
        if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

struct NativeMenu {
    Owned<GtkMenu> menu;
    std::vector<GtkMenuItem*> texts;  // the top-level text lines, in menu order; owned by `menu`
};

// One entry by the rules of `describe`; a top-level text line also goes to `texts` when given.
GtkWidget* native_item(const Item& item, std::vector<GtkMenuItem*>* texts);
NativeMenu native_menu(const std::vector<Item>& items);

// The folder for the icon pictures: $XDG_RUNTIME_DIR/tarvex-desktop/icons, else
// /tmp/tarvex-desktop-UID/icons; each level this user's own real folder, 0700.
Result<std::filesystem::path> icon_folder();
// Writes the state's picture as a PNG file, 0600, in `folder` (replacing an older one).
Result<std::filesystem::path> write_picture(const std::filesystem::path& folder, IconState state);

struct Tray {
    Owned<AppIndicator> icon;
    Menu menu;  // the model the icon shows now
    NativeMenu native;
    std::filesystem::path folder;
    // Whether a tray host has taken the icon, as the indicator last said.
    std::shared_ptr<bool> taken = std::make_shared<bool>(false);

    Tray() = default;
    Tray(Tray&&) noexcept = default;
    Tray& operator=(Tray&&) noexcept = default;
    ~Tray();
};

Result<Tray> make_tray(Menu menu, std::filesystem::path folder);
// Drops an icon that the tray has not taken, so that another can take its place on the bus.
void let_go(Tray tray);
// Brings the shown icon to the new model with as little change as possible; failures are logged.
void apply_menu(Tray& tray, Menu menu);

}  // namespace tarvex::ui
