/*
 * Checks the platform's plain values, with no server: the tab-separated line written for a call,
 * the round trip between Call and DetectedCall, the size rule Frame enforces on its pixels, how
 * lent pixels are handed back, and how a Capture handle stops its running capture only once. Each
 * test builds its values directly and compares the results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform.hpp"

namespace {

using namespace tarvex;

TEST(CallLine, FiveFieldsOnOneLineWhateverTheTitleHolds) {
    // The second field is the kind's display name, and the pid gets a "pid " prefix.
    EXPECT_EQ(platform::call_line(Call{"zoom", "zoom", "Zoom Meeting", 42}), "zoom\tZoom\tpid 42\tzoom\tZoom Meeting");
    // A call with no title still gives five fields, the last one empty.
    EXPECT_EQ(platform::call_line(Call{"browser", "firefox-esr", std::nullopt, 7}), "browser\tBrowser\tpid 7\tfirefox-esr\t");
    const std::string line =
        platform::call_line(Call{"meet", "chro\tme\n", "a\tb\nc\rd\x1b[2J\x07\xC2\x9B" "e\xFF", 9});
    EXPECT_EQ(line, "meet\tGoogle Meet\tpid 9\tchro\\u0009me\\u000a\ta\\u0009b\\u000ac\\u000dd\\u001b[2J\\u0007\\u009be\xEF\xBF\xBD");
}

TEST(CallValue, TurnsIntoADetectedCallAndBackUnchanged) {
    const Call call{"meet", "chrome", "Meet \xE2\x80\x93 abc-defg-hij", 4242};
    const DetectedCall detected = call.detected();
    EXPECT_EQ(detected, (DetectedCall{"meet", "chrome", "Meet \xE2\x80\x93 abc-defg-hij", 4242}));
    EXPECT_EQ(Call::of(detected), call);
    const Call untitled{"zoom", "zoom", std::nullopt, 7};
    EXPECT_EQ(Call::of(untitled.detected()), untitled);
}

TEST(FrameValue, HoldsExactlyFourBytesAPixel) {
    // A 3×2 frame needs 3 × 2 × 4 = 24 bytes; 23 and 25 are both refused.
    const auto frame = Frame::of(3, 2, std::vector<std::uint8_t>(24, 7));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->debug(), "Frame(3x2)");
    EXPECT_EQ(frame->pixels().size(), 24u);
    EXPECT_FALSE(Frame::of(3, 2, std::vector<std::uint8_t>(23)).has_value());
    EXPECT_FALSE(Frame::of(3, 2, std::vector<std::uint8_t>(25)).has_value());
    // The size is computed in 64 bits: this would be 0 bytes after a 32-bit wrap.
    EXPECT_FALSE(Frame::of(65536, 16384, {}).has_value());
    // Nor does it wrap in 64 bits: 2^31 × 2^31 × 4 is 2^64.
    EXPECT_FALSE(Frame::of(1u << 31, 1u << 31, {}).has_value());
    // A frame with no width needs no bytes and is still valid.
    const auto empty = Frame::of(0, 5, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->debug(), "Frame(0x5)");
}

// Pixels lent by another owner go back to it once, when the last frame that shows them is gone;
// copies share them. A frame that cannot be made hands them back at once.
TEST(FrameValue, LentPixelsGoBackOnceTheLastFrameIsGone) {
    std::vector<std::uint8_t> memory(16, 9);
    int back = 0;
    const auto lend = [&] {
        return std::shared_ptr<const std::uint8_t>(memory.data(), [&](const std::uint8_t*) { ++back; });
    };
    {
        // The 2×2 frame takes exactly the 16 lent bytes.
        auto frame = Frame::of(2, 2, lend(), 16);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->pixels().data(), memory.data());
        EXPECT_EQ(frame->pixels().size(), 16u);
        const Frame copy = *frame;
        frame.reset();
        EXPECT_EQ(back, 0);
        EXPECT_EQ(copy.pixels()[5], 9);
    }
    EXPECT_EQ(back, 1);
    // Twelve bytes are too few for 2×2, so the frame is refused and the deleter runs at once.
    EXPECT_FALSE(Frame::of(2, 2, lend(), 12));
    EXPECT_EQ(back, 2);
    // A null buffer is refused unless the frame needs zero bytes.
    EXPECT_FALSE(Frame::of(2, 2, nullptr, 16));
    EXPECT_TRUE(Frame::of(0, 3, nullptr, 0));
}

// Records each stop() call in a counter the test owns.
struct Counting final : Capture::Running {
    explicit Counting(int& stops) : stops(stops) {}
    void stop() override { ++stops; }
    int& stops;
};

TEST(CaptureHandle, StopsOnceWhetherStoppedDroppedOrReplaced) {
    int a = 0, b = 0;
    {
        Capture capture(std::make_unique<Counting>(a));
        Capture moved = std::move(capture);
        std::move(moved).stop();
        EXPECT_EQ(a, 1);
        // A handle that has already stopped, or has been moved from, does nothing when stopped
        // again.
        std::move(moved).stop();
        std::move(capture).stop();
    }
    EXPECT_EQ(a, 1);
    {
        Capture first(std::make_unique<Counting>(a));
        Capture second(std::make_unique<Counting>(b));
        first = std::move(second);  // the capture held before is stopped, not leaked
        EXPECT_EQ(a, 2);
        EXPECT_EQ(b, 0);
    }
    // Dropping `first`, which now holds the second capture, stops it.
    EXPECT_EQ(b, 1);
}

}  // namespace
