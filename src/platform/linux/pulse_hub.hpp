// One thread ("tarvex-audio") for every capture's connections to the sound server. Each capture
// keeps a connection of its own, but all of them are read on one loop, on the app's own beat:
// a sound server hands a reader its data as often as the client with the lowest latency asks
// (every 5-10 ms in a call), so between beats the data waits in the sockets, and at each beat
// the microphone's and the call's sound are read and handed on together, waking the connection
// once. The thread runs while a capture does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "linux/pulse_events.hpp"
#include "linux/pulse_loop.hpp"
#include "move_function.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::pulse {

// What a capture keeps on the hub's thread while it runs; dropped there when it closes.
class Session {
public:
    virtual ~Session() = default;
};

// Makes a capture's session on the hub's thread, on its loop. The stopper is asked to stop when
// nobody waits for the answer any more; the opening's waits end then.
using Opener = MoveFunction<Result<std::unique_ptr<Session>>(Events& events, const std::shared_ptr<Stopper>& stopper)>;

struct Hub;

// A running session. Closing it (or dropping it) ends the session on the hub's thread and waits
// for that, so none of its callbacks runs afterwards; a second close does nothing.
class Opened {
public:
    Opened() = default;
    Opened(Opened&& other) noexcept;
    Opened& operator=(Opened&& other) noexcept;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() { close(); }

    void close();

private:
    friend Result<Opened> open(Opener opener, std::chrono::milliseconds limit, Error late);
    Opened(std::shared_ptr<Hub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}

    std::shared_ptr<Hub> hub_;
    std::uint64_t id_ = 0;
};

// Runs `opener` on the hub's thread (started when none runs) and waits at most `limit` for its
// answer; past it, the answer is `late`, the opening is asked to stop, and a session that still
// comes is closed at once.
Result<Opened> open(Opener opener, std::chrono::milliseconds limit, Error late);

// The beat all sessions are read on.
inline constexpr std::chrono::milliseconds pace{100};

}  // namespace tarvex::platform::linux::pulse
