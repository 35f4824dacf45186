// The queue of addresses to open: short, without repeats, paced, and quiet about a burst.
#include "open_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

// One step: an offer (with its expected answer) or a look at the next launch.
struct Step {
    OpenQueue::Millis at;
    std::string offer;  // empty: a call of next()
    bool queued = false;
    bool warn = false;
    std::string launched = {};           // for next(): the address launched, if any
    OpenQueue::Millis again = 0;         // for next(): when to look again, if nothing launched
};

void play(const std::vector<Step>& steps) {
    OpenQueue q;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (!s.offer.empty()) {
            const auto offered = q.offer(s.offer, s.at);
            EXPECT_EQ(offered.queued, s.queued);
            EXPECT_EQ(offered.warn, s.warn);
        } else {
            const auto next = q.next(s.at);
            EXPECT_EQ(next.address.value_or(""), s.launched);
            EXPECT_EQ(next.at.value_or(0), s.again);
        }
    }
}

TEST(OpenQueue, LaunchesAtMostOnceASecond) {
    play({
        {1000, "https://a.example", true},
        {1000, "https://b.example", true},
        {1000, "", false, false, "https://a.example"},
        {1500, "", false, false, "", 2000},
        {1999, "", false, false, "", 2000},
        {2000, "", false, false, "https://b.example"},
        {2000, "", false, false, "", 0},
    });
}

TEST(OpenQueue, RepeatsWithinASecondAndAFullQueueAreDroppedWithOneWarningPerBurst) {
    play({
        {1000, "https://a.example", true},
        // A repeat, while it waits or after it was launched, within a second.
        {1000, "https://a.example", false, true},
        {1000, "", false, false, "https://a.example"},
        {1999, "https://a.example", false, false},
        // A second later it is a new request.
        {2000, "https://a.example", true},
        {2000, "https://b.example", true},
        {2000, "https://c.example", true},
        {2000, "https://d.example", true},
        // Full: dropped, and the burst goes on without another warning.
        {2000, "https://e.example", false, false},
        {2500, "https://f.example", false, false},
        // A quiet second ends the burst.
        {3500, "https://g.example", false, true},
    });
}

TEST(OpenQueue, AFloodKeepsFewWaitingAndFewRemembered) {
    OpenQueue q;
    std::size_t launched = 0;
    for (OpenQueue::Millis t = 0; t < 150'000; t += 100) {
        q.offer("https://x.example/" + std::to_string(t % 700), t);
        EXPECT_LE(q.waiting(), OpenQueue::capacity);
        if (q.next(t).address) ++launched;
    }
    EXPECT_EQ(launched, 150u);  // one a second for 150 seconds
}

}  // namespace
}  // namespace tarvex
