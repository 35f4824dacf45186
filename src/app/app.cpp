// The app thread: its start, its body and app::run, from start-up through the loop to the stop.
#include "app.hpp"
#include "opener.hpp"

#include <system_error>

#include <pthread.h>

#include "audio.hpp"
#include "runtime.hpp"
#include "log.hpp"
#include "thread.hpp"

namespace tarvex {

using namespace std::chrono_literals;

// The thread's optional is built from the moved thread.
Handle::Handle(queue::Sender<Event> events, std::thread thread, std::shared_ptr<Ending> ending)
    : events_(std::move(events)), thread_(std::move(thread)), ending_(std::move(ending)) {}

// Detaching keeps the std::thread destructor from ending the process while the thread is still
// joinable.
Handle::~Handle() {
    // Dropped without a join: the thread goes on by itself.
    if (thread_ && thread_->joinable()) thread_->detach();
}

// Once the app thread has ended, the send fails and its result is ignored.
void Handle::command(Command command) const { (void)events_.send(Event{Event::Command{std::move(command)}}); }

// Callable on an rvalue only. It joins at most once, then drops the thread and the event sender.
// Returns 1 when the body reported a failure or a fault ended it.
int Handle::join() && {
    bool failed = false;
    if (thread_ && thread_->joinable()) {
        thread_->join();
        if (ending_ && ending_->panicked) log::error(targets::app, "the app's thread panicked");
        failed = ending_ && (ending_->panicked || ending_->failed);
    }
    thread_.reset();
    events_ = {};
    return failed ? 1 : 0;
}

namespace app {

namespace {

// The audio queue holds this much of one source's frames (half as long of both sources): the
// connection's strand may be held up a while by a send or a message it reads.
constexpr std::chrono::milliseconds audio_queue_time = 6400ms;
// The static_assert checks that 6400 ms is a whole number of frames, so the queue holds exactly
// that much time.
constexpr std::size_t audio_queue_frames = audio::frames_in(audio_queue_time);
static_assert(audio_queue_frames * audio::frame_length == audio_queue_time, "the audio queue holds whole frames");

// Sends the interface its last message when the thread's body ends, however it ends.
struct EndGuard {
    std::shared_ptr<UiSink> ui;
    // Runs on every exit from body, whether a return or an exception, as long as the UI callback
    // is set.
    ~EndGuard() {
        if (ui && *ui) (*ui)(ToUi{ToUi::Quit{}});
    }
};

class CapturesThread final : public CaptureThread {
public:
    explicit CapturesThread(Captures captures) : captures_(std::move(captures)) {}
    // Forwards commands to the Captures. shutdown consumes the captures and is called once, at the
    // end of the run.
    void send(CaptureCommand command) override { captures_.send(std::move(command)); }
    void shutdown() override { std::move(captures_).shutdown(); }

private:
    Captures captures_;
};

std::filesystem::path tokens_folder(const Setup& setup) {
    auto file = config::token_file(setup.paths);
    // The token file's parent folder holds tokens.json.
    if (file) return file->parent_path();
    // No private folder for the token file: a path that can be neither read nor written, so
    // that tokens go only to the keychain and no file in a shared folder is ever trusted.
    log::warn(targets::app, "tokens can be kept only in the system keychain: {}", file.error().text());
    return "/dev/null";
}

// True when the run failed.
bool body(Setup setup, std::shared_ptr<Platform> platform, UiSink callback, Desktop desktop,
          queue::Sender<Event> events, queue::Receiver<Event> receiver) {
    // Shared, so that the App and the EndGuard call the same callback.
    auto ui = std::make_shared<UiSink>(std::move(callback));
    EndGuard guard{ui};

    auto made = Runtime::make();
    if (!made) {
        log::error(targets::app, "the app cannot start: {}", made.error().message());
        return false;
    }
    std::unique_ptr<Runtime> runtime = std::move(made).value();

    const std::filesystem::path tokens_dir = tokens_folder(setup);
    const std::filesystem::path tokens_file = tokens_dir / "tokens.json";

    bool adopted = false;
    // With no saved accounts, the default account is adopted only when a token for its server
    // already loads from the token file.
    if (setup.accounts.empty()) {
        std::optional<Account> account = std::move(setup.default_account);
        setup.default_account.reset();
        if (account && TokenStore(account->server, tokens_file).load()) {
            log::info(targets::app, "{} becomes this computer's first account", account->name);
            setup.accounts.push_back(std::move(*account));
            setup.current = 0;
            adopted = true;
        }
    }

    // With no current account, the store is made for an empty server and no token is loaded.
    auto store = std::make_shared<TokenStore>(setup.current ? setup.accounts[*setup.current].server : std::string(),
                                              tokens_file);
    std::optional<std::string> token = setup.current ? store->load() : std::nullopt;

    // The run ends before the loop. A --for run with quit_when_done counts as failed; any other
    // run does not.
    if (setup.headless && !token && !setup.pair) {
        log::print_line("This computer is not connected to Corvale yet: run with --pair first.");
        // A --for run came to listen and cannot.
        return setup.quit_when_done;
    }

    const bool failed = run(*runtime, Run{std::move(setup), tokens_dir, std::move(token), std::move(platform),
                                          std::move(store), ui, std::move(events), std::move(receiver), adopted,
                                          std::move(desktop)});
    // The runtime gets up to 2 s to stop once the run has returned.
    runtime->shutdown(2s);
    return failed;
}

}  // namespace

Result<Handle> start(Setup setup, std::shared_ptr<Platform> platform, UiSink ui, Desktop desktop) {
    // One event sender stays with the Handle, and a copy goes to the thread.
    auto [events, receiver] = queue::unbounded<Event>();
    auto ending = std::make_shared<Ending>();
    auto thread = spawn("tarvex-app", [setup = std::move(setup), platform = std::move(platform), ui = std::move(ui),
                                        desktop = std::move(desktop), events = events, receiver = std::move(receiver),
                                        ending]() mutable {
        // An exception ends the thread with panicked set, so join reports it. Any other throw is
        // caught as well, without a message.
        try {
            ending->failed = body(std::move(setup), std::move(platform), std::move(ui), std::move(desktop),
                                  std::move(events), std::move(receiver));
        } catch (const std::exception& e) {
            log::error(targets::app, "the app stopped on a fault: {}", e.what());
            ending->panicked = true;
        } catch (...) {
            ending->panicked = true;
        }
    });
    if (!thread) return std::move(thread).error();
    return Handle(std::move(events), std::move(*thread), ending);
}

bool run(Runtime& runtime, Run r) {
    // Audio frames and capture messages use bounded queues; the connection's commands use an
    // unbounded one.
    auto [audio_sender, audio_receiver] = queue::bounded<std::vector<std::uint8_t>>(audio_queue_frames);
    auto [captures_sender, captures_receiver] = queue::bounded<ClientMessage>(2);
    auto [net_sender, net_receiver] = queue::unbounded<NetCommand>();

    const std::optional<Account> account =
        r.setup.current ? std::optional<Account>(r.setup.accounts[*r.setup.current]) : std::nullopt;

    Task net_task;
    {
        Net net;
        net.address = account ? account->server : std::string();
        net.commands = std::move(net_receiver);
        net.audio = std::move(audio_receiver);
        net.captures = std::move(captures_receiver);
        net.events = r.events;
        // The callback marks net_task Done when the connection's task ends, and the quit waits on
        // it.
        Net::run(std::move(net), runtime.io(), [net_task] { net_task.finish(Outcome::Done); });
    }

    std::unique_ptr<CaptureThread> captures;
    // When spawning fails, captures stays null, and each later capture command is logged and
    // dropped.
    if (auto spawned = Captures::spawn(r.platform, std::move(audio_sender), std::move(captures_sender), r.events))
        captures = std::make_unique<CapturesThread>(std::move(spawned).value());
    else
        log::error(targets::app, "the capture thread cannot start: {}", spawned.error().message());

    std::vector<Task> periodic;
    periodic.push_back(detect(runtime, r.platform, r.events));
    periodic.push_back(tick(runtime, r.events));
    periodic.push_back(watch_mics(runtime, r.events, [platform = r.platform] { return platform->microphones(); }));
    periodic.push_back(interrupt(runtime, r.events));

    platform::choose_microphone(r.setup.settings.mic);

    App app;
    // first_state reads r.setup, so it must run before the setup is moved into the App.
    app.state = first_state(r.setup, std::move(r.token));
    app.setup = std::move(r.setup);
    app.captures = std::move(captures);
    app.tokens_dir = r.tokens_dir;
    app.ui = r.ui;
    app.net_commands = std::move(net_sender);
    app.token_store = std::move(r.token_store);
    app.events = r.events;
    app.runtime = &runtime;
    app.keychain = system_keychain();
    app.print = [](std::string_view line) { log::print_line(line); };
    app.open_page = [](std::string address) { Opener::shared().open(std::move(address)); };
    app.desktop = std::move(r.desktop);

    // The state learns the accounts before Started. An adopted account is saved at once so the
    // file records it.
    app.tell_accounts();
    if (r.adopted) app.save_settings();
    if (!app.setup.headless && app.ui && *app.ui) (*app.ui)(ToUi{ToUi::Status{window::status(app.state)}});
    app.handle(Event{Event::Started{}});

    // The loop ends on quit, or when receive returns nothing.
    while (!app.quit) {
        std::optional<Event> event = r.receiver.receive();
        if (!event) break;
        app.handle(std::move(*event));
    }

    log::info(targets::app, "quitting");
    // The stop order is: periodic tasks first, then captures (up to 5 s on the blocking pool),
    // then the connection (3 s), then the last write (3 s).
    for (const Task& task : periodic) task.cancel();
    if (app.captures) {
        Task stopping = runtime.blocking([captures = std::move(app.captures)]() mutable {
            captures->shutdown();
        });
        if (!wait_at_most(5s, std::move(stopping))) log::warn(targets::app, "the captures took too long to stop");
    }
    (void)app.net_commands.send(NetCommand{NetCommand::Quit{}});
    if (!wait_at_most(3s, std::move(net_task))) log::warn(targets::app, "the connection took too long to close");
    // Waiting on the last write covers every earlier write too, since each ends only after those
    // before it.
    if (app.last_write) {
        Task write = std::move(*app.last_write);
        app.last_write.reset();
        if (!wait_at_most(3s, std::move(write))) log::warn(targets::app, "saving took too long");
    }
    return app.failed;
}

}  // namespace app

}  // namespace tarvex
