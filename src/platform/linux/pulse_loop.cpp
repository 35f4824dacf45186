#include "linux/pulse_loop.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvex::platform::linux::pulse {

void Stopper::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The wake-up is kept by the loop's pipe, so a loop that is about to poll still wakes.
    if (loop_) pa_mainloop_wakeup(loop_);
    stopping_.notify_all();
}

bool Stopper::wait_until(std::chrono::steady_clock::time_point time) const {
    std::unique_lock lock(mutex_);
    return stopping_.wait_until(lock, time, [&] { return stopped_; });
}

bool Stopper::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void Stopper::attach(pa_mainloop* loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
}

Loop::Loop(std::shared_ptr<Stopper> stopper, const char* client_name) : stopper_(std::move(stopper)) {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    stopper_->attach(loop_);
    context_ = pa_context_new(pa_mainloop_get_api(loop_), client_name);
}

Loop::~Loop() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) {
        stopper_->attach(nullptr);
        pa_mainloop_free(loop_);
    }
}

Result<void> Loop::connect(Clock::time_point deadline) {
    if (!loop_ || !context_) return Error("PulseAudio's main loop could not be made");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Error(last_error());
    const Wait wait = run_until(deadline, [&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
    if (wait != Wait::Done) return wait_error(wait, *this);
    return {};
}

Loop::Wait Loop::run_until(Clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return Wait::Broken;
        if (done()) return Wait::Done;
        if (stopper_->stopped()) return Wait::Stopped;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::Late;
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<std::int64_t>(left, INT32_MAX))) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
            return Wait::Broken;
    }
}

void Loop::run_until_stopped() {
    // Beats on a grid of the clock, so that the microphone's and the call's threads wake together
    // and the connection gets their frames in one go.
    const auto beat_after = [](Clock::time_point t) {
        return Clock::time_point((t.time_since_epoch() / pace + 1) * pace);
    };
    // Enough for everything a server sends in one beat; a bound all the same, should a source
    // of the loop stay ready for ever.
    constexpr int most_per_beat = 4096;
    auto next = beat_after(Clock::now());
    for (;;) {
        for (int i = 0; i < most_per_beat; ++i) {
            const int dispatched = pa_mainloop_iterate(loop_, 0, nullptr);
            if (dispatched < 0) return;
            if (dispatched == 0) break;
        }
        if (stopper_->wait_until(next)) return;
        next = beat_after(std::max(next, Clock::now()));
    }
}

std::string Loop::last_error() const { return pa_strerror(pa_context_errno(context_)); }

Error wait_error(Loop::Wait wait, const Loop& loop) {
    switch (wait) {
        case Loop::Wait::Late: return Error("PulseAudio did not answer in time");
        case Loop::Wait::Stopped: return Error("stopped while waiting for PulseAudio");
        case Loop::Wait::Broken: return Error(loop.last_error());
        case Loop::Wait::Done: break;
    }
    return Error("PulseAudio failed");
}

}  // namespace tarvex::platform::linux::pulse
