#include "linux/linux.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "linux/detect.hpp"
#include "linux/mic.hpp"
#include "linux/permissions.hpp"
#include "linux/proc.hpp"
#include "linux/pulse.hpp"
#include "linux/streams.hpp"
#include "linux/wayland.hpp"
#include "linux/x11.hpp"
#include "thread.hpp"

namespace tarvex::platform::linux {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds compositor_bound{1000};
constexpr std::chrono::milliseconds compositor_margin{300};

struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;  // its caller stopped waiting
    Result<std::vector<Call>> calls = std::vector<Call>{};
};

}  // namespace

// The connections that the listings keep between them, and the one thread that lists: started
// with the first listing and kept, rather than a thread for every listing.
struct Linux::Servers {
    std::mutex mutex;
    std::condition_variable asked;
    std::shared_ptr<Outcome> wanted;  // the listing asked for, until the thread takes it
    Clock::time_point deadline;
    bool thread = false;
    bool quit = false;
    pulse::Recordings sound;
    x11::Display display;
    wayland::Compositor compositor;
};

namespace {

// One listing by the deadline, as far as the servers let it; without the sound server's
// answer, why.
Result<std::vector<Call>> list_calls(Linux::Servers& servers, Clock::time_point deadline) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto streams = servers.sound.list(deadline);
    if (!streams) {
        log::debug(targets::detect, "PulseAudio would not list the processes using audio ({})", streams.error().text());
        return std::move(streams).error().context("the sound server cannot be asked");
    }
    std::vector<std::uint32_t> pids;
    for (const Stream& s : *streams)
        if (s.pid && !s.monitor && !s.corked) pids.push_back(*s.pid);
    const std::vector<Recorder> found = recorders(*streams, proc::with_ancestors(pids), self);
    // The window servers are asked only when something records: the X server (XWayland's
    // windows too), then in a Wayland session its compositor, for native windows.
    if (found.empty()) return std::vector<Call>{};
    std::vector<Window> windows = x11::windows(servers.display, deadline);
    // A compositor that hangs has a shorter wait than the listing's, so that the X server's
    // windows are still listed in time.
    const auto compositor_deadline = std::min(deadline - compositor_margin, Clock::now() + compositor_bound);
    std::vector<Window> native = owned_by_app_id(servers.compositor.windows(compositor_deadline), found);
    windows.insert(windows.end(), std::make_move_iterator(native.begin()), std::make_move_iterator(native.end()));
    return calls_of(found, windows);
}

// The listing thread: one listing at a time, as they are asked for, until the platform goes.
void lister(const std::shared_ptr<Linux::Servers>& servers, const std::shared_ptr<std::atomic<int>>& overdue) {
    std::unique_lock lock(servers->mutex);
    for (;;) {
        servers->asked.wait(lock, [&] { return servers->quit || servers->wanted; });
        if (servers->quit) return;
        const auto outcome = std::exchange(servers->wanted, nullptr);
        const auto deadline = servers->deadline;
        // The connections belong to this thread alone; the lock guards only the asking.
        lock.unlock();
        auto calls = list_calls(*servers, deadline);
        {
            std::lock_guard told(outcome->mutex);
            outcome->calls = std::move(calls);
            outcome->done = true;
            if (outcome->abandoned) overdue->fetch_sub(1);
        }
        outcome->done_cv.notify_all();
        lock.lock();
    }
}

}  // namespace

struct Linux::Microphones {
    mic::Names names;
};

namespace {

// The microphone as a capture: its stop closes it.
class OpenMic final : public Capture::Running {
public:
    explicit OpenMic(mic::Mic mic) : mic_(std::move(mic)) {}
    void stop() override { mic_.stop(); }

private:
    mic::Mic mic_;
};

}  // namespace

Linux::Linux() : servers_(std::make_shared<Servers>()), microphones_(std::make_shared<Microphones>()) {}

Linux::~Linux() {
    {
        std::lock_guard lock(servers_->mutex);
        servers_->quit = true;
    }
    servers_->asked.notify_all();
}

std::vector<Call> Linux::calls() const {
    auto calls = calls_or_why();
    if (!calls) return {};
    return std::move(calls).value();
}

Result<std::vector<Call>> Linux::calls_or_why() const {
    const auto deadline = Clock::now() + listing_bound;
    if (overdue_->load() > 0) {
        log::debug(targets::detect, "an earlier listing of the calls is still waiting for a server; none are listed");
        return Error("an earlier listing is still waiting for the sound server or the X server");
    }
    // Reaching a server that hangs can block beyond any deadline (the X connection's set-up
    // waits without one), so the listing runs on a thread of its own and is waited for no
    // longer than the bound.
    auto outcome = std::make_shared<Outcome>();
    {
        std::unique_lock lock(servers_->mutex);
        if (!servers_->thread) {
            if (auto started = spawn_detached("tarvex-calls", [servers = servers_, overdue = overdue_] { lister(servers, overdue); });
                !started) {
                lock.unlock();
                log::debug(targets::detect, "no thread for listing the calls ({}); listing them here", started.error().text());
                return list_calls(*servers_, deadline);
            }
            servers_->thread = true;
        }
        servers_->wanted = outcome;
        servers_->deadline = deadline;
    }
    servers_->asked.notify_all();
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done_cv.wait_until(lock, deadline, [&] { return outcome->done; })) {
        outcome->abandoned = true;
        overdue_->fetch_add(1);
        log::debug(targets::detect, "the calls could not be listed within {} s", listing_bound.count());
        return Error(fmt::format("the sound server or the X server did not answer within {} s", listing_bound.count()));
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

Result<Capture> Linux::microphone(AudioCallback sink, StopCallback stopped) const {
    auto opened = TRY(mic::start(std::move(sink), std::move(stopped)));
    return Capture(std::make_unique<OpenMic>(std::move(opened)));
}

std::vector<std::string> Linux::microphones() const { return microphones_->names.list(); }

}  // namespace tarvex::platform::linux

namespace tarvex {

std::shared_ptr<Platform> this_computer() { return std::make_shared<platform::linux::Linux>(); }

}  // namespace tarvex
