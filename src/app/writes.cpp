/*
 * Settings records and jobs wait in a deque shared with at most one blocking-pool job, which
 * drains them in order. settings() keeps only the newest record and its path, and adds a marker to
 * the queue only when the queue's tail is not already one. A marker writes whatever record is
 * current when it is taken out of the queue. push() starts a drain job only when none is running.
 * drain() clears the running flag under the same lock with which it finds the queue empty.
 */
#include "writes.hpp"

#include "app.hpp"
#include "log.hpp"
#include "runtime.hpp"

namespace tarvex::app {

Writes::Writes(Runtime& runtime, std::optional<std::string> seen, Notice notice)
    : runtime_(runtime), shared_(std::make_shared<Shared>()) {
    shared_->seen = std::move(seen);
    shared_->notice = std::move(notice);
}

std::optional<Task> Writes::settings(Config config, std::filesystem::path path) {
    {
        std::lock_guard guard(shared_->lock);
        shared_->settings = std::move(config);
        shared_->settings_path = std::move(path);
        // A record still waiting at the end takes the newer one: nothing behind it to overtake.
        if (!shared_->waiting.empty() && !shared_->waiting.back().job) return std::nullopt;
    }
    return push(Waiting{});
}

std::optional<Task> Writes::job(std::function<void()> job) { return push(Waiting{std::move(job)}); }

std::optional<Task> Writes::push(Waiting waiting) {
    {
        std::lock_guard guard(shared_->lock);
        shared_->waiting.push_back(std::move(waiting));
        // The running drain still reaches this entry, because it clears running only under this
        // lock after finding the queue empty.
        if (shared_->running) return std::nullopt;
        shared_->running = true;
    }
    Task task = runtime_.blocking([shared = shared_] { drain(*shared); });
    if (task.outcome() == Outcome::Failed) {
        // No thread could take it: what waits is written by the next write's job.
        log::warn(targets::app, "saving failed: {}", task.failure());
        std::lock_guard guard(shared_->lock);
        shared_->running = false;
    }
    return task;
}

void Writes::drain(Shared& shared) {
    std::unique_lock guard(shared.lock);
    while (!shared.waiting.empty()) {
        Waiting next = std::move(shared.waiting.front());
        shared.waiting.pop_front();
        std::optional<Config> settings;
        std::filesystem::path path;
        if (!next.job) {
            // Taking the record leaves none, so a later marker with no newer record in between
            // writes nothing.
            settings = std::exchange(shared.settings, std::nullopt);
            path = shared.settings_path;
        }
        // The write runs unlocked, so settings() and job() can add entries meanwhile without
        // waiting on the disk.
        guard.unlock();
        try {
            if (next.job) {
                next.job();
            } else if (settings) {
                auto saved = Config::save(*settings, path, shared.seen);
                if (!saved)
                    log::warn(targets::app, "the settings could not be saved: {}", saved.error().text());
                // The user hears of it once a run: the log names every one.
                else if (!saved->empty() && !std::exchange(shared.told, true) && shared.notice)
                    shared.notice(saved->front());
            }
        } catch (...) {
            log::warn(targets::app, "saving failed: {}", describe(std::current_exception()));
        }
        // Destroys the job and what it captured before the lock is taken again.
        next = {};
        guard.lock();
    }
    shared.running = false;
}

}  // namespace tarvex::app
