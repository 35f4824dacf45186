/*
 * A capture thread takes commands from an unbounded queue in order and only tracks whether a
 * session's capture was asked for. Leaving a session, through a new Start, a Stop or the end of
 * the loop, puts an empty audio buffer and a Ping on the outgoing queues as end markers. The
 * handle owns the command sender and the thread through Inner. shutdown() sends Quit and joins,
 * and the destructor calls it whenever inner_ is still set. The mic namespace keeps the chosen
 * name under a mutex.
 */
#include "app_captures.hpp"

#include <mutex>
#include <system_error>

#include <pthread.h>

#include "log.hpp"

namespace tarvex {

namespace {

constexpr std::string_view target = "tarvex_desktop::capture";

// Sent only by shutdown(), it ends the thread's loop and never reaches the command handling.
struct Quit {};
using Item = std::variant<CaptureCommand, Quit>;

}  // namespace

struct Captures::Inner {
    queue::Sender<Item> commands;
    std::thread thread;
};

Captures::Captures(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Captures::Captures(Captures&&) noexcept = default;
Captures& Captures::operator=(Captures&&) noexcept = default;
Captures::~Captures() {
    if (inner_) std::move(*this).shutdown();
}

Result<Captures> Captures::spawn(std::shared_ptr<Platform> platform, queue::Sender<std::vector<std::uint8_t>> audio,
                                 queue::Sender<ClientMessage> captures, queue::Sender<Event> events) {
    auto [sender, receiver] = queue::unbounded<Item>();
    auto inner = std::make_unique<Inner>();
    inner->commands = std::move(sender);
    try {
        inner->thread = std::thread([platform = std::move(platform), audio = std::move(audio),
                                     captures = std::move(captures), events = std::move(events),
                                     receiver = std::move(receiver)]() mutable {
            ::pthread_setname_np(::pthread_self(), "tarvex-capture");
            // stop() sends the markers only while running, so a Stop with no Start before it, or a
            // second Stop, sends nothing.
            bool running = false;  // a session's capture was asked for and not stopped since
            const auto stop = [&] {
                if (!running) return;
                running = false;
                // The connection ends the session's stream at these markers.
                (void)audio.send({});
                (void)captures.send(ClientMessage{ClientMessage::Ping{}});
            };
            // The loop ends at Quit or when receive() gives none; either way, the stop() after it
            // closes a running session.
            while (auto item = receiver.receive()) {
                if (std::holds_alternative<Quit>(*item)) break;
                const CaptureCommand& command = std::get<CaptureCommand>(*item);
                // StartScreen and StopScreen change nothing here; a Start while running ends the
                // old session's stream before the new one.
                if (const auto* start = command.get<CaptureCommand::Start>()) {
                    stop();
                    running = true;
                    log::debug(target, "listening session {} asked for", start->session);
                } else if (command.is<CaptureCommand::Stop>()) {
                    stop();
                }
            }
            stop();
        });
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    }
    return Captures(std::move(inner));
}

void Captures::send(CaptureCommand command) const {
    // A moved-from or shut-down handle has no inner_ and gets the same ERROR record as a refused
    // send.
    if (!inner_ || !inner_->commands.send(Item{std::move(command)})) log::error(target, "the capture thread is gone");
}

void Captures::shutdown() && {
    // Taking inner_ first makes a second shutdown(), or the destructor after this one, do nothing.
    auto inner = std::move(inner_);
    if (!inner) return;
    (void)inner->commands.send(Item{Quit{}});
    // The loop ends only after every command sent before Quit, so join returns once those are
    // handled.
    if (inner->thread.joinable()) inner->thread.join();
}

namespace mic {

namespace {
std::mutex choice_lock;
std::optional<std::string> choice;
}  // namespace

// Always empty in this build, so no microphone is listed.
std::vector<std::string> names() { return {}; }

void choose(std::optional<std::string> name) {
    std::lock_guard guard(choice_lock);
    choice = std::move(name);
}

std::optional<std::string> chosen() {
    std::lock_guard guard(choice_lock);
    return choice;
}

}  // namespace mic

}  // namespace tarvex
