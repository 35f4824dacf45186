// The tray menu: the core's Menu model made into a GtkMenu, and each new model brought to the
// icon with as little change as possible, since a model comes with every refresh of the state.
#include <string>
#include <utility>
#include <vector>


#include <gdk-pixbuf/gdk-pixbuf.h>

#include "files.hpp"
#include "guarded.hpp"
#include "log.hpp"
#include "tray.hpp"

namespace tarvex::ui {

namespace {

std::function<void(std::string_view)>& menu_handler() {
    static std::function<void(std::string_view)> handler;
    return handler;
}

constexpr const char* id_key = "tarvex-id";
constexpr const char* checked_key = "tarvex-checked";

void on_activate(GtkMenuItem* item, gpointer);
// What GTK calls: blocking and unblocking name this one.
constexpr auto on_activate_caught = caught<targets::tray, "a menu click", on_activate>;

void on_activate(GtkMenuItem* item, gpointer) {
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        // A click flips the mark, but the mark shows the app's state: it is put back as the
        // model has it, and a model that changes it comes with the app's answer. Choosing
        // what is chosen already changes nothing, so no new model would put it back.
        const bool checked = g_object_get_data(G_OBJECT(item), checked_key) != nullptr;
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_activate_caught), nullptr);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_activate_caught), nullptr);
    }
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
    if (id != nullptr) chosen(id);
}

// An entry that reaches the handler with `id` when chosen.
void give_id(GtkWidget* widget, const std::string& id) {
    g_object_set_data_full(G_OBJECT(widget), id_key, g_strdup(id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate_caught), nullptr);
}

GtkWidget* make_entry(const Entry& entry, std::vector<GtkMenuItem*>* texts) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
        case Entry::Kind::Separator:
            return gtk_separator_menu_item_new();
        case Entry::Kind::Text:
            widget = gtk_menu_item_new_with_mnemonic(entry.label.c_str());
            if (texts != nullptr) texts->push_back(GTK_MENU_ITEM(widget));
            break;
        case Entry::Kind::Action:
            widget = gtk_menu_item_new_with_mnemonic(entry.label.c_str());
            give_id(widget, entry.id);
            break;
        case Entry::Kind::Check:
            widget = gtk_check_menu_item_new_with_mnemonic(entry.label.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
            if (entry.checked) g_object_set_data(G_OBJECT(widget), checked_key, GINT_TO_POINTER(1));
            // Given after the state is set, so setting it is no choice of the user's.
            give_id(widget, entry.id);
            break;
        case Entry::Kind::Submenu: {
            widget = gtk_menu_item_new_with_mnemonic(entry.label.c_str());
            GtkWidget* sub = gtk_menu_new();
            for (const Entry& child : entry.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), make_entry(child, nullptr));
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
            break;
        }
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    return widget;
}

Entry describe_one(const Item& item) {
    Entry e;
    if (item.is<Item::Separator>()) {
        e.kind = Entry::Kind::Separator;
    } else if (const auto* text = item.get<Item::Text>()) {
        e.kind = Entry::Kind::Text;
        e.label = label(text->label);
    } else if (const auto* action = item.get<Item::Action>()) {
        e.kind = Entry::Kind::Action;
        e.label = label(action->label);
        e.id = action->command.id();
        e.enabled = action->enabled;
    } else if (const auto* check = item.get<Item::Check>()) {
        e.kind = Entry::Kind::Check;
        e.label = label(check->label);
        e.id = check->command.id();
        e.enabled = check->enabled;
        e.checked = check->checked;
    } else if (const auto* sub = item.get<Item::Submenu>()) {
        e.kind = Entry::Kind::Submenu;
        e.label = label(sub->label);
        e.enabled = sub->enabled;
        e.children = describe(sub->items);
    }
    return e;
}

}  // namespace

std::string label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

std::vector<Entry> describe(const std::vector<Item>& items) {
    std::vector<Entry> out;
    out.reserve(items.size());
    for (const Item& item : items) out.push_back(describe_one(item));
    return out;
}

Changes changes(const Menu& shown, const Menu& next) {
    Changes c;
    if (shown == next) return c;
    if (shown.items != next.items) {
        if (menu::same_items(shown.items, next.items))
            c.relabel = true;
        else
            c.rebuild = true;
    }
    c.picture = shown.icon != next.icon;
    c.tooltip = shown.tooltip != next.tooltip;
    return c;
}

std::string icon_name(IconState state) { return "corvale-tray-" + std::to_string(static_cast<int>(state)); }

void set_menu_handler(std::function<void(std::string_view)> handler) { menu_handler() = std::move(handler); }

void chosen(std::string_view id) {
    if (menu_handler()) menu_handler()(id);
}

GtkWidget* native_item(const Item& item, std::vector<GtkMenuItem*>* texts) {
    return make_entry(describe_one(item), texts);
}

NativeMenu native_menu(const std::vector<Item>& items) {
    NativeMenu out;
    GtkWidget* menu = gtk_menu_new();
    out.menu = Owned<GtkMenu>(GTK_MENU(g_object_ref_sink(menu)));
    for (const Item& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), native_item(item, &out.texts));
    gtk_widget_show_all(menu);
    return out;
}

Result<std::filesystem::path> icon_folder() {
    const std::filesystem::path icons = TRY(files::runtime_folder()) / "icons";
    TRY(files::private_folder(icons));
    return icons;
}

Result<std::filesystem::path> write_picture(const std::filesystem::path& folder, IconState state) {
    // The pixbuf only borrows the pixels, and goes before them.
    icon::Picture picture = icon::draw(state);
    Owned<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(picture.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon::size,
                                                     icon::size, icon::size * 4, nullptr, nullptr));
    gchar* png = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &length, "png", &error, nullptr)) {
        Error e(error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return std::move(e).context("cannot encode the tray picture");
    }
    const std::filesystem::path file = folder / (icon_name(state) + ".png");
    // Replaced whole, so that a tray host never reads half a picture.
    auto written = files::write_atomically(file, std::string_view(png, length), files::Folders::MustExist);
    g_free(png);
    if (!written) return std::move(written).error().context("cannot write " + file.string());
    return file;
}

Tray::~Tray() {
    // The icon leaves the panel before it goes.
    if (icon) app_indicator_set_status(icon.get(), APP_INDICATOR_STATUS_PASSIVE);
}

void let_go(Tray tray) {
    Owned<AppIndicator> icon = std::move(tray.icon);
    if (!icon) return;
    app_indicator_set_status(icon.get(), APP_INDICATOR_STATUS_PASSIVE);
    GObject* object = G_OBJECT(icon.get());
    if (object->ref_count == 1) return;  // it leaves the bus as it goes
    // The indicator holds a reference to itself: for good when it looked for the tray before it
    // had its bus connection, and with it its place on the bus, which the next icon needs. It
    // is made to leave the bus now, and kept, since that cannot be done to it twice.
    static std::vector<GObject*> kept;
    kept.push_back(G_OBJECT(g_object_ref(object)));
    g_object_run_dispose(object);
}

namespace {

void on_connection(AppIndicator*, gboolean connected, gpointer taken) {
    **static_cast<std::shared_ptr<bool>*>(taken) = connected != FALSE;
}

void drop_taken(gpointer taken, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(taken); }

}  // namespace

Result<Tray> make_tray(Menu menu, std::filesystem::path folder) {
    // The indicator's own stand-in for a missing tray host is an X tray icon, which brought the
    // process down where no X tray answered either; here the window stands in instead.
    static const bool no_stand_in = [] {
        auto* indicator = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        indicator->fallback = nullptr;
        indicator->unfallback = nullptr;
        return true;
    }();
    (void)no_stand_in;
    TRY(write_picture(folder, menu.icon));
    Tray tray;
    tray.native = native_menu(menu.items);
    const std::string name = icon_name(menu.icon);
    tray.icon = Owned<AppIndicator>(app_indicator_new_with_path("corvale", name.c_str(),
                                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                                folder.c_str()));
    g_signal_connect_data(tray.icon.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK((caught<targets::tray, "the tray icon's connection", on_connection>)),
                          new std::shared_ptr<bool>(tray.taken), drop_taken, GConnectFlags(0));
    app_indicator_set_title(tray.icon.get(), menu.tooltip.c_str());
    app_indicator_set_menu(tray.icon.get(), tray.native.menu.get());
    app_indicator_set_status(tray.icon.get(), APP_INDICATOR_STATUS_ACTIVE);
    tray.menu = std::move(menu);
    tray.folder = std::move(folder);
    return tray;
}

void apply_menu(Tray& tray, Menu menu) {
    const Changes c = changes(tray.menu, menu);
    if (c.rebuild) {
        // A GtkMenu is made whole or not at all: there is no failure to fall back from here.
        tray.native = native_menu(menu.items);
        app_indicator_set_menu(tray.icon.get(), tray.native.menu.get());
    } else if (c.relabel) {
        const std::vector<std::string_view> texts = menu.texts();
        for (std::size_t i = 0; i < texts.size() && i < tray.native.texts.size(); ++i) {
            const std::string wanted = label(texts[i]);
            const char* now = gtk_menu_item_get_label(tray.native.texts[i]);
            if (now == nullptr || wanted != now) gtk_menu_item_set_label(tray.native.texts[i], wanted.c_str());
        }
    }
    if (c.picture) {
        if (auto file = write_picture(tray.folder, menu.icon); file) {
            const std::string name = icon_name(menu.icon);
            app_indicator_set_icon_full(tray.icon.get(), name.c_str(), menu.tooltip.c_str());
        } else {
            log::warn(targets::tray, "the tray icon could not change: {}", file.error().text());
        }
    }
    if (c.tooltip) app_indicator_set_title(tray.icon.get(), menu.tooltip.c_str());
    tray.menu = std::move(menu);
}

}  // namespace tarvex::ui
