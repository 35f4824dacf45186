// The periodic tasks that feed the loop (calls, ticks, microphones) and the interrupt watcher.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app.hpp"
#include "runtime.hpp"
#include "tasks.hpp"
#include "log.hpp"

namespace tarvex::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Clock::time_point next_deadline(Late rule, Clock::time_point deadline, Clock::time_point fired,
                                Clock::duration period) {
    // A tick that comes this little after its time counts as on time.
    constexpr auto slack = std::chrono::milliseconds(5);
    if (fired <= deadline + slack) return deadline + period;
    if (rule == Late::Delay) return fired + period;
    const auto behind = (fired - deadline) % period;
    return fired + period - behind;
}

namespace {

// Waits for the interval's next tick, then works out the one after it.
asio::awaitable<void> wait_tick(asio::steady_timer& timer, Clock::time_point& deadline, Clock::duration period,
                                Late rule) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline = next_deadline(rule, deadline, Clock::now(), period);
}

// Runs `step` at once and then at every tick of the interval, until it says false: the loop
// has no one left to tell.
template <typename Step>
Task every(Runtime& runtime, std::chrono::milliseconds period, Late rule, Step step) {
    return runtime.spawn([period, rule, step = std::move(step)]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        Clock::time_point deadline = Clock::now();
        for (;;) {
            co_await wait_tick(timer, deadline, period, rule);
            if (!co_await step()) co_return;
        }
    });
}

}  // namespace

Task detect(Runtime& runtime, std::shared_ptr<Platform> platform, queue::Sender<Event> events,
            std::chrono::milliseconds period) {
    const std::function<std::vector<Call>()> list = [platform = std::move(platform)] { return platform->calls(); };
    return every(runtime, period, Late::Delay,
                 [&runtime, list, events = std::move(events)]() mutable -> asio::awaitable<bool> {
                     std::string failure;
                     auto calls = co_await blocking(runtime, list, &failure);
                     if (!calls) {
                         log::warn(targets::app, "looking for calls failed: {}", failure);
                         co_return true;
                     }
                     std::vector<DetectedCall> detected;
                     detected.reserve(calls->size());
                     for (Call& call : *calls) detected.push_back(call.detected());
                     co_return events.send(Event{Event::Calls{std::move(detected)}});
                 });
}

Task tick(Runtime& runtime, queue::Sender<Event> events, std::chrono::milliseconds period) {
    return every(runtime, period, Late::Skip, [events = std::move(events)]() mutable -> asio::awaitable<bool> {
        co_return events.send(Event{Event::Tick{}});
    });
}

Task watch_mics(Runtime& runtime, queue::Sender<Event> events, std::function<std::vector<std::string>()> names,
                std::chrono::milliseconds period) {
    return every(runtime, period, Late::Delay,
                 [&runtime, events = std::move(events), names = std::move(names),
                  last = std::optional<std::vector<std::string>>()]() mutable -> asio::awaitable<bool> {
                     auto list = co_await blocking(runtime, names);
                     if (!list || (last && *last == *list)) co_return true;
                     last = *list;
                     co_return events.send(Event{Event::Microphones{std::move(*list)}});
                 });
}

namespace {

// The interrupt and termination signals reach the runtime through a pipe: the handler only
// writes the signal's number.
int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// Installs the handlers once per process; the descriptor to read the signals from, or -1.
int watch_signals() {
    static std::once_flag once;
    static bool watching = false;
    std::call_once(once, [] {
        if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        watching = ::sigaction(SIGINT, &action, nullptr) == 0;
        // A session's logout, a service manager and kill ask with SIGTERM, and a closed terminal
        // with SIGHUP: the same orderly stop.
        watching = ::sigaction(SIGTERM, &action, nullptr) == 0 && watching;
        watching = ::sigaction(SIGHUP, &action, nullptr) == 0 && watching;
    });
    return watching ? ::fcntl(signal_pipe[0], F_DUPFD_CLOEXEC, 0) : -1;
}

}  // namespace

Task interrupt(Runtime& runtime, queue::Sender<Event> events) {
    return runtime.spawn([events = std::move(events)]() -> asio::awaitable<void> {
        const int fd = watch_signals();
        if (fd < 0) co_return;
        asio::posix::stream_descriptor signals(co_await asio::this_coro::executor, fd);
        char number = 0;
        boost::system::error_code failed;
        co_await asio::async_read(signals, asio::buffer(&number, 1), asio::redirect_error(asio::use_awaitable, failed));
        if (failed) co_return;
        log::info(targets::app, "{}",
                  number == SIGTERM  ? "terminated: quitting"
                  : number == SIGHUP ? "the terminal closed: quitting"
                                     : "interrupted: quitting");
        (void)events.send(Event{Event::Command{Command{Command::Quit{}}}});
        co_await asio::async_read(signals, asio::buffer(&number, 1), asio::redirect_error(asio::use_awaitable, failed));
        if (failed) co_return;
        // Asked twice: whoever asks will not wait for the stop. The shell's code for a death by
        // that signal.
        std::_Exit(128 + number);
    });
}

}  // namespace tarvex::app
