// The app thread "tarvex-app": everything of the app but the interface. It runs the
// connection task, the capture thread and the periodic tasks, takes one event at a time
// through the core's state machine and carries out the actions that come back. It may use the
// connection, the captures, the platform, the start and the core; it never uses the interface,
// which reaches it through `app::start` and the UI callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "capture.hpp"
#include "task.hpp"
#include "config.hpp"
#include "events.hpp"
#include "menu.hpp"
#include "net.hpp"
#include "platform.hpp"
#include "queue.hpp"
#include "result.hpp"
#include "setup.hpp"
#include "state.hpp"
#include "switching.hpp"
#include "token_store.hpp"
#include "window.hpp"

namespace tarvex {

namespace toui {
struct Menu {
    tarvex::Menu menu;
    friend bool operator==(const Menu&, const Menu&) = default;
};
struct Status {
    tarvex::Status status;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Show { friend bool operator==(const Show&, const Show&) = default; };
struct Ticket {
    std::uint64_t id = 0;
    TicketReply reply;
    friend bool operator==(const Ticket&, const Ticket&) = default;
};
struct Strayed {
    std::string url;
    friend bool operator==(const Strayed&, const Strayed&) = default;
};
struct Reload { friend bool operator==(const Reload&, const Reload&) = default; };
struct SplashDone { friend bool operator==(const SplashDone&, const SplashDone&) = default; };
struct Join { friend bool operator==(const Join&, const Join&) = default; };
struct JoinError {
    std::string text;
    friend bool operator==(const JoinError&, const JoinError&) = default;
};
struct Quit { friend bool operator==(const Quit&, const Quit&) = default; };
}  // namespace toui

// A message from the app thread to the interface.
struct ToUi {
    using Menu = toui::Menu;
    using Status = toui::Status;
    using Show = toui::Show;
    using Ticket = toui::Ticket;
    using Strayed = toui::Strayed;
    using Reload = toui::Reload;
    using SplashDone = toui::SplashDone;
    using Join = toui::Join;
    using JoinError = toui::JoinError;
    using Quit = toui::Quit;

    std::variant<Menu, Status, Show, Ticket, Strayed, Reload, SplashDone, Join, JoinError, Quit> v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }
    friend bool operator==(const ToUi&, const ToUi&) = default;
};

// The interface's callback: takes one message, returns at once. Called on the app thread only.
using UiSink = std::function<void(ToUi)>;

namespace app {
class Runtime;
class Writes;

// The desktop's notifications and its one yes/no question, as the interface offers them; a
// headless run has neither, and prints instead.
struct Desktop {
    std::function<void(std::string_view title, std::string_view body)> notify;
    // Blocks until answered: true for `yes`; an error when there is nobody to ask.
    std::function<Result<bool>(std::string_view title, std::string_view message, std::string_view yes,
                               std::string_view no)>
        ask;
};
}  // namespace app

// The capture thread as the app drives it (Captures in a run; a recorder in tests).
class CaptureThread {
public:
    virtual ~CaptureThread() = default;
    virtual void send(CaptureCommand command) = 0;
    // Stops every capture and waits for the thread's end.
    virtual void shutdown() = 0;
};

// The app thread's state; lives on the app thread only.
struct App {
    State state;
    Setup setup;
    std::unique_ptr<CaptureThread> captures;  // none when the capture thread did not start
    std::filesystem::path tokens_dir;
    std::shared_ptr<UiSink> ui;
    queue::Sender<NetCommand> net_commands;
    std::shared_ptr<TokenStore> token_store;
    queue::Sender<Event> events;
    // The settings and token writes; made at the first. `last_write` ends once every write
    // started so far has ended.
    std::shared_ptr<app::Writes> writes;
    std::optional<app::Task> last_write;
    bool quit = false;
    bool failed = false;  // a one-shot run quit without doing what it was asked

    // What the app works with besides its state: the runtime it starts tasks on, the keychain
    // its token stores use, how a headless line is printed and how a page is opened.
    app::Runtime* runtime = nullptr;
    std::shared_ptr<Keychain> keychain;
    std::function<void(std::string_view)> print;
    // Hands the address to the opener; returns at once.
    std::function<void(std::string)> open_page;
    app::Desktop desktop;
    // Whether the update question is on screen: one at a time, whatever the server sends.
    std::shared_ptr<std::atomic<bool>> asking_update = std::make_shared<std::atomic<bool>>(false);

    // The account change waiting for its token, looked up off this thread.
    app::Switching switching;

    // The listening lock while a session listens, in a run that does not hold it for its whole
    // life (start::listens_for_run).
    std::vector<config::FileLock> listening_lock;

    // Runs one event through the core and carries out its actions in order. The answer of an
    // account change's keychain lookup makes that change, unless a later one overtook it.
    void handle(Event event);
    // Carries out one action; never fails.
    void act(Now now, Action action);
    void command_net(NetCommand command);
    void command_captures(CaptureCommand command);
    // Takes the listening lock for the session about to start; false, with the session refused
    // through the loop, when another run listens.
    bool lock_listening(std::uint64_t session);

    // Tells the state the saved accounts' names, the current one and the window's address.
    void tell_accounts();
    // Rebuilds the settings from the run and writes them through the write chain.
    void save_settings();
    // Makes the saved account at `index` the current one, once its token has been looked up
    // off this thread; until then the current account stays as it is.
    void go_to_account(std::size_t index);

    // Starts `job` in the blocking pool once every earlier write has ended.
    void start_write(std::function<void()> job);
    // The run's writes, made at the first; none without a runtime.
    app::Writes* write_queue();

private:
    void to_core(Event event);
    std::shared_ptr<TokenStore> store_of(const std::string& server) const;
    // Asks the keychain for the token of the account the lookup is for; the answer comes back
    // as an event.
    void look_up(app::Lookup lookup);
    // The rest of an account change, once the token is there.
    void switched(Event::Switched found);
};

// How the app thread ended; written by the thread before it ends, read once it has.
struct Ending {
    bool failed = false;    // a one-shot run quit without doing what it was asked
    bool panicked = false;  // a fault ended the thread
};

// What the caller of app::start keeps: the way to send commands and to wait for the thread.
class Handle {
public:
    Handle(queue::Sender<Event> events, std::thread thread, std::shared_ptr<Ending> ending);
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) noexcept = default;
    ~Handle();

    // Never waits; dropped without a word once the app thread has ended.
    void command(Command command) const;
    // Waits for the thread's end, without a limit. The exit status of a headless run: 1 when a
    // one-shot run failed or the thread ended by a fault, else 0.
    int join() &&;
    // The app's event queue, for those that send it more than commands (the window's pages).
    const queue::Sender<Event>& events() const { return events_; }

private:
    queue::Sender<Event> events_;
    std::optional<std::thread> thread_;
    std::shared_ptr<Ending> ending_;
};

namespace app {

// Starts the app thread; the system's error when it cannot be started.
Result<Handle> start(Setup setup, std::shared_ptr<Platform> platform, UiSink ui, Desktop desktop = {});

// The settings of the run's first adopted account, its token store and its token.
struct Run {
    Setup setup;
    std::filesystem::path tokens_dir;
    std::optional<std::string> token;
    std::shared_ptr<Platform> platform;
    std::shared_ptr<TokenStore> token_store;
    std::shared_ptr<UiSink> ui;
    queue::Sender<Event> events;
    queue::Receiver<Event> receiver;
    bool adopted = false;
    Desktop desktop;
};

// The app's body on its runtime: starts everything, runs the loop until quit, stops in order.
// True when the run quit because it failed.
bool run(Runtime& runtime, Run run);

// The State that the run starts from.
State first_state(const Setup& setup, std::optional<std::string> token);

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
Millis wall_clock_now();
// Milliseconds of a clock that never jumps, counted from a point far enough back that the
// start of any meeting the server tells of lies after it.
Millis steady_now();
// Both clocks, as the state takes them with each event.
Now now();

// The text that names a place's server in the server check's answers.
std::string display_of(std::string_view web);

// The update question's thread body; `open` opens the address when the answer is yes.
void ask_update(const Desktop& desktop, const std::function<void(std::string)>& open, std::string title,
                std::string body, std::string url);

// ---- the periodic tasks and the interrupt watcher ----
Task detect(Runtime& runtime, std::shared_ptr<Platform> platform, queue::Sender<Event> events,
            std::chrono::milliseconds period = std::chrono::seconds(3));
Task tick(Runtime& runtime, queue::Sender<Event> events, std::chrono::milliseconds period = std::chrono::seconds(1));
Task watch_mics(Runtime& runtime, queue::Sender<Event> events, std::function<std::vector<std::string>()> names,
                std::chrono::milliseconds period = std::chrono::seconds(5));
// Quits on the interrupt or termination signal; a second one ends the process at once.
Task interrupt(Runtime& runtime, queue::Sender<Event> events);

}  // namespace app

}  // namespace tarvex
