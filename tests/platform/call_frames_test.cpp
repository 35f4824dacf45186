// The call's window: picking it and packing its pixels on their own, then the capture against
// the test run's X server with a stand-in call app's window.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "heap_peak.hpp"
#include "helper_process.hpp"
#include "private_x.hpp"
#include "support.hpp"
#include "linux/linux.hpp"
#include "linux/x11.hpp"
#include "linux/pixels.hpp"
#include "linux/streams.hpp"
#include "screen.hpp"

namespace tarvex::platform::linux {
namespace {

constexpr PixelFormat bgrx{PixelKind::Rgb888, false};

TEST(PictureOf, RowsArePackedFromTheirStride) {
    // 1280 × 720 with 5376 bytes a row: row i starts at 5120 × i out and 5376 × i in.
    const std::uint32_t width = 1280, height = 720;
    const std::size_t stride = 5376;
    std::vector<std::uint8_t> data(stride * height);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / stride);
    const std::vector<std::uint8_t> source = data;
    const auto frame = picture_of(data, stride, width, height, bgrx);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->pixels.size(), 3686400u);
    const auto& out = frame->pixels;
    for (std::size_t row : {std::size_t{0}, std::size_t{1}, std::size_t{359}, std::size_t{719}}) {
        for (std::size_t i = 0; i < 5120; ++i) {
            const std::uint8_t expected = i % 4 == 3 ? 255 : source[stride * row + i];
            ASSERT_EQ(out[5120 * row + i], expected) << "row " << row << ", byte " << i;
        }
    }
}

// Noise, the same for the same seed.
std::vector<std::uint8_t> noise(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The server's picture as the capture reads it: a band of rows at a time, each in memory of
// its own that is freed at the next band, so a row read outside its band (or after it) is caught
// by the address checks. It keeps the bands asked for, and can fail from one on.
struct Server final : RowReader {
    std::vector<std::uint8_t> truth;
    std::size_t stride;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;  // first row, rows
    std::size_t fails_from = SIZE_MAX;                           // the first band not read
    std::unique_ptr<std::uint8_t[]> band;

    Server(std::vector<std::uint8_t> picture, std::size_t row_stride) : truth(std::move(picture)), stride(row_stride) {}
    const std::uint8_t* rows(std::uint64_t first, std::uint64_t count) override {
        asked.emplace_back(first, count);
        band.reset();
        if (asked.size() > fails_from) return nullptr;
        band = std::make_unique<std::uint8_t[]>(count * stride);
        std::copy_n(truth.begin() + static_cast<std::ptrdiff_t>(first * stride), count * stride, band.get());
        return band.get();
    }
    // Bands in rising order that cover the rows once, none larger than a band.
    bool tiled(std::uint64_t height) const {
        std::uint64_t next = 0;
        for (const auto& [first, count] : asked) {
            if (first != next || count == 0 || count > band_rows) return false;
            next = first + count;
        }
        return next == height;
    }
};

const PixelFormat formats[] = {
    {PixelKind::Rgb888, false}, {PixelKind::Rgb888, true},    {PixelKind::Rgb565, false},
    {PixelKind::Rgb565, true},  {PixelKind::Rgb101010, false}, {PixelKind::Rgb101010, true},
};

std::string name(PixelFormat f) {
    const char* kinds[] = {"8-8-8", "5-6-5", "10-10-10"};
    return std::string(kinds[static_cast<int>(f.kind)]) + (f.msb_first ? " msb" : " lsb");
}

// Read band by band as the conversion goes, sized down or not, in every kind of pixels: the
// picture is the one read from memory held whole, and the bands tile the rows in order.
TEST(PictureOf, IsReadInBandsThatTileTheRowsInOrder) {
    struct Case {
        std::uint32_t width, height;
        std::size_t pad;  // bytes after each row
    } cases[] = {{3, 1, 0}, {5, 64, 0}, {5, 65, 4}, {7, 130, 0}, {2, 200, 8}, {2400, 130, 0}, {1921, 200, 12}, {3840, 129, 0}};
    for (const PixelFormat format : formats)
        for (const auto& c : cases) {
            const std::string what = name(format) + ", " + std::to_string(c.width) + "×" + std::to_string(c.height);
            const std::size_t stride = std::size_t{c.width} * bytes_per_pixel(format.kind) + c.pad;
            Server server(noise(stride * c.height, c.width + c.height), stride);
            const auto whole = picture_of(server.truth, stride, c.width, c.height, format);
            const auto frame = picture_of(server, stride, c.width, c.height, format);
            ASSERT_TRUE(whole && frame) << what;
            EXPECT_EQ(frame->width, whole->width) << what;
            EXPECT_TRUE(frame->pixels == whole->pixels) << what;
            EXPECT_TRUE(server.tiled(c.height)) << what;
        }
}

// A band that cannot be read (the window went away, the server refused) gives no picture, and
// nothing more is asked for.
TEST(PictureOf, ABandThatCannotBeReadGivesNothing) {
    for (const auto& [width, height] : {std::pair{100u, 200u}, std::pair{3000u, 200u}})
        for (std::size_t fails_from : {0u, 1u, 2u}) {
            const std::size_t stride = std::size_t{width} * 4;
            Server server(noise(stride * height, 5), stride);
            server.fails_from = fails_from;
            EXPECT_FALSE(picture_of(server, stride, width, height, bgrx)) << width << ", band " << fails_from;
            EXPECT_EQ(server.asked.size(), fails_from + 1) << width << ", band " << fails_from;
        }
}

// A 4K window is read without its picture held whole: one band at a time, and the frame sized
// to a capture is all the read takes of the heap beside it. Read whole, the picture alone would
// be 33 MB.
TEST(PictureOf, A3840x2160ReadHoldsABandAndTheFrame) {
    const std::uint32_t width = 3840, height = 2160;
    const std::size_t frame = std::size_t{1920} * 1080 * 4;
    for (const PixelFormat format : {PixelFormat{PixelKind::Rgb888, false}, PixelFormat{PixelKind::Rgb565, false},
                                     PixelFormat{PixelKind::Rgb101010, false}}) {
        const std::size_t stride = std::size_t{width} * bytes_per_pixel(format.kind);
        Server server(noise(stride * height, 3), stride);
        std::optional<Picture> picture;
#if defined(__SANITIZE_ADDRESS__)
        const long long heap = testing::heap::peak([&] { picture = picture_of(server, stride, width, height, format); });
        EXPECT_LT(heap, static_cast<long long>(frame + band_rows * stride + (1 << 20))) << name(format);
#else
        picture = picture_of(server, stride, width, height, format);
#endif
        ASSERT_TRUE(picture) << name(format);
        EXPECT_EQ(picture->pixels.size(), frame) << name(format);
        EXPECT_TRUE(server.tiled(height)) << name(format);
    }
}

TEST(PictureOf, WhatDoesNotFitGivesNothing) {
    std::vector<std::uint8_t> data(4 * 10 * 3);
    struct Case {
        const char* name;
        std::size_t stride;
        std::uint32_t width, height;
        PixelKind kind;
        bool packs;
    } cases[] = {
        {"exact", 40, 10, 3, PixelKind::Rgb888, true},
        {"the last row needs only its own length", 44, 10, 2, PixelKind::Rgb888, true},
        {"a stride below the row", 36, 10, 3, PixelKind::Rgb888, false},
        {"rows past the end", 44, 10, 3, PixelKind::Rgb888, false},
        {"16-bit rows, half as long", 20, 10, 6, PixelKind::Rgb565, true},
        {"16-bit rows past the end", 20, 10, 7, PixelKind::Rgb565, false},
        {"a stride below a 16-bit row", 18, 10, 3, PixelKind::Rgb565, false},
        {"no width", 40, 0, 3, PixelKind::Rgb888, false},
        {"no height", 40, 10, 0, PixelKind::Rgb888, false},
        {"an overflowing size", SIZE_MAX, 10, 3, PixelKind::Rgb888, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picture_of(data, c.stride, c.width, c.height, {c.kind, false}).has_value(), c.packs) << c.name;
}

// Each kind of the server's pixels, in either byte order, becomes blue, green, red and an
// opaque alpha; the fewer bits of a colour stretched over the frame's 0 to 255.
TEST(PictureOf, EachKindOfPixelsBecomesTheFramesColours) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        PixelFormat format;
        Bytes server;
        Bytes bgra;
    } cases[] = {
        {"8-8-8: its unused byte says nothing", {PixelKind::Rgb888, false}, {1, 2, 3, 0, 4, 5, 6, 77}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"8-8-8, most significant byte first", {PixelKind::Rgb888, true}, {0, 3, 2, 1}, {1, 2, 3, 255}},
        {"5-6-5 black and white", {PixelKind::Rgb565, false}, {0, 0, 0xff, 0xff}, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"5-6-5 red, green, blue", {PixelKind::Rgb565, false}, {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00},
         {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255}},
        {"5-6-5 half grey", {PixelKind::Rgb565, false}, {0x10, 0x84}, {132, 130, 132, 255}},
        {"5-6-5 #3366cc", {PixelKind::Rgb565, false}, {0x39, 0x33}, {206, 101, 49, 255}},
        {"5-6-5, most significant byte first", {PixelKind::Rgb565, true}, {0x33, 0x39}, {206, 101, 49, 255}},
        {"10-10-10 black and white", {PixelKind::Rgb101010, false}, {0, 0, 0, 0, 0xff, 0xff, 0xff, 0x3f},
         {0, 0, 0, 255, 255, 255, 255, 255}},
        {"10-10-10 half grey", {PixelKind::Rgb101010, false}, {0x00, 0x02, 0x08, 0x20}, {128, 128, 128, 255}},
        {"10-10-10 orange", {PixelKind::Rgb101010, false}, {0x00, 0x00, 0xf8, 0x3f}, {0, 128, 255, 255}},
        {"10-10-10 rounds to nearest", {PixelKind::Rgb101010, false}, {0x02, 0, 0, 0, 0x03, 0, 0, 0}, {0, 0, 0, 255, 1, 0, 0, 255}},
        {"10-10-10 unused top bits", {PixelKind::Rgb101010, false}, {0, 0, 0, 0xc0}, {0, 0, 0, 255}},
        {"10-10-10, most significant byte first", {PixelKind::Rgb101010, true}, {0x3f, 0xf8, 0x00, 0x00}, {0, 128, 255, 255}},
    };
    for (const auto& c : cases) {
        const auto width = static_cast<std::uint32_t>(c.bgra.size() / 4);
        const auto picture = picture_of(c.server, c.server.size(), width, 1, c.format);
        ASSERT_TRUE(picture) << c.name;
        EXPECT_EQ(picture->pixels, c.bgra) << c.name;
    }
}

// The kinds read are told by their masks, whatever the depth says; any other is refused with
// what it is, never read as if it were one of them.
TEST(PixelKindOf, TheMasksTellTheKindAndAnyOtherIsRefusedWithWhy) {
    constexpr std::uint8_t true_colour = 4, pseudo_colour = 3, direct_colour = 5;
    struct Case {
        const char* name;
        Visual visual;
        std::optional<PixelKind> kind;
        const char* refusal;
    } cases[] = {
        {"depth 24", {true_colour, 24, 32, 0xff0000, 0xff00, 0xff}, PixelKind::Rgb888, ""},
        {"depth 32 with alpha", {true_colour, 32, 32, 0xff0000, 0xff00, 0xff}, PixelKind::Rgb888, ""},
        {"depth 16", {true_colour, 16, 16, 0xf800, 0x7e0, 0x1f}, PixelKind::Rgb565, ""},
        {"depth 30", {true_colour, 30, 32, 0x3ff00000, 0xffc00, 0x3ff}, PixelKind::Rgb101010, ""},
        {"depth 15", {true_colour, 15, 16, 0x7c00, 0x3e0, 0x1f}, std::nullopt,
         "Corvale cannot capture a window of depth 15 whose pixels are 16 bits with red, green and blue in 0x7c00, "
         "0x3e0 and 0x1f"},
        {"blue and red swapped", {true_colour, 24, 32, 0xff, 0xff00, 0xff0000}, std::nullopt,
         "Corvale cannot capture a window of depth 24 whose pixels are 32 bits with red, green and blue in 0xff, "
         "0xff00 and 0xff0000"},
        {"8-8-8 in 24 bits a pixel", {true_colour, 24, 24, 0xff0000, 0xff00, 0xff}, std::nullopt,
         "Corvale cannot capture a window of depth 24 whose pixels are 24 bits with red, green and blue in 0xff0000, "
         "0xff00 and 0xff"},
        {"no image format for the depth", {true_colour, 16, 0, 0xf800, 0x7e0, 0x1f}, std::nullopt,
         "Corvale cannot capture a window of depth 16 whose pixels are 0 bits with red, green and blue in 0xf800, "
         "0x7e0 and 0x1f"},
        {"a colour map", {pseudo_colour, 8, 8, 0, 0, 0}, std::nullopt,
         "Corvale cannot capture a window whose colours go through a colour map (depth 8)"},
        {"a colour map of 8-8-8", {direct_colour, 24, 32, 0xff0000, 0xff00, 0xff}, std::nullopt,
         "Corvale cannot capture a window whose colours go through a colour map (depth 24)"},
    };
    for (const auto& c : cases) {
        const auto kind = pixel_kind(c.visual);
        if (c.kind) {
            ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error().text();
            EXPECT_EQ(*kind, *c.kind) << c.name;
        } else {
            ASSERT_FALSE(kind.ok()) << c.name;
            EXPECT_EQ(kind.error().text(), c.refusal) << c.name;
        }
    }
}

// The pixels of an earlier frame are read into where they are enough, and whatever they held
// never shows; the picture is the same as one read into fresh memory, sized down or not.
TEST(PictureOf, AnEarlierFramesPixelsAreWrittenOverWhole) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::size_t into;  // bytes handed in, all 0xab
        bool reused;
    };
    const Case cases[] = {
        {"nothing handed in", 40, 30, 0, false},
        {"too few", 40, 30, 40 * 30 * 4 - 4, false},
        {"exactly enough", 40, 30, 40 * 30 * 4, true},
        {"more than enough", 40, 30, 64 * 48 * 4, true},
        {"a wider picture, sized down", 2400, 10, 1920 * 8 * 4, true},
    };
    for (const auto& c : cases) {
        const std::size_t stride = std::size_t{c.width} * 4 + 4;
        std::vector<std::uint8_t> data(stride * c.height);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
        std::vector<std::uint8_t> copy = data;  // a picture that is sized down may be reordered in place
        const auto fresh = picture_of(copy, stride, c.width, c.height, bgrx);
        ASSERT_TRUE(fresh) << c.name;
        std::vector<std::uint8_t> into(c.into, 0xab);
        const std::uint8_t* given = into.data();
        const auto frame = picture_of(data, stride, c.width, c.height, bgrx, std::move(into));
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(frame->width, fresh->width) << c.name;
        EXPECT_EQ(frame->height, fresh->height) << c.name;
        EXPECT_TRUE(frame->pixels == fresh->pixels) << c.name;
        EXPECT_EQ(frame->pixels.data() == given, c.reused) << c.name;
    }
}

// A picture the server stores as a frame would (packed rows, its byte order, no wider than a
// capture) is used where it lies: made opaque, it is the converted picture byte for byte.
TEST(PictureOf, OnlyAPictureThatIsAFrameAsItStandsIsUsedInPlace) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::size_t stride;
        PixelKind kind;
        bool msb, in_place;
    };
    const Case cases[] = {
        {"packed, in the frame's order", 40, 30, 160, PixelKind::Rgb888, false, true},
        {"as wide as a capture", 1920, 2, 7680, PixelKind::Rgb888, false, true},
        {"wider than a capture", 1921, 2, 7684, PixelKind::Rgb888, false, false},
        {"rows apart", 40, 30, 164, PixelKind::Rgb888, false, false},
        {"the other byte order", 40, 30, 160, PixelKind::Rgb888, true, false},
        {"16-bit pixels", 40, 30, 80, PixelKind::Rgb565, false, false},
        {"10 bits a colour", 40, 30, 160, PixelKind::Rgb101010, false, false},
        {"no rows", 40, 0, 160, PixelKind::Rgb888, false, false},
        {"no columns", 0, 30, 0, PixelKind::Rgb888, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_in_place(c.stride, c.width, c.height, {c.kind, c.msb}), c.in_place) << c.name;
        if (!c.in_place) continue;
        std::vector<std::uint8_t> data(c.stride * c.height);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 29 + i / 11);
        std::vector<std::uint8_t> copy = data;
        const auto converted = picture_of(copy, c.stride, c.width, c.height, {c.kind, c.msb});
        ASSERT_TRUE(converted) << c.name;
        make_opaque(data);
        EXPECT_TRUE(data == converted->pixels) << c.name;
    }
}

// A picture wider than a capture is sized as the capture's own scaling would size the same
// picture converted whole, whatever the server's kind of pixels, row spacing and byte order.
TEST(PictureOf, AWiderPictureIsSizedAsItsCaptureWouldBe) {
    const std::uint32_t width = 2400, height = 601, half = 1200;
    const screen::Size size = screen::scaled_size(width, height, screen::max_capture_width);
    for (const PixelFormat format : formats) {
        const std::size_t bytes = bytes_per_pixel(format.kind), stride = width * bytes + 8;
        const std::vector<std::uint8_t> data = noise(stride * height, 7);
        // Converted a half at a time (each narrow enough to keep its size), then scaled.
        std::vector<std::uint8_t> packed(std::size_t{width} * height * 4);
        for (std::uint32_t part = 0; part < 2; ++part) {
            const auto converted =
                picture_of(std::span(data).subspan(part * half * bytes), stride, half, height, format);
            ASSERT_TRUE(converted) << name(format);
            for (std::uint32_t y = 0; y < height; ++y)
                std::copy_n(converted->pixels.begin() + std::size_t{y} * half * 4, half * 4,
                            packed.begin() + (std::size_t{y} * width + part * half) * 4);
        }
        std::vector<std::uint8_t> expected(std::size_t{size.width} * size.height * 4);
        screen::scale(packed, width, height, size, expected);

        const auto frame = picture_of(data, stride, width, height, format);
        ASSERT_TRUE(frame) << name(format);
        EXPECT_EQ(frame->width, 1920u);
        EXPECT_EQ(frame->height, 481u);
        EXPECT_TRUE(frame->pixels == expected) << name(format);
    }
}

Window window(std::uint32_t id, std::optional<std::string> title, double width, double height, std::uint32_t pid) {
    return Window{id, std::move(title), 0, width, height, pid, true};
}

TEST(CallWindow, TheWindowThatShowsTheCallElseTheTitledElseTheLargest) {
    const std::vector<Window> windows{
        window(1, "Chat", 400, 300, 10),         window(2, "Meeting", 800, 600, 10), window(3, "Meeting", 900, 700, 20),
        window(4, "Call", 500, 400, 10),         window(5, "Tiny", 50, 50, 10),
        // A call app's main window, larger than its meeting's.
        window(6, "Zoom Workplace", 1000, 800, 30), window(7, "Zoom Meeting", 640, 480, 30),
        window(8, "Zoom Meeting", 200, 150, 30),
        // A browser with two call pages and a larger ordinary one.
        window(9, "Inbox", 1600, 1000, 40), window(10, "Meet - abc", 800, 600, 40), window(11, "Meet - xyz", 700, 500, 40),
    };
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::string_view app;  // the process's name
        std::optional<std::string> title;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"the title", 10, "fake_call_app", "Call", 3},
        {"no title: the largest", 10, "fake_call_app", std::nullopt, 1},
        {"a title no window has: the largest", 10, "fake_call_app", "Lobby", 1},
        {"a title only too small a window has: the largest", 10, "fake_call_app", "Tiny", 1},
        {"another process's window is never taken", 20, "fake_call_app", "Chat", 2},
        {"a process without windows", 99, "fake_call_app", std::nullopt, std::nullopt},
        {"the meeting's window over the larger main one", 30, "zoom", std::nullopt, 6},
        {"the meeting's window over the title of the main one", 30, "us.zoom.zoom", "Zoom Workplace", 6},
        {"an app that is not that call app takes the titled window", 30, "slack", "Zoom Workplace", 5},
        {"an app that is not that call app takes the largest", 30, "slack", std::nullopt, 5},
        {"a browser: the call's page of the two", 40, "chrome", "Meet - xyz", 10},
        {"a browser: a call page over a larger ordinary one", 40, "chrome", "Inbox", 9},
        {"a browser: the largest call page without a title", 40, "chrome", std::nullopt, 9},
    };
    for (const auto& c : cases) EXPECT_EQ(call_window(windows, c.pid, c.app, c.title), c.expected) << c.name;
}

// ---- against the test run's X server ----

struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Frame> frames;
    std::size_t count = 0;   // frames that arrived
    bool keep_last = false;  // every earlier frame is let go as the next one arrives

    FrameCallback sink() {
        return [this](Frame f) {
            std::lock_guard lock(mutex);
            if (keep_last) frames.clear();
            frames.push_back(std::move(f));
            ++count;
            arrived.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
    }
    // Until the last frame's centre is that colour (blue, green, red, alpha).
    bool wait_for_colour(std::array<std::uint8_t, 4> bgra);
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
    ASSERT_TRUE(got.wait_for(1));  // at once; an unchanged window is not read again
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

TEST_F(CallFrames, AFixedAppsMeetingWindowOverItsLargerMainWindow) {
    testing::HelperProcess app("fake_call_app", {"--no-record", "--colour", "1f9d55", "--window", "Zoom Workplace", "480",
                                                 "360", "--colour", "3366cc", "--window", "Zoom Meeting", "240", "180"});
    ASSERT_TRUE(app.ok());
    Frames got;
    // As detection would have named it before the meeting's window opened: by its main window.
    const Call call{"zoom", "zoom", std::string("Zoom Workplace"), app.pid()};
    auto capture = platform.call_frames(call, got.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(got.wait_for(1));
    std::move(*capture).stop();
    std::lock_guard lock(got.mutex);
    const Frame& f = got.frames.front();
    EXPECT_EQ(f.width(), 240u);
    EXPECT_EQ(f.height(), 180u);
    const std::uint8_t* centre = f.pixels().data() + (std::size_t{90} * 240 + 120) * 4;
    EXPECT_EQ((std::array<std::uint8_t, 4>{centre[0], centre[1], centre[2], centre[3]}),
              (std::array<std::uint8_t, 4>{0xcc, 0x66, 0x33, 0xff}));
}

// Draws a rectangle of one colour into a window from a connection of the test's own, as the app
// that owns the window would.
void draw(xcb_window_t window, std::uint32_t colour) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, 2000, 2000};
    xcb_poly_fill_rectangle(c, window, gc, 1, &all);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// Blue, green, red and alpha of the pixel at (x, y).
std::array<std::uint8_t, 4> pixel(const Frame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels().data() + (std::size_t{y} * f.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool Frames::wait_for_colour(std::array<std::uint8_t, 4> bgra) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] {
        return !frames.empty() && pixel(frames.back(), frames.back().width() / 2, frames.back().height() / 2) == bgra;
    });
}

// Every pixel of the frame is that colour.
::testing::AssertionResult all_of_colour(const Frame& f, std::array<std::uint8_t, 4> bgra) {
    for (std::uint32_t y = 0; y < f.height(); ++y)
        for (std::uint32_t x = 0; x < f.width(); ++x)
            if (pixel(f, x, y) != bgra) return ::testing::AssertionFailure() << "not at " << x << "," << y;
    return ::testing::AssertionSuccess();
}

constexpr std::array<std::uint8_t, 4> background{0x55, 0x9d, 0x1f, 255};  // 1f9d55
constexpr std::array<std::uint8_t, 4> drawn{0x99, 0x66, 0x33, 255};       // 336699
constexpr std::array<std::uint8_t, 4> drawn_again{0x33, 0x66, 0x99, 255}; // 996633

// The stand-in's window of 320 × 240, captured into `got` from its first frame on.
struct Watched {
    testing::HelperProcess app{"fake_call_app",
                               {"--no-record", "--colour", "1f9d55", "--window", "The call", "320", "240"}};
    xcb_window_t window = 0;
    Frames got;
    std::optional<Capture> capture;
};

// Started, its background in a frame, and settled: no read for two looks in a row. A server
// may paint a window again some time after it is shown (late on a busy machine), a change like
// any other.
void watch(Linux& platform, Watched& w) {
    ASSERT_TRUE(w.app.ok());
    const auto windows = x11::windows(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    const auto chosen = call_window(windows, w.app.pid(), "fake_call_app", std::nullopt);
    ASSERT_TRUE(chosen);
    w.window = windows[*chosen].id;
    auto capture = platform.call_frames(Call{"zoom", "fake_call_app", std::nullopt, w.app.pid()}, w.got.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    w.capture = std::move(*capture);
    ASSERT_TRUE(w.got.wait_for_colour(background));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        const std::uint64_t before = window_reads();
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        if (window_reads() == before) return;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the window never settled";
    }
}

TEST_F(CallFrames, AnUnchangedWindowIsNotReadAgainUntilItChanges) {
    Watched w;
    ASSERT_NO_FATAL_FAILURE(watch(platform, w));
    // Three looks at the window, once a second; nothing was drawn, so nothing is read. A test
    // X server shared with other tests may still repaint it now and then when busy, so up to
    // five such spells are watched for one without a read: a capture that read at every look
    // has none.
    std::uint64_t settled = 0;
    for (int spell = 0; spell < 5; ++spell) {
        settled = window_reads();
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        if (window_reads() == settled) break;
    }
    EXPECT_EQ(window_reads(), settled);
    draw(w.window, 0x336699);
    ASSERT_TRUE(w.got.wait_for_colour(drawn));
    std::move(*w.capture).stop();
    EXPECT_GE(window_reads(), settled + 1);
}

// A frame that is let go gives its memory back to its capture, which reads the window's next
// picture into it, written over whole: once two frames' worth exists (the one held, the one
// read), no read makes more.
TEST_F(CallFrames, TheNextPictureIsReadIntoTheMemoryOfAFrameLetGo) {
    Watched w;
    w.got.keep_last = true;
    ASSERT_NO_FATAL_FAILURE(watch(platform, w));
    draw(w.window, 0x996633);
    ASSERT_TRUE(w.got.wait_for_colour(drawn_again));
    const std::uint64_t made = window_memories();
    const std::uint64_t reads = window_reads();
    for (const auto& [colour, bgra] : {std::pair{0x336699u, drawn}, std::pair{0x996633u, drawn_again}}) {
        draw(w.window, colour);
        ASSERT_TRUE(w.got.wait_for_colour(bgra));
        std::lock_guard lock(w.got.mutex);
        ASSERT_EQ(w.got.frames.back().pixels().size(), 320u * 240 * 4);
        EXPECT_TRUE(all_of_colour(w.got.frames.back(), bgra));
    }
    std::move(*w.capture).stop();
    EXPECT_GE(window_reads(), reads + 2);
    EXPECT_EQ(window_memories(), made);
}

TEST_F(CallFrames, AWindowWiderThanACaptureArrivesSizedToIt) {
    // Painted in upright bars, the first of them 0x1d3557.
    testing::HelperProcess app("fake_call_app", {"--no-record", "--window", "The call", "2400", "1350", "--paint", "3600"});
    ASSERT_TRUE(app.ok());
    Frames got;
    auto capture = platform.call_frames(Call{"zoom", "fake_call_app", std::nullopt, app.pid()}, got.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(got.wait_for(1));
    std::move(*capture).stop();
    std::lock_guard lock(got.mutex);
    for (const Frame& f : got.frames) {
        EXPECT_EQ(f.width(), 1920u);
        EXPECT_EQ(f.height(), 1080u);
        ASSERT_EQ(f.pixels().size(), 1920u * 1080 * 4);
    }
    EXPECT_EQ(pixel(got.frames.back(), 60, 540), (std::array<std::uint8_t, 4>{0x57, 0x35, 0x1d, 255}));
}

// Windows on screens of other depths, each on an X server of the test's own, painted in a
// colour as the screen stores it: each arrives whole in that colour, and a kind of screen that
// is not read is refused at the start, never sent as a picture of the wrong colours. The user is
// told what it means; the log keeps the step, the server's details and the code. So is a display
// without the extension that the capture needs.
TEST_F(CallFrames, WindowsOnScreensOfOtherDepthsArriveInTheirColoursOrAreRefusedInTheUsersWords) {
    struct Case {
        const char* name;
        const char* screen;
        std::vector<std::string> more;
        std::uint32_t pixel;
        std::array<std::uint8_t, 4> bgra;  // what arrives
        const char* refusal;               // or what the user is told
        const char* logged;                // and the log
    } cases[] = {
        {"16 bits, half grey", "400x300x16", {}, 0x8410, {132, 130, 132, 255}, "", ""},
        {"16 bits, #3366cc", "400x300x16", {}, 0x3339, {206, 101, 49, 255}, "", ""},
        {"30 bits, half grey", "400x300x30", {}, 0x20080200, {128, 128, 128, 255}, "", ""},
        {"30 bits, #3366cc", "400x300x30", {}, 0x0cc66733, {0xcc, 0x66, 0x33, 255}, "", ""},
        {"15 bits", "400x300x15", {}, 0x4210, {}, "this screen's colour depth cannot be captured",
         "starting to capture the call's window: Corvale cannot capture a window of depth 15 whose pixels are 16 bits "
         "with red, green and blue in 0x7c00, 0x3e0 and 0x1f (0)"},
        {"8 bits", "400x300x8", {}, 3, {}, "this screen's colour depth cannot be captured",
         "starting to capture the call's window: Corvale cannot capture a window whose colours go through a colour "
         "map (depth 8) (0)"},
        {"no Composite", "400x300x24", {"-extension", "Composite"}, 0x336699, {},
         "this display does not let Corvale see other windows",
         "starting to capture the call's window: the X server has no Composite extension (0)"},
    };
    const Call call{"zoom", "app_tests", std::nullopt, static_cast<std::uint32_t>(::getpid())};
    for (const auto& c : cases) {
        testing::PrivateX x(c.screen, c.more);
        ASSERT_TRUE(x.running()) << c.name;
        testing::ScopedEnv display("DISPLAY", x.display());
        testing::OwnWindow window(x.display(), 320, 240, c.pixel);
        ASSERT_TRUE(window.ok()) << c.name;
        Frames got;
        auto capture = platform.call_frames(call, got.sink(), {});
        if (*c.refusal) {
            ASSERT_FALSE(capture.ok()) << c.name;
            EXPECT_EQ(capture.error().text(), c.refusal) << c.name;
            EXPECT_NE(logged().find(std::string(" WARN tarvex_desktop::platform::linux::x11: ") + c.logged + "\n"),
                      std::string::npos)
                << c.name << ":\n" << logged();
            continue;
        }
        ASSERT_TRUE(capture.ok()) << c.name << ": " << capture.error().text();
        // A server may paint a new window a little after it is shown: its colour may come in a
        // later frame than the first.
        EXPECT_TRUE(got.wait_for_colour(c.bgra)) << c.name;
        std::move(*capture).stop();
        std::lock_guard lock(got.mutex);
        ASSERT_FALSE(got.frames.empty()) << c.name;
        const Frame& f = got.frames.back();
        EXPECT_EQ(f.width(), 320u) << c.name;
        EXPECT_EQ(f.height(), 240u) << c.name;
        EXPECT_TRUE(all_of_colour(f, c.bgra)) << c.name;
    }
}

// Windows of other shapes, each on an X server of the test's own: every pixel of the frame is
// the window's own, never its border's or the screen's, read whole or in bands.
TEST_F(CallFrames, EveryPixelOfAWindowOfAnyShapeIsItsOwn) {
    struct Case {
        const char* name;
        std::uint16_t width, height;
        std::uint32_t pixel;
        testing::WindowShape shape;
        std::uint32_t frame_width, frame_height;
    } cases[] = {
        {"with a border", 320, 240, 0x3366cc, {10, 10, 8, 0}, 320, 240},
        {"with a border, sized down band by band", 2400, 200, 0x3366cc, {0, 0, 3, 0}, 1920, 160},
        {"partly off the screen", 320, 240, 0x3366cc, {-100, -50, 0, 0}, 320, 240},
        {"larger than the screen", 800, 600, 0x3366cc, {}, 800, 600},
        {"with alpha, on a screen without", 320, 240, 0xff3366cc, {10, 10, 2, 32}, 320, 240},
    };
    const std::array<std::uint8_t, 4> blue{0xcc, 0x66, 0x33, 255};
    const Call call{"zoom", "app_tests", std::nullopt, static_cast<std::uint32_t>(::getpid())};
    for (const auto& c : cases) {
        testing::PrivateX x("640x480x24");
        ASSERT_TRUE(x.running()) << c.name;
        testing::ScopedEnv display("DISPLAY", x.display());
        testing::OwnWindow window(x.display(), c.width, c.height, c.pixel, c.shape);
        ASSERT_TRUE(window.ok()) << c.name;
        Frames got;
        auto capture = platform.call_frames(call, got.sink(), {});
        ASSERT_TRUE(capture.ok()) << c.name << ": " << capture.error().text();
        EXPECT_TRUE(got.wait_for_colour(blue)) << c.name;
        std::move(*capture).stop();
        std::lock_guard lock(got.mutex);
        ASSERT_FALSE(got.frames.empty()) << c.name;
        const Frame& f = got.frames.back();
        EXPECT_EQ(f.width(), c.frame_width) << c.name;
        EXPECT_EQ(f.height(), c.frame_height) << c.name;
        EXPECT_TRUE(all_of_colour(f, blue)) << c.name;
    }
}

// An X server that hangs as the capture starts (stopped, as one stuck on its graphics): the
// start ends within its bound, saying why, and a start tried while the first one's thread still
// waits ends at once, instead of leaving one more thread waiting beside it.
TEST_F(CallFrames, AStartOnAnXServerThatHangsEndsInTime) {
    testing::PrivateX x("640x480x24");
    ASSERT_TRUE(x.running());
    testing::ScopedEnv display("DISPLAY", x.display());
    testing::OwnWindow window(x.display(), 320, 240, 0x3366cc);
    ASSERT_TRUE(window.ok());
    const Call call{"zoom", "app_tests", std::nullopt, static_cast<std::uint32_t>(::getpid())};
    const std::string late = "starting to capture the call's window: the X server did not answer in time (0)";
    x.pause();
    const auto began = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return platform.call_frames(call, [](Frame) {}, {}); });
    const bool ended = first.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - began;
    if (!ended) x.resume();  // so that the start, and the test, can end
    ASSERT_TRUE(ended) << "the start had not ended after 40 s";
    auto started = first.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), late);
    EXPECT_LT(waited, std::chrono::seconds(20));

    const std::size_t threads = testing::thread_count();
    const auto again = std::chrono::steady_clock::now();
    auto second = platform.call_frames(call, [](Frame) {}, {});
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), late);
    EXPECT_EQ(testing::thread_count(), threads);

    // Once the server answers again, the first start's thread ends and the next start works.
    x.resume();
    Frames got;
    Result<Capture> third = Error("not tried");
    for (int i = 0; i < 100 && !third.ok(); ++i) {
        third = platform.call_frames(call, got.sink(), {});
        if (!third.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(third.ok()) << third.error().text();
    EXPECT_TRUE(got.wait_for(1));
    std::move(*third).stop();
}

// Windows whose rows differ, read band by band: stripes across in three colours in turn, so
// that a band read into the wrong place, or rows taken from the wrong band, show as a row of the
// wrong colour. Sized down by half, converted from 16 bits, and through the connection where the
// server shares no memory.
TEST_F(CallFrames, EveryRowOfAWindowReadInBandsArrivesInItsPlace) {
    using Bgra = std::array<std::uint8_t, 4>;
    const std::vector<std::uint32_t> deep{0x1d3557, 0xe63946, 0xf1faee}, shallow{0x8410, 0x3339, 0x0000};
    const std::array<Bgra, 3> deep_bgra{{{0x57, 0x35, 0x1d, 255}, {0x46, 0x39, 0xe6, 255}, {0xee, 0xfa, 0xf1, 255}}};
    const std::array<Bgra, 3> shallow_bgra{{{132, 130, 132, 255}, {206, 101, 49, 255}, {0, 0, 0, 255}}};
    const std::vector<std::string> no_shm{"-extension", "MIT-SHM"};
    struct Case {
        const char* name;
        const char* screen;
        std::vector<std::string> more;
        std::uint16_t width, height;
        std::uint16_t rows;  // each stripe's, in the window; one row of the frame
        const std::vector<std::uint32_t>& pixels;
        const std::array<Bgra, 3>& bgra;
    } cases[] = {
        {"24 bits, 3840 wide", "3840x2160x24", {}, 3840, 2160, 2, deep, deep_bgra},
        {"16 bits", "400x300x16", {}, 320, 240, 1, shallow, shallow_bgra},
        {"16 bits, no shared memory", "400x300x16", no_shm, 320, 240, 1, shallow, shallow_bgra},
        {"24 bits, 3840 wide, no shared memory", "3840x2160x24", no_shm, 3840, 2160, 2, deep, deep_bgra},
    };
    const Call call{"zoom", "app_tests", std::nullopt, static_cast<std::uint32_t>(::getpid())};
    for (const auto& c : cases) {
        testing::PrivateX x(c.screen, c.more);
        ASSERT_TRUE(x.running()) << c.name;
        testing::ScopedEnv display("DISPLAY", x.display());
        testing::OwnWindow window(x.display(), c.width, c.height, 0);
        ASSERT_TRUE(window.ok()) << c.name;
        Frames got;
        got.keep_last = true;
        auto capture = platform.call_frames(call, got.sink(), {});
        ASSERT_TRUE(capture.ok()) << c.name << ": " << capture.error().text();
        const std::uint32_t frame_width = std::min<std::uint32_t>(c.width, 1920), frame_height = c.height / c.rows;
        // The first row that is not its stripe's colour, or the frame's height.
        const auto first_wrong = [&](const Frame& f) {
            if (f.width() != frame_width || f.height() != frame_height) return std::uint32_t{0};
            for (std::uint32_t y = 0; y < f.height(); ++y)
                for (std::uint32_t x : {0u, f.width() / 2, f.width() - 1})
                    if (pixel(f, x, y) != c.bgra[y % 3]) return y;
            return f.height();
        };
        std::uint32_t wrong = 0;
        for (int tries = 0; tries < 20 && wrong != frame_height; ++tries) {
            window.stripes(c.pixels, c.rows);
            std::unique_lock lock(got.mutex);
            got.arrived.wait_for(lock, std::chrono::seconds(1), [&] {
                return !got.frames.empty() && first_wrong(got.frames.back()) == frame_height;
            });
            if (!got.frames.empty()) wrong = first_wrong(got.frames.back());
        }
        std::move(*capture).stop();
        EXPECT_EQ(wrong, frame_height) << c.name << ": the first row of a wrong colour";
    }
}

// In a Wayland session the window is most likely a native one, which no X11 listing shows: the
// error says what the session withholds and how to run the app where it can be captured.
TEST_F(CallFrames, AnAppWithoutAWindowIsNamedInTheError) {
    testing::HelperProcess app("fake_call_app", {"--no-record"});
    ASSERT_TRUE(app.ok());
    struct Case {
        const char* wayland_display;
        const char* session_type;
        Call call;
        std::string error;
    };
    const Case cases[] = {
        {"", "x11", {"zoom", "fake_call_app", std::nullopt, app.pid()}, "Zoom has no window on screen to capture"},
        {"wayland-0", "", {"zoom", "fake_call_app", std::nullopt, app.pid()},
         "Zoom's window cannot be captured: in a Wayland session, Linux does not let apps capture other apps' "
         "windows. Start Zoom under XWayland to have it captured"},
        {"", "wayland", {"meet", "firefox", "Meet - abc-defg-hij - Mozilla Firefox", app.pid()},
         "Google Meet's window cannot be captured: in a Wayland session, Linux does not let apps capture other "
         "apps' windows. Start the browser (Firefox with MOZ_ENABLE_WAYLAND=0, Chromium with "
         "--ozone-platform=x11) under XWayland to have it captured"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
        testing::ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
        auto capture = platform.call_frames(c.call, [](Frame) {}, {});
        ASSERT_FALSE(capture.ok()) << c.error;
        EXPECT_EQ(capture.error().text(), c.error);
    }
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
