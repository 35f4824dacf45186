// The app thread's runtime: an Asio context served by two worker threads, a pool of threads
// for blocking jobs, and handles of the tasks started on either. Only the app's own sources
// include this header; app.hpp stays free of Asio.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "task.hpp"
#include "move_function.hpp"
#include "result.hpp"

namespace tarvex::app {

class Runtime {
public:
    // Whatever a peer makes the app do, the blocking pool's threads stay this few; jobs queue.
    static constexpr std::size_t most_blocking_threads = 8;

    // Starts the two workers, both named "tarvex-rt".
    static Result<std::unique_ptr<Runtime>> make();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return *io_; }
    // Kept by blocking jobs that must hand a result back: the context outlives them.
    std::shared_ptr<boost::asio::io_context> io_shared() const { return io_; }

    // Runs the job on a blocking-pool thread ("tarvex-blocking"): a free one, else a new one
    // while there are fewer than `most_blocking_threads`, else the first to be free, in the order given.
    // An exception that escapes the job ends it as Failed.
    Task blocking(MoveFunction<void()> job);

    // Starts a coroutine as a task of its own, on a strand of its own; Task::cancel delivers a
    // terminal cancel to the operation it awaits.
    Task spawn(std::function<boost::asio::awaitable<void>()> body);

    // Stops the workers (tasks still on the runtime are dropped, which cancels them) and gives
    // running blocking jobs up to `limit` to end; those that do not are left behind.
    void shutdown(std::chrono::milliseconds limit);

private:
    Runtime();

    struct Pool {
        // How long a thread without a job waits for the next before it ends.
        static constexpr std::chrono::seconds keep{30};
        std::mutex lock;
        std::condition_variable idle;  // a job ended
        std::condition_variable work;  // a job came, or the runtime shuts down
        std::deque<MoveFunction<void()>> jobs;
        std::size_t running = 0;  // jobs handed over and not ended
        std::size_t waiting = 0;  // threads waiting for a job
        std::size_t threads = 0;  // threads of the pool
        bool closed = false;
    };

    std::shared_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    std::shared_ptr<Pool> pool_;
    bool shut_ = false;
};

// Runs the job in the blocking pool and resumes the coroutine with its result; nothing when
// the job threw (then `failure` tells why). The job is taken by reference and copied when it
// is handed over: g++ 12 may destroy an owning temporary of a co_await expression twice, so
// callers keep the job in a named variable.
template <typename T>
boost::asio::awaitable<std::optional<T>> blocking(Runtime& runtime, const std::function<T()>& job,
                                                  std::string* failure = nullptr) {
    namespace asio = boost::asio;
    struct Out {
        std::optional<T> value;
        std::string failure;
    };
    // The initiation holds references only, for the same reason.
    Out out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
        [&runtime, &job](auto completion) {
            using Handler = decltype(completion);
            // Declared in this order so that the context goes last: a job left behind at the
            // runtime's shutdown may end after the runtime itself.
            struct Call {
                std::shared_ptr<asio::io_context> io;
                asio::associated_executor_t<Handler, asio::io_context::executor_type> executor;
                Handler handler;
                std::function<T()> job;
            };
            auto executor = asio::get_associated_executor(completion, runtime.io().get_executor());
            runtime.blocking([call = Call{runtime.io_shared(), executor, std::move(completion), job}]() mutable {
                Out result;
                try {
                    result.value = call.job();
                } catch (...) {
                    result.failure = describe(std::current_exception());
                }
                asio::post(call.executor, [handler = std::move(call.handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
    if (failure) *failure = out.failure;
    co_return std::move(out.value);
}

}  // namespace tarvex::app
