// The interface's start on the main thread: GTK, the app's name on the session bus, the app
// thread, and the loop that carries out the app thread's messages until it quits.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app.hpp"
#include "opener.hpp"
#include "display_lost.hpp"
#include "log.hpp"
#include "notify.hpp"
#include "options.hpp"
#include "loop.hpp"
#include "main_window.hpp"

namespace tarvex::ui {

namespace {

// Lets on_event build one visitor from several lambdas. Each lambda's call operator joins one
// overload set, so std::visit picks the lambda whose parameter matches the held alternative.
template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};

}  // namespace

// The sink handed to the app thread. Each ToUi it sends is queued for the main loop instead of
// being handled on the sending thread, and whether the post succeeded is dropped.
UiSink ui_sink(Proxy proxy) {
    return [proxy = std::move(proxy)](ToUi message) { post(proxy, std::move(message)); };
}

// The message is moved into the queued closure, so on_event runs on the loop's thread with the
// Loop handed in there. The result is whatever proxy.post reports.
bool post(const Proxy& proxy, ToUi message) {
    return proxy.post([message = std::move(message)](Loop& loop) mutable { on_event(loop, std::move(message)); });
}

// Each ToUi alternative goes to one Loop method, with its payload moved out. There is no catch-all
// lambda, so a new alternative without a case here stops the build.
void on_event(Loop& loop, ToUi message) {
    std::visit(overloaded{
                   [&](ToUi::Menu& m) { loop.menu(std::move(m.menu)); },
                   [&](ToUi::Status& s) { loop.status(std::move(s.status)); },
                   [&](ToUi::Show&) { loop.show(); },
                   [&](ToUi::Ticket& t) { loop.ticket(t.id, std::move(t.reply)); },
                   [&](ToUi::Strayed& s) { loop.strayed(std::move(s.url)); },
                   [&](ToUi::Reload&) { loop.reload(); },
                   [&](ToUi::SplashDone&) { loop.splash_done(); },
                   [&](ToUi::Join&) { loop.join(); },
                   [&](ToUi::JoinError& e) { loop.join_error(std::move(e.text)); },
                   [&](ToUi::Quit&) { loop.quit(); },
               },
               message.v);
}

// Returns only when GTK cannot open a display or the app thread fails to start. Every other way
// out ends the process through std::exit.
Result<void> run(Setup setup, std::shared_ptr<Platform> platform) {
    // GTK takes the launcher's startup id out of the environment as it starts.
    const std::string startup = startup_id();
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display; use --headless to run without one");
    take_identity();
    // Shared by the claim callback, the menu handler, the hooks and the host watch. Its loop
    // pointer is null until the Loop below is built, so each of them checks it first.
    auto state = std::make_shared<Proxy::State>();

    // A second launch leaves the run to the first one, which shows itself.
    Claim claimed = claim(app_id, [state]() -> std::optional<Reopened> {
        if (state->loop == nullptr) return std::nullopt;
        return state->loop->reopen();
    }, startup);
    // Another process holds the name. A launch asking only for the background quits with 0.
    // Otherwise stderr tells which of three outcomes happened and the process quits with 1; for
    // example, done == Window gives "its window is shown".
    if (!claimed.first) {
        log::info(targets::tray, "Corvale runs already; it was asked to show itself");
        if (!setup.more_than_background) std::exit(0);
        const std::string_view led = !claimed.done                        ? "it was asked to show itself"
                                     : *claimed.done == Reopened::Window ? "its window is shown"
                                                                          : "the web app opens in the browser";
        const std::string said =
            fmt::format("{}: Corvale is already running: {}, and the options given here were not used\n",
                        start::command_name, led);
        std::fputs(said.c_str(), stderr);
        std::exit(1);
    }

    const Proxy sink(state);
    WindowSettings settings;
    if (setup.paths) {
        settings.data_dir = setup.paths->data_dir / "webview";
        settings.cache_dir = setup.paths->cache_dir;
    }
    settings.show_window = setup.show_window;
    std::string web(no_account_web);
    // Read before setup is moved into app::start. An index past the list, such as current 2 with
    // two accounts, keeps no_account_web.
    if (setup.current && *setup.current < setup.accounts.size()) web = setup.accounts[*setup.current].web;

    Result<Handle> started = app::start(std::move(setup), std::move(platform), ui_sink(sink),
                                          app::Desktop{notify::show, notify::ask});
    if (!started) return std::move(started).error();
    // The Handle sits in a shared optional so every hook and quit_and_wait see the same one. Once
    // join_app empties it, commands are no longer forwarded.
    auto app = std::make_shared<std::optional<Handle>>(std::move(started).value());

    set_menu_handler([state](std::string_view id) {
        if (state->loop != nullptr) state->loop->menu_event(id);
    });

    GMainLoop* main = g_main_loop_new(nullptr, FALSE);
    int code = 0;
    const Proxy clicks(state);
    const Proxy window_proxy(state);
    Hooks hooks;
    hooks.command = [app](Command command) {
        if (*app) (*app)->command(std::move(command));
    };
    hooks.reload = [sink] { post(sink, ToUi{ToUi::Reload{}}); };
    hooks.clicked = [clicks] { post(clicks, ToUi{ToUi::Show{}}); };
    hooks.make_window = [app, window_proxy](WindowSettings s) -> Result<std::unique_ptr<Window>> {
        CorvaleWindow::Outlets outlets;
        outlets.events = [events = (*app)->events()](Event event) { return events.send(std::move(event)); };
        outlets.splash_done = [window_proxy] { return post(window_proxy, ToUi{ToUi::SplashDone{}}); };
        outlets.notify = [](std::string title, std::string body) { notify::show(title, body); };
        auto window =
            TRY(CorvaleWindow::create(s.show_window, std::move(s.data_dir), std::move(outlets), std::move(s.cache_dir)));
        return main_window(std::move(window));
    };
    // The Handle is moved out and the optional reset before joining, so a second call finds
    // nothing and returns.
    hooks.join_app = [app] {
        if (!*app) return;
        Handle handle = std::move(**app);
        app->reset();
        std::move(handle).join();
    };
    // Asks the app thread to quit, then waits for it. It is handed to on_display_lost below.
    const auto quit_and_wait = [app, join = hooks.join_app] {
        if (*app) (*app)->command(Command{Command::Quit{}});
        join();
    };
    // code is held by reference because run's frame outlives the main loop that this hook stops.
    // It is read only after g_main_loop_run returns.
    hooks.exit = [&code, main, state](int exit_code) {
        code = exit_code;
        state->open.store(false, std::memory_order_release);
        g_main_loop_quit(main);
    };
    hooks.notify = [](std::string_view title, std::string_view body) { notify::show(title, body); };
    hooks.open_web = [](std::string address) { app::Opener::shared().open(std::move(address)); };

    Loop loop(std::move(web), std::move(settings), std::move(hooks));
    // Points at this stack Loop. It is cleared after the main loop ends, and callbacks that come
    // later find it null.
    state->loop = &loop;
    loop.start();
    on_display_lost(quit_and_wait);
    // The icon is made only once a tray host is there: the indicator's own stand-in for a
    // missing host is never reached, and a session bus that cannot be reached means no icon.
    const HostWatch host([state](bool shown) {
        if (state->loop != nullptr) state->loop->tray_host(shown);
    });
    g_main_loop_run(main);
    state->loop = nullptr;
    // std::exit does not unwind this frame, so loop, host and the other locals are never
    // destroyed.
    std::exit(code);
}

}  // namespace tarvex::ui
