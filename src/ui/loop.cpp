// The interface loop's handling of its start and of the app thread's messages.
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "guarded.hpp"
#include "log.hpp"
#include "notify.hpp"
#include "loop.hpp"
#include "main_window.hpp"
#include "thread.hpp"

namespace tarvex::ui {

namespace {

gboolean on_shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer id) {
    chosen(static_cast<const char*>(id));
    return TRUE;
}

// Ctrl+Q and Ctrl+R on the window, standing in for an application menu: the same ids as the
// menu entries, so quitting goes through the app's orderly stop.
Owned<GtkAccelGroup> make_shortcuts() {
    Owned<GtkAccelGroup> group(gtk_accel_group_new());
    static constexpr const char quit_id[] = "quit";
    static constexpr const char reload[] = "window-reload";
    gtk_accel_group_connect(group.get(), GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK((caught<targets::tray, "a window shortcut", on_shortcut>)), const_cast<char*>(quit_id), nullptr));
    gtk_accel_group_connect(group.get(), GDK_KEY_r, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK((caught<targets::tray, "a window shortcut", on_shortcut>)), const_cast<char*>(reload), nullptr));
    return group;
}

// The indicator looks for the tray and for its own bus connection at once, and offers the icon
// only if the connection came first; when the tray answers first (a busy machine), the icon is
// never offered. An icon that the tray has not taken after a while is made again, a few times.
constexpr guint icon_check_seconds = 5;
constexpr int icon_remakes = 3;

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

using Again = std::function<std::optional<Reopened>()>;

void on_launched_again(GApplication*, gpointer data) { (*static_cast<Again*>(data))(); }

void drop_again(gpointer data, GClosure*) { delete static_cast<Again*>(data); }

// A later launch asks the first on the bus, and learns where the launch led.
constexpr const char* launch_interface = "app.corvale.Desktop.Launch";
constexpr const char* launch_xml =
    "<node><interface name='app.corvale.Desktop.Launch'>"
    "<method name='Again'><arg type='s' name='startup' direction='in'/><arg type='s' name='led' direction='out'/></method>"
    "</interface></node>";

std::string_view led_word(std::optional<Reopened> led) {
    if (!led) return "";
    return *led == Reopened::Window ? "window" : "browser";
}

std::optional<Reopened> led_of(std::string_view word) {
    if (word == "window") return Reopened::Window;
    if (word == "browser") return Reopened::Browser;
    return std::nullopt;
}

// A launcher shows a launch as starting until someone says it is done: the first launch does,
// once it has shown what the launch asked for, as a later one ends without a window of its own.
void complete_startup(const gchar* startup) {
    if (startup != nullptr && *startup != '\0') gdk_notify_startup_complete_with_id(startup);
}

void on_launch_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
    if (g_strcmp0(method, "Again") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
        return;
    }
    const std::string word(led_word((*static_cast<Again*>(data))()));
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(&s)", &startup);
    complete_startup(startup);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", word.c_str()));
}

// The app's GApplication: a plain activation over the bus (a desktop shell or another launcher
// that activates the running app instead of starting it) carries the launch's startup id in its
// platform data, as GTK sends it: X11's "desktop-startup-id", Wayland's "activation-token". It
// is completed once the activation's handlers have shown what they show.
struct ClaimedApp {
    GApplication parent;
};
struct ClaimedAppClass {
    GApplicationClass parent;
};
G_DEFINE_TYPE(ClaimedApp, claimed_app, G_TYPE_APPLICATION)

void claimed_app_after_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(claimed_app_parent_class)->after_emit(app, platform_data);
    const gchar* startup = nullptr;
    if (g_variant_lookup(platform_data, "desktop-startup-id", "&s", &startup) ||
        g_variant_lookup(platform_data, "activation-token", "&s", &startup))
        complete_startup(startup);
}

void claimed_app_class_init(ClaimedAppClass* type) { G_APPLICATION_CLASS(type)->after_emit = claimed_app_after_emit; }

void claimed_app_init(ClaimedApp*) {}

void drop_launch(gpointer data) { delete static_cast<Again*>(data); }

// GApplication's own object path for `id`.
std::string object_path(std::string_view id) {
    std::string path = "/";
    for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

class MainWindow : public Window {
public:
    explicit MainWindow(std::unique_ptr<CorvaleWindow> window) : window_(std::move(window)) {}
    void status(Status status) override { window_->status(std::move(status)); }
    void show() override { window_->show(); }
    void ticket(std::uint64_t id, TicketReply reply) override { window_->ticket(id, reply); }
    void strayed(std::string address) override { window_->strayed(address); }
    void reload() override { window_->reload(); }
    void splash_done() override { window_->splash_done(); }
    void join() override { window_->join(); }
    void join_error(std::string text) override { window_->join_error(text); }
    GtkWindow* native() override { return window_->native(); }
    bool has_account() const override { return window_->has_account(); }
    void close_hides(bool hides) override { window_->close_hides(hides); }

private:
    std::unique_ptr<CorvaleWindow> window_;
};

struct Posted {
    std::shared_ptr<Proxy::State> state;
    std::function<void(Loop&)> job;
};

gboolean deliver(gpointer data) {
    Posted& posted = *static_cast<Posted*>(data);
    if (posted.state->open.load(std::memory_order_acquire) && posted.state->loop != nullptr) posted.job(*posted.state->loop);
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

bool Proxy::post(std::function<void(Loop&)> job) const {
    if (!state_->open.load(std::memory_order_acquire)) return false;
    // An idle source of the main context: attaching is safe from any thread and wakes the loop,
    // and sources of one priority run in the order they were attached.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, caught<targets::tray, "a message of the app", deliver>, new Posted{state_, std::move(job)}, drop_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

std::unique_ptr<Window> main_window(std::unique_ptr<CorvaleWindow> window) {
    return std::make_unique<MainWindow>(std::move(window));
}

Menu starting_menu() {
    Menu m;
    m.tooltip = "Corvale";
    m.icon = IconState::Offline;
    m.items = {Item::text("Starting\u2026"), Item::separator(), Item::action("Quit", Command{Command::Quit{}})};
    return m;
}

Loop::Loop(std::string web, WindowSettings settings, Hooks hooks)
    : web_(std::move(web)), show_window_(settings.show_window), settings_(std::move(settings)), hooks_(std::move(hooks)) {}

Loop::~Loop() { stop_watching_icon(); }

void Loop::start() {
    if (started_) return;
    started_ = true;

    shortcuts_ = make_shortcuts();

    notify::setup(hooks_.clicked);

    WindowSettings settings = std::move(*settings_);
    settings_.reset();
    if (auto window = hooks_.make_window(std::move(settings)); window) {
        if (pending_status_) window.value()->status(std::move(*std::exchange(pending_status_, std::nullopt)));
        window_ = std::move(window).value();
        if (GtkWindow* native = window_->native()) gtk_window_add_accel_group(native, shortcuts_.get());
        tell_window_of_tray();
    } else {
        log::error(targets::tray, "the Corvale window could not be made: {}", window.error().text());
        hooks_.notify("Corvale opens in the browser",
                      fmt::format("Its window could not open on this computer ({}). Everything else works.",
                                  window.error().message()));
    }
}

void Loop::menu(Menu menu) {
    if (tray_)
        apply_menu(*tray_, std::move(menu));
    else
        pending_menu_ = std::move(menu);
}

void Loop::status(Status status) {
    if (window_)
        window_->status(std::move(status));
    else
        pending_status_ = std::move(status);
}

void Loop::show() {
    if (window_)
        window_->show();
    else
        hooks_.open_web(web_);
}

void Loop::ticket(std::uint64_t id, TicketReply reply) {
    if (window_) window_->ticket(id, std::move(reply));
}

void Loop::strayed(std::string address) {
    if (window_) window_->strayed(std::move(address));
}

void Loop::reload() {
    if (window_) window_->reload();
}

void Loop::splash_done() {
    if (window_) window_->splash_done();
}

void Loop::join() {
    if (window_) window_->join();
}

void Loop::join_error(std::string text) {
    if (window_)
        window_->join_error(std::move(text));
    else
        hooks_.notify("That is not a Corvale to add", text);
}

bool Loop::make_icon(Menu menu) {
    Result<Tray> made = [&]() -> Result<Tray> {
        std::filesystem::path folder = TRY(hooks_.icons());
        return make_tray(std::move(menu), std::move(folder));
    }();
    if (made) {
        tray_ = std::move(made).value();
        tell_window_of_tray();
        return true;
    }
    tell_window_of_tray();
    tray_failed_ = true;
    log::error(targets::tray, "the tray icon could not be made: {}", made.error().text());
    hooks_.command(Command{Command::Quit{}});
    return false;
}

void Loop::tell_window_of_tray() {
    if (window_) window_->close_hides(tray_.has_value());
}

void Loop::watch_icon() {
    stop_watching_icon();
    icon_check_ = g_timeout_add_seconds(icon_check_seconds, caught<targets::tray, "the tray icon's check", on_icon_check>, this);
}

void Loop::stop_watching_icon() {
    if (icon_check_ != 0) g_source_remove(std::exchange(icon_check_, 0));
}

gboolean Loop::on_icon_check(gpointer data) {
    Loop& loop = *static_cast<Loop*>(data);
    loop.icon_check_ = 0;
    if (!loop.tray_ || *loop.tray_->taken) return G_SOURCE_REMOVE;
    if (loop.icon_remakes_ == 0) {
        log::warn(targets::tray, "the tray has not taken the icon");
        return G_SOURCE_REMOVE;
    }
    --loop.icon_remakes_;
    log::info(targets::tray, "the tray has not taken the icon yet: it is made again");
    // The old icon leaves the bus before the new one takes its place there.
    Menu menu = std::move(loop.tray_->menu);
    let_go(std::move(*std::exchange(loop.tray_, std::nullopt)));
    if (loop.make_icon(std::move(menu))) loop.watch_icon();
    return G_SOURCE_REMOVE;
}

void Loop::quit() {
    stop_watching_icon();
    tray_.reset();
    window_.reset();
    if (hooks_.join_app) hooks_.join_app();
    hooks_.exit(0);
}

Reopened Loop::reopen() {
    // With no account there is nothing to open but the join page ("open" would lead to an
    // address without a host).
    if (window_ && !window_->has_account()) {
        window_->join();
        return Reopened::Window;
    }
    if (tray_) {
        hooks_.command(Command{Command::Open{}});
        // The app answers "open" with the window only in a run started to show it; its
        // "show" finds no window when none could be made, and then opens the browser too.
        return show_window_ && window_ ? Reopened::Window : Reopened::Browser;
    }
    show();  // the window stands in for the missing icon: "open" could lead to the browser
    return window_ ? Reopened::Window : Reopened::Browser;
}

void Loop::menu_event(std::string_view id) {
    if (id == reload_id) {
        hooks_.reload();
        return;
    }
    if (auto command = Command::from_id(id))
        hooks_.command(std::move(*command));
    else
        log::debug(targets::tray, "a menu item without a command: {}", id);
}

void Loop::tray_host(bool shown) {
    if (shown) {
        if (tray_ || tray_failed_) return;
        Menu first = pending_menu_ ? std::move(*std::exchange(pending_menu_, std::nullopt)) : starting_menu();
        if (!make_icon(std::move(first))) return;
        log::info(targets::tray, "a tray shows the icon");
        icon_remakes_ = icon_remakes;
        watch_icon();
        return;
    }
    stop_watching_icon();
    const bool had = tray_.has_value() || !host_answered_;
    host_answered_ = true;
    if (tray_) {
        pending_menu_ = std::move(tray_->menu);
        tray_.reset();
        tell_window_of_tray();
    }
    if (!had) return;
    log::info(targets::tray, "no tray shows the icon: the window stands in for it");
    if (window_) window_->show();
}

struct HostWatch::Watching {
    std::function<void(bool)> answer;
    GDBusConnection* bus = nullptr;
    guint name = 0;
    guint signals = 0;
    std::uint64_t asked = 0;  // the newest question; older answers are stale
    std::optional<bool> told;

    void tell(bool shown) {
        if (told == shown) return;
        told = shown;
        answer(shown);
    }
};

namespace {

// An answer of the watcher, for the question it was asked; the watch may be gone by then.
struct HostQuestion {
    std::weak_ptr<HostWatch::Watching> watching;
    std::uint64_t asked = 0;
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    bool shown = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        shown = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    } else {
        log::debug(targets::tray, "no tray host answered: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
    auto watching = question->watching.lock();
    if (watching && watching->asked == question->asked) watching->tell(shown);
}

void ask_watcher(const std::shared_ptr<HostWatch::Watching>& watching) {
    if (watching->bus == nullptr) return;
    auto* question = new HostQuestion{watching, ++watching->asked};
    g_dbus_connection_call(watching->bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, caught<targets::tray, "the tray host's answer", on_host_answer>, question);
}

using Shared = std::shared_ptr<HostWatch::Watching>;

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    ask_watcher(*static_cast<Shared*>(data));
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    const Shared& watching = *static_cast<Shared*>(data);
    ++watching->asked;
    watching->tell(false);
}

void on_host_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
    ask_watcher(*static_cast<Shared*>(data));
}

void drop_shared(gpointer data) { delete static_cast<Shared*>(data); }

gboolean tell_no_bus(gpointer data) {
    if (auto watching = static_cast<std::weak_ptr<HostWatch::Watching>*>(data)->lock()) watching->tell(false);
    return G_SOURCE_REMOVE;
}

void drop_weak(gpointer data) { delete static_cast<std::weak_ptr<HostWatch::Watching>*>(data); }

}  // namespace

HostWatch::HostWatch(std::function<void(bool)> answer) : watching_(std::make_shared<Watching>()) {
    watching_->answer = std::move(answer);
    GError* error = nullptr;
    watching_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (watching_->bus == nullptr) {
        log::debug(targets::tray, "no session bus to find a tray host on: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, caught<targets::tray, "the missing bus", tell_no_bus>, new std::weak_ptr<Watching>(watching_), drop_weak);
        return;
    }
    // A host that comes or goes while the watcher stays: the watcher says so.
    watching_->signals = g_dbus_connection_signal_subscribe(
        watching_->bus, watcher_name, watcher_name, nullptr, watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        caught<targets::tray, "a change of the tray host", on_host_changed>, new Shared(watching_), drop_shared);
    watching_->name = g_bus_watch_name_on_connection(watching_->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     caught<targets::tray, "the tray host's arrival", on_watcher_appeared>,
                                                     caught<targets::tray, "the tray host's leaving", on_watcher_vanished>, new Shared(watching_),
                                                     drop_shared);
}

HostWatch::~HostWatch() {
    if (watching_->bus == nullptr) return;
    // The handlers hold shares of what they use: they may still run once after this.
    g_bus_unwatch_name(watching_->name);
    g_dbus_connection_signal_unsubscribe(watching_->bus, watching_->signals);
    ++watching_->asked;
    watching_->answer = [](bool) {};
    g_object_unref(watching_->bus);
    watching_->bus = nullptr;
}

std::string startup_id() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    return {};
}

Claim claim(std::string_view id, Again again, const std::string& startup) {
    Claim out;
    out.app = Owned<GApplication>(G_APPLICATION(g_object_new(claimed_app_get_type(), "application-id", std::string(id).c_str(),
                                                             "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr)));
    // Plain activations (from other launchers) still show the app; they learn nothing back.
    g_signal_connect_data(out.app.get(), "activate",
                          G_CALLBACK((caught<targets::tray, "a second launch", on_launched_again>)),
                          new Again(again), drop_again, GConnectFlags(0));
    GError* error = nullptr;
    if (!g_application_register(out.app.get(), nullptr, &error)) {
        log::warn(targets::tray, "a second launch will not find this one: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return out;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(out.app.get());
    const std::string path = object_path(id);
    if (!g_application_get_is_remote(out.app.get())) {
        if (bus == nullptr) return out;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(launch_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {caught<targets::tray, "a second launch's call", on_launch_call>,
                                                    nullptr, nullptr, {}};
        const guint registered = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &vtable,
                                                                   new Again(std::move(again)), drop_launch, &error);
        g_dbus_node_info_unref(node);
        if (registered == 0) {
            log::warn(targets::tray, "a second launch will not learn what it led to: {}", error != nullptr ? error->message : "");
            g_clear_error(&error);
            return out;
        }
        g_object_ref(bus);
        out.answering = std::shared_ptr<void>(bus, [registered](void* b) {
            g_dbus_connection_unregister_object(static_cast<GDBusConnection*>(b), registered);
            g_object_unref(b);
        });
        return out;
    }
    out.first = false;
    GVariant* reply = bus == nullptr ? nullptr
                                     : g_dbus_connection_call_sync(bus, std::string(id).c_str(), path.c_str(),
                                                                   launch_interface, "Again", g_variant_new("(s)", startup.c_str()),
                                                                   G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                                   10'000, nullptr, &error);
    if (reply != nullptr) {
        const gchar* word = nullptr;
        g_variant_get(reply, "(&s)", &word);
        out.done = led_of(word != nullptr ? word : "");
        g_variant_unref(reply);
        return out;
    }
    // A first launch that does not answer so (an older copy): it is only told.
    log::debug(targets::tray, "the running app did not say what the launch led to: {}", error != nullptr ? error->message : "");
    g_clear_error(&error);
    // The call goes out without waiting for an answer; it must have left before the end.
    g_application_activate(out.app.get());
    if (bus != nullptr) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return out;
}

}  // namespace tarvex::ui
