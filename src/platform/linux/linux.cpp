#include "linux/linux.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "linux/detect.hpp"
#include "linux/permissions.hpp"
#include "linux/proc.hpp"
#include "linux/pulse.hpp"
#include "linux/streams.hpp"
#include "linux/x11.hpp"

namespace tarvex::platform::linux {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view detect_target = "tarvex_desktop::platform::linux::detect";

struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;  // its caller stopped waiting
    std::vector<Call> calls;
};

}  // namespace

// The connections that the listings keep between them, for one listing at a time.
struct Linux::Servers {
    std::mutex mutex;
    pulse::Recordings sound;
    x11::Display display;
};

namespace {

// One listing, on the calling thread, by the deadline as far as the servers let it.
std::vector<Call> list_calls(Linux::Servers& servers, Clock::time_point deadline) {
    std::lock_guard lock(servers.mutex);
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto streams = servers.sound.list(deadline);
    if (!streams) {
        log::debug(detect_target, "PulseAudio would not list the processes using audio ({})", streams.error().text());
        return {};
    }
    std::vector<std::uint32_t> pids;
    for (const Stream& s : *streams)
        if (s.pid && !s.monitor && !s.corked) pids.push_back(*s.pid);
    const std::vector<Recorder> found = recorders(*streams, proc::with_ancestors(pids), self);
    // The X server is asked only when something records.
    if (found.empty()) return {};
    return calls_of(found, x11::windows(servers.display, deadline));
}

}  // namespace

Linux::Linux() : servers_(std::make_shared<Servers>()) {}

std::vector<Call> Linux::calls() const {
    const auto deadline = Clock::now() + listing_bound;
    if (overdue_->load() > 0) {
        log::debug(detect_target, "an earlier listing of the calls is still waiting for a server; none are listed");
        return {};
    }
    // Reaching a server that hangs can block beyond any deadline (the X connection's set-up
    // waits without one), so the listing runs on a thread of its own and is waited for no
    // longer than the bound.
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([outcome, overdue = overdue_, servers = servers_, deadline] {
            auto calls = list_calls(*servers, deadline);
            std::lock_guard lock(outcome->mutex);
            outcome->calls = std::move(calls);
            outcome->done = true;
            if (outcome->abandoned) overdue->fetch_sub(1);
            outcome->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        log::debug(detect_target, "no thread for listing the calls ({}); listing them here", e.what());
        return list_calls(*servers_, deadline);
    }
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done_cv.wait_until(lock, deadline, [&] { return outcome->done; })) {
        outcome->abandoned = true;
        overdue_->fetch_add(1);
        log::debug(detect_target, "the calls could not be listed within {} s", listing_bound.count());
        return {};
    }
    return std::move(outcome->calls);
}

Permissions Linux::permissions() const { return permissions::current(); }

void Linux::request_permissions() const { permissions::request(); }

Result<Capture> Linux::call_audio(const Call* call, AudioCallback sink, StopCallback stopped) const {
    return start_call_audio(call, std::move(sink), std::move(stopped));
}

Result<Capture> Linux::call_frames(const Call& call, FrameCallback sink, StopCallback stopped) const {
    return start_call_frames(call, std::move(sink), std::move(stopped));
}

}  // namespace tarvex::platform::linux
