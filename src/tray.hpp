// The interface's event loop on the main thread: the tray icon with its menu, the window
// shortcuts, the notification set-up and the main window, driven by the app thread's messages.
// GTK's main loop; the tray icon is an Ayatana AppIndicator whose menu is a GtkMenu.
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
#include "window.hpp"

namespace tarvex {
struct Setup;
class Platform;
struct ToUi;
}  // namespace tarvex

namespace tarvex::tray {

inline constexpr std::string_view target = "tarvex_desktop::tray";
// Where Show leads when there is no window and no account is current.
inline constexpr std::string_view no_account_web = "https://corvale.app";
// The well-known name that a second launch finds the running app by.
inline constexpr std::string_view app_id = "app.corvale.Desktop";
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
// Makes `folder` (one level) 0700 when missing; refuses a link, another owner or a non-folder,
// and takes the access of others away from an existing one.
Result<void> private_folder(const std::filesystem::path& folder);
// Writes the state's picture as a PNG file, 0600, in `folder` (replacing an older one).
Result<std::filesystem::path> write_picture(const std::filesystem::path& folder, IconState state);

struct Tray {
    Owned<AppIndicator> icon;
    Menu menu;  // the model the icon shows now
    NativeMenu native;
    std::filesystem::path folder;

    Tray() = default;
    Tray(Tray&&) noexcept = default;
    Tray& operator=(Tray&&) noexcept = default;
    ~Tray();
};

Result<Tray> make_tray(Menu menu, std::filesystem::path folder);
// Brings the shown icon to the new model with as little change as possible; failures are logged.
void apply_menu(Tray& tray, Menu menu);

// ---- the loop ----

// The main window as the loop drives it.
class Window {
public:
    virtual ~Window() = default;
    virtual void status(Status status) = 0;
    virtual void show() = 0;
    virtual void ticket(std::uint64_t id, TicketReply reply) = 0;
    virtual void strayed(std::string address) = 0;
    virtual void reload() = 0;
    virtual void splash_done() = 0;
    virtual void join() = 0;
    virtual void join_error(std::string text) = 0;
    // The toplevel that takes the shortcuts; may be none.
    virtual GtkWindow* native() = 0;
};

// The main window, as the loop drives it.
std::unique_ptr<Window> main_window(std::unique_ptr<CorvaleWindow> window);

struct WindowSettings {
    std::optional<std::filesystem::path> data_dir;  // the web views' data
    bool show_window = true;
};

// What the loop reaches outside the main thread's own objects.
struct Hooks {
    std::function<void(Command)> command;  // into the app's event queue; dropped when it is closed
    std::function<void()> reload;          // posts ToUi::Reload into the loop
    std::function<void()> clicked;         // a notification was clicked: posts ToUi::Show
    std::function<Result<std::unique_ptr<Window>>(WindowSettings)> make_window;
    std::function<void()> join_app;        // waits for the app thread's end
    std::function<void(int)> exit;         // ends the loop with this code
    std::function<void(std::string_view, std::string_view)> notify;  // title, body
    std::function<void(std::string)> open_web;  // opens an address in the browser
    std::function<Result<std::filesystem::path>()> icons = icon_folder;
};

class Loop {
public:
    Loop(std::string web, WindowSettings settings, Hooks hooks);
    ~Loop();

    // The loop's start: tray icon, window shortcuts, notifications, window; once.
    void start();

    void menu(Menu menu);
    void status(Status status);
    void show();
    void ticket(std::uint64_t id, TicketReply reply);
    void strayed(std::string address);
    void reload();
    void splash_done();
    void join();
    void join_error(std::string text);
    void quit();

    // The app was launched again: it is told "open".
    void reopen();
    // A chosen menu entry or shortcut.
    void menu_event(std::string_view id);
    // No tray host shows the icon: the window stands in for it.
    void no_tray_host();

    const std::optional<Tray>& tray() const { return tray_; }
    Window* window() const { return window_.get(); }
    bool started() const { return started_; }

private:
    std::string web_;
    std::optional<WindowSettings> settings_;
    Hooks hooks_;
    std::optional<Menu> pending_menu_;
    std::optional<Status> pending_status_;
    std::optional<Tray> tray_;
    std::unique_ptr<Window> window_;
    Owned<GtkAccelGroup> shortcuts_;
    bool started_ = false;
};

// A handle of the loop usable from any thread: each post runs once on the main loop, in the
// order posted, with the loop. Posting fails once the loop has ended; what was posted and has
// not run by then is dropped.
class Proxy {
public:
    struct State {
        std::atomic<bool> open{true};
        Loop* loop = nullptr;  // main thread only
    };

    explicit Proxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool post(std::function<void(Loop&)> job) const;

private:
    std::shared_ptr<State> state_;
};

// The start-up menu, shown until the app sends its first.
Menu starting_menu();

// Asks the session bus whether a tray host is there to show the icon; the answer comes on the
// main loop, false also when the bus cannot be asked.
void watch_tray_host(std::function<void(bool)> answer);

// The app's place on the session bus under `id`. The first launch keeps it, and each later one
// calls `again` on its main loop; a later launch only tells the first and is then done. Without
// a session bus every launch is a first one.
struct Claim {
    Owned<GApplication> app;
    bool first = true;
};
Claim claim(std::string_view id, std::function<void()> again);

// The interface mode's run on the main thread: the loop, the app thread and the window. It
// returns only with an error from before the loop (no display; the app thread cannot start);
// otherwise the process ends from the loop, with 0 after the app's quit.
Result<void> run(Setup setup, std::shared_ptr<Platform> platform);

// The app thread's way to the interface: posts each message into the loop, and drops it without
// a word once the loop has ended.
std::function<void(ToUi)> ui_sink(Proxy proxy);
bool post(const Proxy& proxy, ToUi message);
// Carries out one of the app's messages.
void on_event(Loop& loop, ToUi message);

// Opens the address in the default browser on a detached thread of its own.
void open_web(std::string address);

}  // namespace tarvex::tray
