#include "runtime.hpp"

#include <limits>
#include <system_error>
#include <typeinfo>

#include <pthread.h>

#include <boost/system/system_error.hpp>

#include "log.hpp"
#include "thread.hpp"

namespace tarvex::app {

namespace {

namespace asio = boost::asio;


}  // namespace

bool wait_at_most(std::chrono::milliseconds limit, Task task) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
            ? Clock::time_point::max()
            : now + limit;
    if (!task.wait_until(deadline)) return false;
    return task.outcome() == Outcome::Done;
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return "cancelled";
        return e.what();
    } catch (const std::exception& e) {
        return fmt::format("panicked: {}", e.what());
    } catch (...) {
        return "panicked";
    }
}

// Told to expect one thread, the context runs what an operation completes on the worker that
// started it, where it would wake the other worker for it: each audio frame sent was two or three
// wake-ups of a thread, and is one. The second worker still takes what other threads post (queue
// wake-ups, blocking jobs' results) while the first is busy; no handler here runs for long.
Runtime::Runtime() : io_(std::make_shared<asio::io_context>(1)), pool_(std::make_shared<Pool>()) {}

Result<std::unique_ptr<Runtime>> Runtime::make() {
    std::unique_ptr<Runtime> runtime(new Runtime());
    runtime->work_.emplace(runtime->io_->get_executor());
    for (int i = 0; i < 2; ++i) {
        auto worker = tarvex::spawn("tarvex-rt", [io = runtime->io_.get()] {
            // Batch work to the scheduler: a worker woken by the audio thread (its frames, ten
            // times a second) then runs once that thread sleeps, a millisecond later, instead
            // of taking the CPU from it mid-beat and switching twice more. Nothing here needs
            // the CPU sooner than that; without the right to change it the worker runs as it is.
            const sched_param normal{};
            (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
            // A handler that throws must not take the worker with it; tasks report their
            // own failures through their handles.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    log::error(targets::app, "a task of the runtime failed: {}", e.what());
                } catch (...) {
                    log::error(targets::app, "a task of the runtime failed");
                }
            }
        });
        if (!worker) {
            runtime->shutdown(std::chrono::milliseconds(0));
            return std::move(worker).error();
        }
        runtime->workers_.push_back(std::move(*worker));
    }
    return runtime;
}

Runtime::~Runtime() { shutdown(std::chrono::milliseconds(0)); }

Task Runtime::blocking(MoveFunction<void()> job) {
    Task task;
    MoveFunction<void()> body = [pool = pool_, task, job = std::move(job)]() mutable {
        try {
            job();
            task.finish(Outcome::Done);
        } catch (...) {
            task.finish(Outcome::Failed, describe(std::current_exception()));
        }
        job = {};
        {
            std::lock_guard guard(pool->lock);
            --pool->running;
        }
        pool->idle.notify_all();
    };
    std::unique_lock guard(pool_->lock);
    ++pool_->running;
    pool_->jobs.push_back(std::move(body));
    if (pool_->waiting >= pool_->jobs.size() || pool_->threads >= most_blocking_threads) {
        pool_->work.notify_one();
        return task;
    }
    // No thread is free: one more, which stays a while for the jobs that follow (the periodic
    // listings), so that they do not start a thread each.
    auto started = spawn_detached("tarvex-blocking", [pool = pool_] {
        std::unique_lock lock(pool->lock);
        for (;;) {
            ++pool->waiting;
            const bool given = pool->work.wait_for(lock, Pool::keep, [&] { return pool->closed || !pool->jobs.empty(); });
            --pool->waiting;
            if (!given || pool->jobs.empty()) {
                --pool->threads;
                return;
            }
            MoveFunction<void()> next = std::move(pool->jobs.front());
            pool->jobs.pop_front();
            lock.unlock();
            next();
            next = {};
            lock.lock();
        }
    });
    if (started) {
        ++pool_->threads;
    } else if (pool_->threads > 0) {
        // The threads there take it in turn.
    } else {
        // The job never ran: it counts as failed, as a job that could not be started.
        pool_->jobs.pop_back();
        --pool_->running;
        guard.unlock();
        task.finish(Outcome::Failed, started.error().text());
    }
    return task;
}

Task Runtime::spawn(std::function<asio::awaitable<void>()> body) {
    Task task;
    auto strand = asio::make_strand(*io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    task.on_cancel([strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [task, signal](std::exception_ptr error) {
                       if (!error) {
                           task.finish(Outcome::Done);
                           return;
                       }
                       const std::string why = describe(error);
                       task.finish(why == "cancelled" ? Outcome::Cancelled : Outcome::Failed, why);
                   }));
    return task;
}

void Runtime::shutdown(std::chrono::milliseconds limit) {
    if (shut_) return;
    shut_ = true;
    work_.reset();
    io_->stop();
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
    std::unique_lock guard(pool_->lock);
    pool_->closed = true;
    pool_->work.notify_all();
    pool_->idle.wait_for(guard, limit, [&] { return pool_->running == 0; });
    guard.unlock();
    // Tasks left on the context are dropped with it, once no blocking job holds it any more.
    io_.reset();
}

}  // namespace tarvex::app
