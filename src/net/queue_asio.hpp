// Waiting for the app's queues on the Asio runtime. Only sources that already use Asio
// include this; queue.hpp itself stays free of it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "queue.hpp"

namespace tarvex::queue {

// Wakes one waiting coroutine from any thread: a queue's watcher, an I/O completion, another
// task. A wake that comes while nobody waits is kept for the next wait, so none is lost
// between looking at a source and going to sleep.
class Waker {
public:
    using Clock = std::chrono::steady_clock;

    explicit Waker(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
        // The timer goes with its owner, on the runtime's side; later wakes find it gone.
        std::lock_guard guard(state_->lock);
        state_->timer.reset();
    }

    // Safe from any thread, also after the waker is gone.
    std::function<void()> handle() const {
        return [state = state_] { state->wake(); };
    }
    void wake() const { state_->wake(); }

    // Returns once woken (now or since the last wait), or at the deadline.
    boost::asio::awaitable<void> wait(std::optional<Clock::time_point> deadline = std::nullopt) {
        namespace asio = boost::asio;
        boost::system::error_code ignored;  // a cancelled wait is a wake like the others
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        // A named initiation: g++ 12 destroys a lambda's captures twice when the lambda is a
        // temporary inside a co_await expression.
        auto arm = [state = state_.get(), deadline](auto handler) {
            std::lock_guard guard(state->lock);
            // The timer is armed under the lock that wake() takes, so a wake either finds
            // this wait and cancels it, or came first and makes it return at once.
            if (state->woken) {
                state->woken = false;
                state->timer->expires_at(Clock::now());
            } else {
                state->timer->expires_at(deadline.value_or(Clock::time_point::max()));
            }
            state->timer->async_wait(std::move(handler));
        };
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm, token);
    }

private:
    struct State {
        explicit State(boost::asio::any_io_executor executor) : timer(std::in_place, std::move(executor)) {}
        void wake() {
            std::lock_guard guard(lock);
            if (!timer) return;
            if (timer->cancel() == 0) woken = true;
        }
        std::mutex lock;
        std::optional<boost::asio::steady_timer> timer;
        bool woken = false;
    };
    std::shared_ptr<State> state_;
};

// The next item, waiting on the runtime without holding a thread; nothing once the queue is
// closed and empty. One waiter per receiver at a time.
template <typename T>
boost::asio::awaitable<std::optional<T>> receive(Receiver<T>& receiver) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Waker waker(executor);
    receiver.watch(waker.handle());
    std::optional<T> item;
    for (;;) {
        item = receiver.try_receive();
        if (item || receiver.done()) break;
        co_await waker.wait();
    }
    receiver.watch({});
    co_return item;
}

}  // namespace tarvex::queue
