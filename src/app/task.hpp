// The handle of a task of the app thread's runtime or of a job of its blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarvex::app {

// How a task or a job ended, or that it has not yet.
enum class Outcome { Running, Done, Failed, Cancelled };

// The handle of a task on the runtime or of a job in the blocking pool. Copies share the task;
// dropping every copy leaves the task running by itself.
class Task {
public:
    Task() : s_(std::make_shared<Shared>()) {}

    Outcome outcome() const {
        std::lock_guard guard(s_->lock);
        return s_->outcome;
    }
    // The description of a failed or cancelled end.
    std::string failure() const {
        std::lock_guard guard(s_->lock);
        return s_->failure;
    }
    // Waits until the task has ended or the deadline has come; true when it has ended.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock guard(s_->lock);
        return s_->ended.wait_until(guard, deadline, [&] { return s_->outcome != Outcome::Running; });
    }
    void wait() const {
        std::unique_lock guard(s_->lock);
        s_->ended.wait(guard, [&] { return s_->outcome != Outcome::Running; });
    }
    // Asks the task to stop; does not wait for it.
    void cancel() const {
        std::function<void()> hook;
        {
            std::lock_guard guard(s_->lock);
            hook = s_->cancel;
        }
        if (hook) hook();
    }

    // ---- the task's own side ----
    void finish(Outcome outcome, std::string failure = {}) const {
        {
            std::lock_guard guard(s_->lock);
            if (s_->outcome != Outcome::Running) return;
            s_->outcome = outcome;
            s_->failure = std::move(failure);
            s_->cancel = nullptr;
        }
        s_->ended.notify_all();
    }
    void on_cancel(std::function<void()> hook) const {
        std::lock_guard guard(s_->lock);
        if (s_->outcome == Outcome::Running) s_->cancel = std::move(hook);
    }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable ended;
        Outcome outcome = Outcome::Running;
        std::string failure;
        std::function<void()> cancel;
    };
    std::shared_ptr<Shared> s_;
};

// True when the task ends within the limit and ends normally; false on time-out, a failure or a
// cancel. The handle is released either way.
bool wait_at_most(std::chrono::milliseconds limit, Task task);

// The description of an exception that ended a task or a job.
std::string describe(std::exception_ptr error);

}  // namespace tarvex::app
