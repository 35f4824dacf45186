// The interface's event loop on the main thread: it owns the tray icon with its menu, the window
// shortcuts, the notification set-up and the main window, and is driven by the app thread's
// messages through GTK's main loop. The interface may use the app thread and everything below
// it; nothing below the interface uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "events.hpp"
#include "identity.hpp"
#include "menu.hpp"
#include "result.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace tarvex {
struct Setup;
class Platform;
struct ToUi;

}  // namespace tarvex

namespace tarvex::ui {
class CorvaleWindow;

// Where Show leads when there is no window and no account is current.
inline constexpr std::string_view no_account_web = "https://corvale.app";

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
    // Whether the last status names a current account.
    virtual bool has_account() const = 0;
    // Whether closing hides the window (a tray icon can bring it back) or minimises it.
    virtual void close_hides(bool) {}
};

// The main window, as the loop drives it.
std::unique_ptr<Window> main_window(std::unique_ptr<CorvaleWindow> window);

// What a launch of the app while it runs led to.
enum class Reopened { Window, Browser };

struct WindowSettings {
    std::optional<std::filesystem::path> data_dir;  // the web views' data
    bool show_window = true;
    std::optional<std::filesystem::path> cache_dir;  // the web views' cache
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

    // The loop's start: window shortcuts, notifications, window; once. The tray icon waits for a
    // tray host (tray_host).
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

    // The app was launched again: the join page when there is no account; else the app is told
    // "open" while the tray icon shows, and without it the window stands in for the icon.
    // Says where that leads.
    Reopened reopen();
    // A chosen menu entry or shortcut.
    void menu_event(std::string_view id);
    // A tray host shows icons now, or none does: the icon is made with the newest menu, or it
    // goes and the window stands in for it (shown once, when the host goes or is not there).
    void tray_host(bool shown);

    const std::optional<Tray>& tray() const { return tray_; }
    Window* window() const { return window_.get(); }
    bool started() const { return started_; }

private:
    // Makes the icon from `menu` once a host is there; false when it cannot be made.
    bool make_icon(Menu menu);
    void watch_icon();
    void stop_watching_icon();
    static gboolean on_icon_check(gpointer loop);
    // Tells the window what its close does now that the icon came or went.
    void tell_window_of_tray();

    std::string web_;
    bool show_window_ = true;
    std::optional<WindowSettings> settings_;
    Hooks hooks_;
    std::optional<Menu> pending_menu_;
    std::optional<Status> pending_status_;
    std::optional<Tray> tray_;
    std::unique_ptr<Window> window_;
    Owned<GtkAccelGroup> shortcuts_;
    bool started_ = false;
    bool host_answered_ = false;
    bool tray_failed_ = false;  // the icon could not be made: the app quits
    guint icon_check_ = 0;      // the look whether the host took the icon
    int icon_remakes_ = 0;      // left for the icon that the host has not taken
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

// Watches the session bus for a tray host for as long as it is kept: `answer` is told on the
// main loop whether one is there, first once and then at every change. A host is there when the
// StatusNotifierWatcher is and says it has one; without a session bus, none ever is.
class HostWatch {
public:
    explicit HostWatch(std::function<void(bool)> answer);
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    struct Watching;

private:
    std::shared_ptr<Watching> watching_;
};

// The app's place on the session bus under `id`. The first launch keeps it, and each later one
// calls `again` on its main loop, which says where it led (none: nowhere yet); a later launch
// only tells the first, learns that answer, and is then done. Without a session bus every launch
// is a first one. `startup` is the later launch's startup notification id (its launcher's
// DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN, read before GTK takes it): the first completes it,
// so that the launcher stops showing the app as starting; it completes as well the id that
// another launcher sends with a plain activation of the first over the bus.
struct Claim {
    Owned<GApplication> app;
    bool first = true;
    std::optional<Reopened> done;                 // a later launch's answer from the first
    std::shared_ptr<void> answering;              // the first's answering object on the bus
};
Claim claim(std::string_view id, std::function<std::optional<Reopened>()> again, const std::string& startup);
// What `claim` takes as `startup`, from the environment; call it before GTK starts.
std::string startup_id();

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

}  // namespace tarvex::ui
