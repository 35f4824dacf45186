// A connection to PulseAudio on a loop of the app's own, used by one thread at a time, with waits
// that end by a deadline or when another thread asks them to stop.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "result.hpp"

namespace tarvex::platform::linux::pulse {

// The stop signal of a loop's waits, shared with the threads that may ask it to stop. The loop
// registers its wake-up while it runs, so that a stop wakes it from its poll.
class Stopper {
public:
    void stop();
    bool stopped() const;

    // For the loop's thread: the descriptor that wakes its poll when written, or -1 once it
    // is closed.
    void attach(int wake_fd);

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    int wake_fd_ = -1;
};

class Events;

// One connection to the sound server (a context) on a loop of this program's own (Events).
class Loop {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Done, Late, Stopped, Broken };

    // On a loop of its own, for one thread at a time.
    Loop(std::shared_ptr<Stopper> stopper, const char* client_name);
    // On a loop that other connections share, on the loop's thread.
    Loop(Events& events, std::shared_ptr<Stopper> stopper, const char* client_name);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pa_context* context() const { return context_; }

    // Connects to the session's server (never starting one) and waits until it is ready.
    Result<void> connect(Clock::time_point deadline);

    // Runs the loop until `done` holds, the deadline passes, the stop is asked for or the loop
    // or the context fails.
    Wait run_until(Clock::time_point deadline, const std::function<bool()>& done);

    // The context's last error as PulseAudio words it.
    std::string last_error() const;

private:
    Loop(std::unique_ptr<Events> own, std::shared_ptr<Stopper> stopper, const char* client_name, Events* shared = nullptr);

    std::shared_ptr<Stopper> stopper_;
    std::unique_ptr<Events> own_;
    Events* events_;
    pa_context* context_ = nullptr;
};

// A connection kept from one request to the next while it works, so that asking every few
// seconds does not connect anew each time; made anew only after a request failed or ran late
// (what was still asked then goes with it). Not locked: one request at a time.
class KeptLoop {
public:
    // The kept connection, else a new one connected by the deadline.
    Result<Loop*> get(Loop::Clock::time_point deadline);
    // After a request through it failed or ran late.
    void drop() { loop_.reset(); }

private:
    std::unique_ptr<Loop> loop_;
};

// What a wait that ran past its deadline says; a caller that words its errors otherwise tells a
// late connection by it.
inline constexpr char no_answer[] = "PulseAudio did not answer in time";

// The text for a wait that did not end as asked.
Error wait_error(Loop::Wait wait, const Loop& loop);

// What a record stream asks of the server's buffer: its own sizes, but for the fragment it hands
// over at a time, about a tenth of a second of `format`.
pa_buffer_attr record_buffer(const pa_sample_spec& format);

// From a record stream's read callback: hands `block` each block of the `readable` bytes the
// callback was told of, holes (which hold nothing to hear) skipped, and drops them. Each call
// into libpulse costs a system call of its own (its check for a fork), so nothing more is asked.
template <typename Block>
void take_blocks(pa_stream* s, std::size_t readable, Block&& block) {
    const void* data = nullptr;
    std::size_t n = 0;
    for (std::size_t left = readable; left > 0 && pa_stream_peek(s, &data, &n) >= 0 && n > 0; left -= std::min(left, n)) {
        if (data) block(static_cast<const std::uint8_t*>(data), n);
        pa_stream_drop(s);
    }
}

}  // namespace tarvex::platform::linux::pulse
