// The call's window: picking it and packing its pixels on their own, then the capture against
// the test run's X server with a stand-in call app's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "helper_process.hpp"
#include "support.hpp"
#include "linux/linux.hpp"
#include "linux/pixels.hpp"

namespace tarvex::platform::linux {
namespace {

TEST(PackRows, RowsArePackedFromTheirStride) {
    // 1280 × 720 with 5376 bytes a row: row i starts at 5120 × i out and 5376 × i in.
    const std::uint32_t width = 1280, height = 720;
    const std::size_t stride = 5376;
    std::vector<std::uint8_t> data(stride * height);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / stride);
    const auto out = pack_rows(data, stride, width, height);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3686400u);
    for (std::size_t row : {std::size_t{0}, std::size_t{1}, std::size_t{359}, std::size_t{719}}) {
        EXPECT_TRUE(std::equal(out->begin() + static_cast<std::ptrdiff_t>(5120 * row),
                               out->begin() + static_cast<std::ptrdiff_t>(5120 * (row + 1)),
                               data.begin() + static_cast<std::ptrdiff_t>(stride * row)))
            << "row " << row;
    }
}

TEST(PackRows, WhatDoesNotFitGivesNothing) {
    const std::vector<std::uint8_t> data(4 * 10 * 3);
    struct Case {
        const char* name;
        std::size_t stride;
        std::uint32_t width, height;
        bool packs;
    } cases[] = {
        {"exact", 40, 10, 3, true},
        {"the last row needs only its own length", 44, 10, 2, true},
        {"a stride below the row", 36, 10, 3, false},
        {"rows past the end", 44, 10, 3, false},
        {"no width", 40, 0, 3, false},
        {"no height", 40, 10, 0, false},
        {"an overflowing size", SIZE_MAX, 10, 3, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pack_rows(data, c.stride, c.width, c.height).has_value(), c.packs) << c.name;
}

TEST(ToBgra, AlphaIsOpaqueAndTheServersOrderIsRead) {
    std::vector<std::uint8_t> lsb{1, 2, 3, 0, 4, 5, 6, 77};
    to_bgra(lsb, false);
    EXPECT_EQ(lsb, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    std::vector<std::uint8_t> msb{0, 3, 2, 1};  // unused, red, green, blue
    to_bgra(msb, true);
    EXPECT_EQ(msb, (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

Window window(std::uint32_t id, std::optional<std::string> title, double width, double height, std::uint32_t pid) {
    return Window{id, std::move(title), 0, width, height, pid, true};
}

TEST(CallWindow, TheTitledWindowElseTheLargest) {
    const std::vector<Window> windows{
        window(1, "Chat", 400, 300, 10),  window(2, "Meeting", 800, 600, 10), window(3, "Meeting", 900, 700, 20),
        window(4, "Call", 500, 400, 10),  window(5, "Tiny", 50, 50, 10),
    };
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::optional<std::string> title;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"the title", 10, "Call", 3},
        {"no title: the largest", 10, std::nullopt, 1},
        {"a title no window has: the largest", 10, "Lobby", 1},
        {"a title only too small a window has: the largest", 10, "Tiny", 1},
        {"another process's window is never taken", 20, "Chat", 2},
        {"a process without windows", 30, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(call_window(windows, c.pid, c.title), c.expected) << c.name;
}

// ---- against the test run's X server ----

struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Frame> frames;

    FrameCallback sink() {
        return [this](Frame f) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
            arrived.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
};

class CallFrames : public testing::Logged {
protected:
    void SetUp() override {
        Logged::SetUp();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY is not set)";
    }
    Linux platform;
};

TEST_F(CallFrames, TheCallsWindowArrivesAtItsSizeInItsColours) {
    testing::HelperProcess app("fake_call_app", {"--no-record", "--colour", "1f9d55", "--window", "Lobby", "400", "300",
                                                 "--colour", "3366cc", "--window", "The call", "320", "240"});
    ASSERT_TRUE(app.ok());
    Frames got;
    // The call's title picks its window over the app's larger one.
    const Call call{"zoom", "fake_call_app", std::string("The call"), app.pid()};
    auto capture = platform.call_frames(call, got.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(got.wait_for(2));  // the first at once, the next a second later
    EXPECT_TRUE(testing::thread_names().contains("tarvex-window"));
    std::move(*capture).stop();
    std::lock_guard lock(got.mutex);
    for (const Frame& f : got.frames) {
        EXPECT_EQ(f.width(), 320u);
        EXPECT_EQ(f.height(), 240u);
        ASSERT_EQ(f.pixels().size(), 320u * 240 * 4);
        // Blue, green, red, opaque: every pixel the call window's own colour.
        std::size_t other = 0;
        for (std::size_t i = 0; i < f.pixels().size(); i += 4)
            other += f.pixels()[i] != 0xcc || f.pixels()[i + 1] != 0x66 || f.pixels()[i + 2] != 0x33 ||
                     f.pixels()[i + 3] != 0xff;
        EXPECT_EQ(other, 0u);
    }
}

TEST_F(CallFrames, AnAppWithoutAWindowIsNamedInTheError) {
    testing::HelperProcess app("fake_call_app", {"--no-record"});
    ASSERT_TRUE(app.ok());
    const Call call{"zoom", "fake_call_app", std::nullopt, app.pid()};
    auto capture = platform.call_frames(call, [](Frame) {}, {});
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().text(), "Zoom has no window on screen to capture");
}

TEST_F(CallFrames, AWindowThatIsClosedEndsItsCaptureWithAWarning) {
    testing::HelperProcess app("fake_call_app", {"--no-record", "--window", "The call", "160", "120"});
    ASSERT_TRUE(app.ok());
    Frames got;
    const Call call{"zoom", "fake_call_app", std::nullopt, app.pid()};
    auto capture = platform.call_frames(call, got.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(got.wait_for(1));
    app.end();  // its windows go with it
    // The next read, at most a second later, finds the window gone.
    const std::string warning =
        " WARN tarvex_desktop::platform::linux::x11: the window capture stopped: the X server refused the request (3)\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logged().find(warning) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(logged().find(warning), std::string::npos);
    std::move(*capture).stop();  // still there until its owner stops it
    EXPECT_NE(logged().find(" INFO tarvex_desktop::platform::linux::x11: stopped capturing the call's window\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvex::platform::linux
