#include "linux/pulse_hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "linux/guard.hpp"
#include "linux/priority.hpp"
#include "log.hpp"
#include "queue.hpp"
#include "thread.hpp"

namespace tarvex::platform::linux::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for everything the servers send in one beat; a bound all the same, should a source of
// the loop stay ready for ever.
constexpr int most_per_beat = 4096;

// On a grid of the clock, so that a session opened later is read on the same instants.
Clock::time_point beat_after(Clock::time_point t) { return Clock::time_point((t.time_since_epoch() / pace + 1) * pace); }

}  // namespace

struct Hub {
    struct Answer {
        std::optional<Result<void>> result;
        bool abandoned = false;  // the opener's caller stopped waiting
    };
    struct Job {
        std::uint64_t id = 0;
        Opener opener;  // empty: close the session
        std::shared_ptr<Stopper> stopper;
        std::shared_ptr<Answer> answer;
    };

    std::mutex mutex;
    std::condition_variable changed;  // a job for the thread, or an answer for a caller
    std::deque<Job> jobs;
    bool running = false;
    std::thread::id thread;
    std::uint64_t last_id = 0;

    void run();
};

namespace {

std::shared_ptr<Hub> the_hub() {
    static const auto hub = std::make_shared<Hub>();
    return hub;
}

}  // namespace

void Hub::run() {
    Events events;
    std::map<std::uint64_t, std::unique_ptr<Session>> sessions;
    auto next = beat_after(Clock::now());
    bool raised = false;
    for (;;) {
        std::deque<Job> taken;
        {
            std::lock_guard lock(mutex);
            if (jobs.empty() && sessions.empty()) {
                running = false;
                return;
            }
            taken.swap(jobs);
        }
        for (auto& job : taken) {
            if (!job.opener) {
                std::unique_ptr<Session> gone;
                if (auto it = sessions.find(job.id); it != sessions.end()) {
                    gone = std::move(it->second);
                    sessions.erase(it);
                }
                gone.reset();  // its streams and connection end here, on this thread
                std::lock_guard lock(mutex);
                job.answer->result = Result<void>{};
                changed.notify_all();
                continue;
            }
            Result<std::unique_ptr<Session>> made = Error("the capture could not be opened");
            if (!events.ok()) {
                made = Error("the sound server's loop could not be made");
            } else {
                guarded(
                    "a capture's opening", [&] { made = job.opener(events, job.stopper); },
                    [&] { made = Error("the capture could not be opened"); });
            }
            std::unique_ptr<Session> unwanted;
            std::lock_guard lock(mutex);
            if (!made) {
                job.answer->result = std::move(made).error();
            } else {
                job.answer->result = Result<void>{};
                if (job.answer->abandoned) unwanted = std::move(*made);
                else sessions.emplace(job.id, std::move(*made));
            }
            changed.notify_all();
        }
        // Once a session reads, and after its opener has its answer.
        if (!raised && !sessions.empty()) {
            raised = true;
            priority::raise_this_thread_soon();
        }
        {
            // What the beat's reads hand on wakes each receiver once.
            queue::Batch batch;
            for (int i = 0; i < most_per_beat; ++i) {
                const int ran = events.iterate(0);
                if (ran < 0) log::warn(targets::pulse, "the sound server's loop could not poll its connections");
                if (ran <= 0) break;
            }
        }
        std::unique_lock lock(mutex);
        changed.wait_until(lock, next, [&] { return !jobs.empty(); });
        next = beat_after(std::max(next, Clock::now()));
    }
}

Opened::Opened(Opened&& other) noexcept : hub_(std::move(other.hub_)), id_(other.id_) {}

Opened& Opened::operator=(Opened&& other) noexcept {
    if (this != &other) {
        close();
        hub_ = std::move(other.hub_);
        id_ = other.id_;
    }
    return *this;
}

void Opened::close() {
    if (!hub_) return;
    auto hub = std::move(hub_);
    auto answer = std::make_shared<Hub::Answer>();
    std::unique_lock lock(hub->mutex);
    hub->jobs.push_back(Hub::Job{id_, {}, nullptr, answer});
    hub->changed.notify_all();
    // From a callback on the hub's own thread the session goes at its next pass; waiting here
    // would wait for ever.
    if (std::this_thread::get_id() == hub->thread) return;
    hub->changed.wait(lock, [&] { return answer->result.has_value(); });
}

Result<Opened> open(Opener opener, std::chrono::milliseconds limit, Error late) {
    auto hub = the_hub();
    auto answer = std::make_shared<Hub::Answer>();
    auto stopper = std::make_shared<Stopper>();
    std::unique_lock lock(hub->mutex);
    const std::uint64_t id = ++hub->last_id;
    hub->jobs.push_back(Hub::Job{id, std::move(opener), stopper, answer});
    if (!hub->running) {
        auto started = spawn_detached("tarvex-audio", [hub] {
            {
                std::lock_guard lock(hub->mutex);
                hub->thread = std::this_thread::get_id();
            }
            hub->run();
        });
        if (!started) {
            hub->jobs.pop_back();
            return std::move(started).error();
        }
        hub->running = true;
    }
    hub->changed.notify_all();
    if (!hub->changed.wait_for(lock, limit, [&] { return answer->result.has_value(); })) {
        answer->abandoned = true;
        lock.unlock();
        stopper->stop();
        return late;
    }
    Result<void> result = std::move(*answer->result);
    if (!result) return std::move(result).error();
    return Opened(hub, id);
}

}  // namespace tarvex::platform::linux::pulse
