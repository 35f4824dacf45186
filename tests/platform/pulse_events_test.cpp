/*
 * Exercises Events, a loop that serves a pa_mainloop_api through api() and runs one pass per
 * iterate(timeout). As these tests expect, iterate returns how many callbacks ran: 0 waits not at
 * all, a positive timeout bounds the wait, and -1 waits until woken through wake_fd. I/O events
 * fire only while their descriptor is ready and the flags ask for it. Timers fire once when due,
 * on the monotonic or the wall clock, and enabled deferred events run on every pass. Destroy
 * callbacks run once: after the pass in which an event is freed, or when Events itself goes away.
 */
#include "linux/pulse_events.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::platform::linux::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe whose read end the loop watches; what each callback saw is written down in order.
struct Fixture {
    Events events;
    int fds[2] = {-1, -1};
    std::vector<std::string> seen;

    // A failed pipe leaves both ends at -1.
    Fixture() { EXPECT_EQ(pipe(fds), 0); }
    ~Fixture() {
        close(fds[0]);
        close(fds[1]);
    }
    pa_mainloop_api* api() { return events.api(); }
    // One byte makes the read end readable; take consumes it so the descriptor is no longer ready.
    void put() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    void take() {
        char c;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
    }
};

// Converts a monotonic time ahead of now into a timeval. For example, 5'123'456 µs on the clock
// gives tv_sec 5 and tv_usec 123'456.
timeval monotonic_in(std::chrono::milliseconds ahead) {
    const auto t = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch() + ahead).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t / 1'000'000);
    // Bit 30 of tv_usec is the monotonic mark; the wall-clock test below builds a time without it.
    tv.tv_usec = static_cast<suseconds_t>(t % 1'000'000) | (suseconds_t(1) << 30);
    return tv;
}

TEST(PulseEvents, ADescriptorFiresWhileReadyAndAskedForAndItsDestroyRunsOnceAfterThePass) {
    Fixture f;
    auto* io = f.api()->io_new(
        f.api(), f.fds[0], PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t flags, void* user) {
            auto& fx = *static_cast<Fixture*>(user);
            fx.seen.push_back(flags & PA_IO_EVENT_INPUT ? "readable" : "other");
            // Consumed inside the callback, so the next pass does not find the descriptor still
            // ready.
            fx.take();
            // The destroy callback does not run during this callback; seen shows it last, after
            // the second "readable".
            if (fx.seen.size() == 2) a->io_free(e);  // freed inside its own callback
        },
        &f);
    f.api()->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* user) {
        static_cast<Fixture*>(user)->seen.push_back("destroyed");
    });

    EXPECT_EQ(f.events.iterate(0), 0);  // nothing to read yet
    f.put();
    EXPECT_EQ(f.events.iterate(0), 1);
    // The event stays alive but is no longer watched; the byte written next stays unread, so
    // re-enabling fires without another put.
    f.api()->io_enable(io, PA_IO_EVENT_NULL);
    f.put();
    EXPECT_EQ(f.events.iterate(0), 0);  // ready, but not asked for
    f.api()->io_enable(io, PA_IO_EVENT_INPUT);
    EXPECT_EQ(f.events.iterate(0), 1);
    f.put();
    EXPECT_EQ(f.events.iterate(0), 0);  // freed: never again
    EXPECT_EQ(f.seen, (std::vector<std::string>{"readable", "readable", "destroyed"}));
}

TEST(PulseEvents, TimersFireOnceWhenDueOnEitherClockAndAWaitEndsForThem) {
    Fixture f;
    const auto fired = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        static_cast<Fixture*>(user)->seen.push_back("fired");
    };
    // A time already past fires on the first pass.
    const timeval past = monotonic_in(-10ms);
    auto* late = f.api()->time_new(f.api(), &past, fired, &f);
    EXPECT_EQ(f.events.iterate(0), 1);
    EXPECT_EQ(f.events.iterate(0), 0);  // once, until restarted
    // A null time disarms the timer.
    f.api()->time_restart(late, nullptr);
    EXPECT_EQ(f.events.iterate(0), 0);

    // On the wall clock, as a time without the monotonic mark is: a long wait ends for it.
    timeval wall{};
    gettimeofday(&wall, nullptr);
    // Thirty milliseconds ahead, carrying into the seconds when the microseconds overflow.
    wall.tv_usec += 30'000;
    if (wall.tv_usec >= 1'000'000) {
        wall.tv_sec += 1;
        wall.tv_usec -= 1'000'000;
    }
    f.api()->time_restart(late, &wall);
    const auto start = Clock::now();
    EXPECT_EQ(f.events.iterate(60'000), 1);
    EXPECT_LT(Clock::now() - start, 30s);  // not the whole wait
    EXPECT_EQ(f.seen.size(), 2u);
    f.api()->time_free(late);
}

TEST(PulseEvents, DeferredEventsRunEveryPassWithoutWaitingAndAWakeEndsAWait) {
    Fixture f;
    auto* defer = f.api()->defer_new(
        f.api(), [](pa_mainloop_api*, pa_defer_event*, void* user) { static_cast<Fixture*>(user)->seen.push_back("deferred"); },
        &f);
    const auto start = Clock::now();
    // An enabled deferred event makes each pass run it without waiting, so two 60 s passes return
    // at once.
    EXPECT_EQ(f.events.iterate(60'000), 1);
    EXPECT_EQ(f.events.iterate(60'000), 1);
    f.api()->defer_enable(defer, 0);
    EXPECT_EQ(f.events.iterate(0), 0);
    EXPECT_LT(Clock::now() - start, 30s);

    // After 20 ms the waker writes an 8-byte count of 1 to wake_fd, while iterate(-1) blocks.
    std::thread waker([fd = f.events.wake_fd()] {
        std::this_thread::sleep_for(20ms);
        const std::uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    EXPECT_EQ(f.events.iterate(-1), 0);  // woken, nothing to run
    waker.join();
    // Only the two deferred runs were recorded.
    EXPECT_EQ(f.seen.size(), 2u);
}

TEST(PulseEvents, WhatIsLeftIsDestroyedOnceWithTheLoop) {
    std::vector<std::string> seen;
    {
        Events events;
        auto* api = events.api();
        auto* d = api->defer_new(api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, &seen);
        api->defer_set_destroy(d, [](pa_mainloop_api*, pa_defer_event*, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back("defer");
        });
        // A null time gives a timer that never fires, though it is still destroyed with the loop.
        auto* t = api->time_new(api, nullptr, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, &seen);
        api->time_set_destroy(t, [](pa_mainloop_api*, pa_time_event*, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back("timer");
        });
        auto* gone = api->defer_new(api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, &seen);
        api->defer_set_destroy(gone, [](pa_mainloop_api*, pa_defer_event*, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back("freed");
        });
        api->defer_free(gone);
        // The freed event's destroy had run by the end of this pass.
        EXPECT_EQ(events.iterate(0), 1);  // the live defer ran; the freed one did not, and went
        EXPECT_EQ(seen, (std::vector<std::string>{"freed"}));
    }
    // Sorted, because the test does not fix the order in which the loop destroys what is left.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"defer", "freed", "timer"}));
}

}  // namespace
}  // namespace tarvex::platform::linux::pulse
