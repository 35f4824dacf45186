// The main loop interface that a PulseAudio context runs on, driven by hand one pass at a time.
// PulseAudio's own loop writes to its wake-up pipe whenever a socket's events change, and GLib's
// does the same: with a sound server that hands over a block every few milliseconds, that is
// four system calls more for every read. This one changes what it polls for in place.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tarvex::platform::linux::pulse {

class Events {
public:
    using Clock = std::chrono::steady_clock;

    Events();
    // Calls the destroy callbacks of the events still there.
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // False when the wake-up descriptor could not be made; nothing else works then.
    bool ok() const { return wake_fd_ >= 0; }
    pa_mainloop_api* api() { return &api_; }
    // Writing 8 bytes (an eventfd count) to it ends the current or next poll; any thread.
    int wake_fd() const { return wake_fd_; }

    // One pass: waits at most `timeout_ms` (negative: until something happens) for a descriptor,
    // a timer or a wake, then runs what is ready: deferred events, timers that are due,
    // descriptors in that order. How many callbacks ran; -1 when the poll failed. Not called
    // from the loop's own callbacks.
    int iterate(int timeout_ms);

    struct Io;
    struct Timer;
    struct Defer;

private:
    template <typename Event>
    void sweep(std::vector<std::unique_ptr<Event>>& events);
    // An event's free, alike for the three kinds.
    template <typename Event, typename Handle>
    static void free_event(Handle* handle);

    pa_mainloop_api api_{};
    int wake_fd_ = -1;
    std::vector<std::unique_ptr<Io>> ios_;
    std::vector<std::unique_ptr<Timer>> timers_;
    std::vector<std::unique_ptr<Defer>> defers_;
    bool freed_ = false;  // something was freed since the last sweep
    std::vector<pollfd> polled_fds_;  // the last pass's poll: the wake-up, then the descriptors
    std::vector<Io*> polled_ios_;
};

}  // namespace tarvex::platform::linux::pulse
