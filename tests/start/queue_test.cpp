#include "queue.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "move_function.hpp"

namespace tarvex::queue {
namespace {

using namespace std::chrono_literals;

TEST(Queue, KeepsOrderAcrossSendersAndLosesNothingOnClose) {
    auto [tx, rx] = unbounded<int>();
    constexpr int per_sender = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
        senders.emplace_back([s, tx = tx] {
            for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.send(s * per_sender + i));
        });
    }
    { auto gone = std::move(tx); }  // only the threads' copies are left
    for (auto& t : senders) t.join();  // every copy gone: the queue is closed, still full

    std::vector<int> last(3, -1);
    int count = 0;
    while (auto item = rx.receive()) {
        const int s = *item / per_sender;
        EXPECT_GT(*item, last[s]);  // each sender's items in its order
        last[s] = *item;
        ++count;
    }
    EXPECT_EQ(count, 3 * per_sender);
    EXPECT_TRUE(rx.done());
    EXPECT_FALSE(rx.receive());
}

TEST(Queue, BoundedDropsWhenFullOrWaitsForRoom) {
    auto [tx, rx] = bounded<std::string>(2);
    EXPECT_EQ(tx.try_send("a"), Sent::Ok);
    EXPECT_EQ(tx.try_send("b"), Sent::Ok);
    EXPECT_EQ(tx.try_send("dropped"), Sent::Full);
    EXPECT_EQ(tx.size(), 2u);

    // A waiting send gets in once there is room, after what was there before.
    auto marker = std::async(std::launch::async, [tx = tx] { return tx.send("end"); });
    EXPECT_EQ(rx.receive(), "a");
    EXPECT_EQ(rx.receive(), "b");
    EXPECT_EQ(rx.receive(), "end");
    EXPECT_TRUE(marker.get());
}

TEST(Queue, SendOverNeverWaitsAndDropsTheOldestOfAFullQueue) {
    auto [tx, rx] = bounded<std::string>(2);
    EXPECT_TRUE(tx.send_over("a"));
    EXPECT_TRUE(tx.send_over("b"));
    EXPECT_TRUE(tx.send_over("end"));
    EXPECT_EQ(tx.size(), 2u);
    EXPECT_EQ(rx.receive(), "b");
    EXPECT_EQ(rx.receive(), "end");
    tx.close();
    EXPECT_FALSE(tx.send_over("late"));
}

TEST(Queue, AGoneReceiverReleasesWaitingSenders) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> started{false};
    auto blocked = std::async(std::launch::async, [&, tx = tx] {
        started = true;
        return tx.send(2);
    });
    while (!started) std::this_thread::yield();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(tx.try_send(3), Sent::Closed);
    EXPECT_FALSE(tx.send(4));
}

TEST(Queue, ClosingKeepsWhatIsInside) {
    {
        auto [tx, rx] = unbounded<int>();
        ASSERT_TRUE(tx.send(1));
        rx.close();
        EXPECT_FALSE(tx.send(2));
        EXPECT_EQ(rx.try_receive(), 1);
        EXPECT_FALSE(rx.try_receive());
        EXPECT_TRUE(rx.done());
    }
    {
        auto [tx, rx] = unbounded<int>();
        ASSERT_TRUE(tx.send(1));
        tx.close();
        EXPECT_TRUE(tx.closed());
        EXPECT_FALSE(rx.done());
        EXPECT_EQ(rx.receive_for(10s), 1);
        EXPECT_FALSE(rx.receive_for(10s));  // closed: does not wait
        EXPECT_TRUE(rx.done());
    }
}

// A thread that sends a burst inside a batch wakes each receiver once, after the burst; a send
// that must wait for room wakes the receiver first, or a receiver woken only by its watcher
// would never make that room.
TEST(QueueBatch, WakesEachReceiverOnceAfterTheBurstAndNeverStrandsAFullQueue) {
    auto [a_tx, a_rx] = unbounded<int>();
    auto [b_tx, b_rx] = unbounded<int>();
    std::vector<std::string> calls;
    a_rx.watch([&] { calls.push_back("a" + std::to_string(a_rx.size())); });
    b_rx.watch([&] { calls.push_back("b" + std::to_string(b_rx.size())); });
    {
        Batch batch;
        for (int i = 0; i < 3; ++i) a_tx.send(i);
        {
            Batch inner;  // adds to the outer one
            b_tx.send(7);
        }
        EXPECT_TRUE(calls.empty());
        (void)a_tx.try_send(3);
        (void)b_tx.send_over(8);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"a4", "b2"}));
    calls.clear();
    a_tx.send(9);  // outside a batch: at once
    EXPECT_EQ(calls, (std::vector<std::string>{"a5"}));

    auto [tx, rx] = bounded<int>(1);
    std::promise<void> woken;
    std::atomic<bool> once{false};
    rx.watch([&] {
        if (!once.exchange(true)) woken.set_value();
    });
    std::thread receiver([&, rx = std::move(rx)]() mutable {
        woken.get_future().wait();  // sleeps until a watcher call, as the runtime does
        while (auto item = rx.receive()) {
        }
    });
    {
        Batch batch;
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(tx.send(2));  // full: hands over what is held before it waits
    }
    { auto gone = std::move(tx); }
    receiver.join();
}

TEST(MoveFunctionValue, HoldsMoveOnlyCallables) {
    auto owned = std::make_unique<int>(0);
    int* seen = owned.get();
    MoveFunction<int(int)> add = [owned = std::move(owned)](int n) { return *owned += n; };
    MoveFunction<int(int)> moved = std::move(add);
    EXPECT_FALSE(static_cast<bool>(add));
    ASSERT_TRUE(static_cast<bool>(moved));
    EXPECT_EQ(moved(2), 2);
    EXPECT_EQ(moved(3), 5);
    EXPECT_EQ(*seen, 5);
}

}  // namespace
}  // namespace tarvex::queue
