#include "linux/pulse_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "linux/pulse_events.hpp"

namespace tarvex::platform::linux::pulse {

namespace {

// About as much as the converter turns into one frame: each wake-up of the thread has a frame's
// worth of work, and the thread wakes about ten times a second rather than fifty.
constexpr pa_usec_t fragment_usec = 100'000;

}  // namespace

void Stopper::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The wake-up is kept by the loop's counter, so a loop that is about to poll still wakes.
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
}

bool Stopper::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void Stopper::attach(int wake_fd) {
    std::lock_guard lock(mutex_);
    wake_fd_ = wake_fd;
}

Loop::Loop(std::shared_ptr<Stopper> stopper, const char* client_name)
    : Loop(std::make_unique<Events>(), std::move(stopper), client_name) {}

Loop::Loop(Events& events, std::shared_ptr<Stopper> stopper, const char* client_name)
    : Loop(nullptr, std::move(stopper), client_name, &events) {}

Loop::Loop(std::unique_ptr<Events> own, std::shared_ptr<Stopper> stopper, const char* client_name, Events* shared)
    : stopper_(std::move(stopper)), own_(std::move(own)), events_(own_ ? own_.get() : shared) {
    if (!events_->ok()) return;
    stopper_->attach(events_->wake_fd());
    // libpulse's shared memory as it comes: the blocks then wait in memory shared with the
    // server instead of in the socket, which takes a read and a poll away from every block
    // (beside a call app at 10 ms, 400 blocks a second of the call's sound alone). Measured with
    // bench/listening, stand-in call at 10 ms: on PulseAudio 16.1 the audio thread took 0.93 to
    // 1.03 % of a core instead of 1.30 to 1.56 %; the server, woken to take each block back,
    // now preempts it 135-160 times a second instead of 13, which costs this process nothing
    // and the server no more CPU than before. PipeWire's PulseAudio server (0.3.65) costs the
    // same either way.
    context_ = pa_context_new(events_->api(), client_name);
}

Loop::~Loop() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    stopper_->attach(-1);
}

Result<void> Loop::connect(Clock::time_point deadline) {
    if (!events_->ok() || !context_) return Error("PulseAudio's main loop could not be made");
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
        // Whole milliseconds, rounded up: a wait never ends just before its deadline.
        const auto ms = std::min<std::int64_t>((left + 999) / 1000, INT32_MAX);
        if (events_->iterate(static_cast<int>(ms)) < 0) return Wait::Broken;
    }
}

std::string Loop::last_error() const { return pa_strerror(pa_context_errno(context_)); }

Result<Loop*> KeptLoop::get(Loop::Clock::time_point deadline) {
    if (!loop_) {
        // Never stopped from outside: every wait ends by its deadline.
        auto loop = std::make_unique<Loop>(std::make_shared<Stopper>(), "tarvex-desktop");
        if (auto connected = loop->connect(deadline); !connected) return std::move(connected).error();
        loop_ = std::move(loop);
    }
    return loop_.get();
}

Error wait_error(Loop::Wait wait, const Loop& loop) {
    switch (wait) {
        case Loop::Wait::Late: return Error(no_answer);
        case Loop::Wait::Stopped: return Error("stopped while waiting for PulseAudio");
        case Loop::Wait::Broken: return Error(loop.last_error());
        case Loop::Wait::Done: break;
    }
    return Error("PulseAudio failed");
}

pa_buffer_attr record_buffer(const pa_sample_spec& format) {
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &format));
    return attr;
}

}  // namespace tarvex::platform::linux::pulse
