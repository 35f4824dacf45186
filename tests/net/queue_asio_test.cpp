// Waiting for a queue on the connection's runtime.
#include "queue_asio.hpp"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace tarvex::queue {
namespace {

using namespace std::chrono_literals;

TEST(QueueOnTheRuntime, AwaitingOnTheRuntimeWakesForEveryItemAndTheClose) {
    boost::asio::io_context runtime;
    auto [tx, rx] = bounded<int>(4);
    std::promise<std::vector<int>> got;
    // The strand keeps the coroutine's steps from running on both runtime threads at once, though
    // either thread may resume it.
    boost::asio::co_spawn(
        boost::asio::make_strand(runtime),
        [](Receiver<int>& rx, std::promise<std::vector<int>>& got) -> boost::asio::awaitable<void> {
            std::vector<int> items;
            while (auto item = co_await receive(rx)) items.push_back(*item);
            got.set_value(std::move(items));
        }(rx, got),
        boost::asio::detached);
    // Both threads run the same context, so a wakeup may arrive on either of them. `run` returns
    // once the coroutine has finished and no work is left.
    std::thread a([&] { runtime.run(); });
    std::thread b([&] { runtime.run(); });

    // The receiver drains while the sender waits for room: 100 items through a queue of 4.
    std::thread sender([tx = std::move(tx)] {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
    });
    sender.join();
    auto future = got.get_future();
    // The limit turns a missed wakeup into a failure instead of a hang at `get`.
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    // The expected values are 0 to 99 in sending order, so the check catches loss, duplication and
    // reordering.
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(future.get(), expected);
    a.join();
    b.join();
}

}  // namespace
}  // namespace tarvex::queue
