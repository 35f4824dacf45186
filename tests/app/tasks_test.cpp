// The runtime's tasks and jobs, the periodic tasks' schedule and what they send.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_platform.hpp"
#include "tasks.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A generous bound on each wait, so that a slow machine does not fail a test; only a job that
// never finishes reaches it.
constexpr auto patience = 60s;

// In the table, Delay puts the next tick a period after the deadline when the tick is on time (due
// 3000, fired 3002: 6000), and a period after the firing when it is late (fired 7000: 7000 + 3000
// = 10000). Skip goes to the next whole period counted from t0 (fired 3500: 4000; fired 4000:
// 5000).
TEST(NextDeadline, OnTimeTicksKeepTheScheduleAndLateOnesFollowTheirRule) {
    const Clock::time_point t0{};
    const struct {
        app::Late rule;
        int due_ms, fired_ms, period_ms, next_ms;
    } cases[] = {
        {app::Late::Delay, 0, 0, 3000, 3000},     // the first tick, at once
        {app::Late::Delay, 3000, 3002, 3000, 6000},  // a hair late is on time
        {app::Late::Delay, 3000, 7000, 3000, 10000},  // a 4 s listing: the next comes a period after
        {app::Late::Skip, 1000, 1000, 1000, 2000},
        {app::Late::Skip, 1000, 3500, 1000, 4000},  // a stall: back on the whole seconds
        {app::Late::Skip, 1000, 4000, 1000, 5000},
    };
    for (const auto& c : cases) {
        // Every time is an offset from the zero time point t0, so the result compares as a plain
        // duration.
        const auto next = app::next_deadline(c.rule, t0 + std::chrono::milliseconds(c.due_ms),
                                             t0 + std::chrono::milliseconds(c.fired_ms),
                                             std::chrono::milliseconds(c.period_ms));
        // Due and fired time are printed so that a failing row can be found.
        EXPECT_EQ(next - t0, std::chrono::milliseconds(c.next_ms)) << c.due_ms << " " << c.fired_ms;
    }
}

// wait_at_most is true only for a job that finished without throwing within the limit; a job still
// held after 10 ms gives false, and the same job gives true once it is let go.
TEST_F(RuntimeTest, WaitAtMostTellsADoneJobFromAFailedOrALateOne) {
    EXPECT_TRUE(app::wait_at_most(patience, runtime->blocking([] {})));
    EXPECT_FALSE(app::wait_at_most(patience, runtime->blocking([] { throw std::runtime_error("no"); })));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The shared_future is captured by value, so the job waits on its own copy of the release
    // signal.
    app::Task held = runtime->blocking([released] { released.wait(); });
    EXPECT_FALSE(app::wait_at_most(10ms, held));
    release.set_value();
    EXPECT_TRUE(app::wait_at_most(patience, held));
}

TEST_F(RuntimeTest, TheBlockingPoolHasABoundAndQueuesWhatComesBeyondIt) {
    // Jobs that all hold until released: today's pool would start a thread for each.
    constexpr int jobs = 40;
    // The pool's bound comes from the runtime itself, so this test follows any change to it.
    constexpr int bound = static_cast<int>(app::Runtime::most_blocking_threads);
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0, most = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<app::Task> tasks;
    for (int i = 0; i < jobs; ++i)
        tasks.push_back(runtime->blocking([&, released] {
            {
                std::lock_guard guard(lock);
                // most keeps the highest number of jobs that were inside at once over the whole
                // run.
                most = std::max(most, ++inside);
                changed.notify_all();
            }
            released.wait();
            std::lock_guard guard(lock);
            --inside;
        }));
    {
        std::unique_lock guard(lock);
        // Waits until exactly the bound's worth of jobs hold a thread; fewer would mean the pool
        // never fills.
        ASSERT_TRUE(changed.wait_for(guard, patience, [&] { return inside == bound; }));
    }
    // Given time, no further job gets a thread while those hold theirs.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard guard(lock);
        // After the pause, a job beyond the bound would show here as a count above it.
        EXPECT_EQ(inside, bound);
    }
    release.set_value();
    // The queued ones run on the same threads, each in turn.
    for (app::Task& task : tasks) EXPECT_TRUE(app::wait_at_most(patience, task));
    // The peak never passed the bound, including while the queued jobs ran after the release.
    EXPECT_EQ(most, bound);
}

TEST_F(RuntimeTest, CallsAreSentAtEveryTickAlsoWhenEmptyOrUnchanged) {
    auto platform = std::make_shared<FakePlatform>();
    platform->set_calls({Call{"zoom", "zoom", std::string("Zoom Meeting"), 31}});
    auto [sender, receiver] = queue::unbounded<Event>();
    // The period is 20 ms, so the listings come quickly enough for the waits below to see several.
    app::Task task = app::detect(*runtime, platform, std::move(sender), 20ms);
    const Event zoom{Event::Calls{{DetectedCall{"zoom", "zoom", std::string("Zoom Meeting"), 31}}}};
    // Two ticks that see the same call both send it, so an unchanged list is not held back.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(receiver.receive_for(patience), std::optional<Event>(zoom));
    platform->set_calls({});
    // The first empty list may come after one more with the call, never anything else.
    std::optional<Event> next = receiver.receive_for(patience);
    // A tick that was already listing when the calls were cleared may still report the call once.
    if (next == std::optional<Event>(zoom)) next = receiver.receive_for(patience);
    EXPECT_EQ(next, std::optional<Event>(Event{Event::Calls{}}));
    // A second empty list follows, so an empty result is also sent at every tick.
    EXPECT_EQ(receiver.receive_for(patience), std::optional<Event>(Event{Event::Calls{}}));
    task.cancel();
    EXPECT_TRUE(task.wait_until(Clock::now() + patience));
}

TEST_F(RuntimeTest, AClosedEventQueueEndsThePeriodicTasks) {
    auto platform = std::make_shared<FakePlatform>();
    auto [sender, receiver] = queue::unbounded<Event>();
    std::vector<app::Task> tasks{app::detect(*runtime, platform, sender, 10ms), app::tick(*runtime, sender, 10ms),
                                 app::watch_mics(*runtime, sender, [] { return std::vector<std::string>{}; }, 10ms)};
    // Dropping the only sender and receiver closes the queue; each task must then end on its own,
    // with no cancel.
    sender = {};
    receiver = {};
    for (const app::Task& task : tasks) {
        EXPECT_TRUE(app::wait_at_most(patience, task));
    }
}

TEST_F(RuntimeTest, TicksKeepComing) {
    auto [sender, receiver] = queue::unbounded<Event>();
    app::Task task = app::tick(*runtime, std::move(sender), 10ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(receiver.receive_for(patience), std::optional<Event>(Event{Event::Tick{}}));
    task.cancel();
    EXPECT_TRUE(task.wait_until(Clock::now() + patience));
    // Once the cancelled task has ended, its outcome no longer reads Running.
    EXPECT_NE(task.outcome(), app::Outcome::Running);
}

// Microphone lists as the audio system gives them, one per listing; the last one repeats.
class Mics {
public:
    explicit Mics(std::vector<std::vector<std::string>> lists) : lists_(std::move(lists)) {}
    // Hands out the list for the current call count, clamped to the last one, so later listings
    // repeat it.
    std::vector<std::string> operator()() {
        std::lock_guard guard(lock_);
        std::vector<std::string> list = lists_[std::min(asked_, lists_.size() - 1)];
        ++asked_;
        changed_.notify_all();
        // The count is raised before the throw, so the second list, {"ignored"}, is never returned
        // and its listing simply fails.
        if (asked_ == 2) throw std::runtime_error("the audio system is gone");  // skipped silently
        return list;
    }
    void wait_for_listings(std::size_t n) {
        std::unique_lock guard(lock_);
        ASSERT_TRUE(changed_.wait_for(guard, patience, [&] { return asked_ >= n; }));
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> lists_;
    std::size_t asked_ = 0;
};

TEST_F(RuntimeTest, MicrophonesAreSentFirstAndThenOnlyWhenTheListChanges) {
    auto mics = std::make_shared<Mics>(std::vector<std::vector<std::string>>{
        {}, {"ignored"}, {}, {}, {"A", "B"}, {"A", "B"}, {"B", "A"}, {"B", "A"}});
    auto [sender, receiver] = queue::unbounded<Event>();
    app::Task task = app::watch_mics(*runtime, std::move(sender), [mics] { return (*mics)(); }, 5ms);
    // Ten listings reach past the last list, so its repeats are covered too.
    mics->wait_for_listings(10);
    task.cancel();
    ASSERT_TRUE(task.wait_until(Clock::now() + patience));
    std::vector<Event> got;
    while (auto e = receiver.try_receive()) got.push_back(std::move(*e));
    using M = Event::Microphones;
    EXPECT_THAT(got, ElementsAre(Event{M{{}}}, Event{M{{"A", "B"}}}, Event{M{{"B", "A"}}}));
    EXPECT_THAT(logged(), ::testing::Not(HasSubstr("audio system is gone")));
}

// A platform whose listing holds until the test lets it go, or fails.
class HeldPlatform final : public Platform {
public:
    explicit HeldPlatform(std::shared_future<void> gate, bool fail = false) : gate_(std::move(gate)), fail_(fail) {}
    std::vector<Call> calls() const override {
        // Every listing is counted, and only the first one fulfils started_, since a promise can
        // be set only once.
        if (listings_.fetch_add(1) == 0) started_.set_value();
        gate_.wait();
        if (fail_) throw std::runtime_error("the sound server went away");
        return {};
    }
    Permissions permissions() const override { return {}; }
    void request_permissions() const override {}
    Result<Capture> call_audio(const Call*, AudioCallback, StopCallback) const override { return Error("not here"); }
    Result<Capture> call_frames(const Call&, FrameCallback, StopCallback) const override { return Error("not here"); }
    Result<Capture> microphone(AudioCallback, StopCallback) const override { return Error("not here"); }
    std::vector<std::string> microphones() const override { return {}; }

    int listings() const { return listings_.load(); }
    void wait_started() { started_.get_future().wait(); }

private:
    std::shared_future<void> gate_;
    bool fail_;
    // These are mutable because calls() is const in the Platform interface.
    mutable std::atomic<int> listings_ = 0;
    mutable std::promise<void> started_;
};

TEST_F(RuntimeTest, ListingsNeverOverlapAndCancellingDoesNotWaitForOne) {
    std::promise<void> release;
    auto platform = std::make_shared<HeldPlatform>(release.get_future().share());
    auto [sender, receiver] = queue::unbounded<Event>();
    app::Task task = app::detect(*runtime, platform, std::move(sender), 1ms);
    platform->wait_started();
    // With a 1 ms period the task stays busy, yet the count stays at 1: no second listing starts
    // while the first is held.
    EXPECT_FALSE(task.wait_until(Clock::now() + 50ms));
    EXPECT_EQ(platform->listings(), 1);
    // Cancelling comes before the held listing is let go.
    task.cancel();
    release.set_value();
    EXPECT_TRUE(task.wait_until(Clock::now() + patience));
}

TEST_F(RuntimeTest, AFailedListingIsToldAndTheNextTickTriesAgain) {
    std::promise<void> release;
    // The gate opens before the platform is made, so every listing fails at once.
    release.set_value();
    auto platform = std::make_shared<HeldPlatform>(release.get_future().share(), true);
    auto [sender, receiver] = queue::unbounded<Event>();
    app::Task task = app::detect(*runtime, platform, std::move(sender), 1ms);
    while (platform->listings() < 3) std::this_thread::yield();
    task.cancel();
    ASSERT_TRUE(task.wait_until(Clock::now() + patience));
    // A failed listing sends nothing on the queue; it only shows in the log.
    EXPECT_FALSE(receiver.try_receive().has_value());
    EXPECT_THAT(logged(), HasSubstr("WARN tarvex_desktop::app: looking for calls failed: "));
    EXPECT_THAT(logged(), HasSubstr("the sound server went away"));
}

}  // namespace
}  // namespace tarvex::testing
