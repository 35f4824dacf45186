#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base64.hpp"
#include "jpeg_decode.hpp"
#include "screen.hpp"

namespace {

using namespace tarvex;
using tarvex::testing::decode;
using tarvex::testing::Decoded;

// ---- Frames ------------------------------------------------------------------------------

struct Frame {
    std::uint32_t width, height;
    std::vector<std::uint8_t> px;

    Frame(std::uint32_t w, std::uint32_t h) : width(w), height(h), px(std::size_t{w} * h * 4, 0) {}

    void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = a;
    }
    void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        for (std::uint32_t x = 0; x < width; ++x) set(x, 0, r, g, b, a);
        for (std::uint32_t y = 1; y < height; ++y)
            std::memcpy(&px[std::size_t{y} * width * 4], px.data(), std::size_t{width} * 4);
    }
    void grey(std::uint32_t x, std::uint32_t y, std::uint8_t v) { set(x, y, v, v, v); }
};

// Full-range noise: the JPEG's worst case.
Frame noise(std::uint32_t w, std::uint32_t h, std::uint64_t seed = 0x9E3779B97F4A7C15u) {
    Frame f(w, h);
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < f.px.size(); i += 8) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        for (std::size_t k = 0; k < 8 && i + k < f.px.size(); ++k) f.px[i + k] = static_cast<std::uint8_t>(s >> (8 * k));
    }
    return f;
}

std::uint8_t grey_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
}

// Address space that is never touched: a frame size check must refuse before reading it.
struct Untouched {
    void* base;
    std::size_t size;
    explicit Untouched(std::size_t n) : size(n) {
        base = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~Untouched() {
        if (base != MAP_FAILED) munmap(base, size);
    }
    std::span<const std::uint8_t> span() const { return {static_cast<const std::uint8_t*>(base), size}; }
};

// ---- Thumbnails --------------------------------------------------------------------------

TEST(Thumb, UniformFramesGiveTheirGreyLevel) {
    struct Case {
        std::uint32_t w, h;
        std::uint8_t r, g, b, a;
        std::uint8_t grey;
    } cases[] = {
        {64, 36, 255, 255, 255, 255, 255},  // (77 + 150 + 29) × 255 >> 8
        {64, 36, 255, 0, 0, 255, 76},
        {64, 36, 0, 255, 0, 255, 149},
        {64, 36, 0, 0, 255, 255, 28},
        {64, 36, 0, 0, 0, 255, 0},
        {64, 36, 255, 255, 255, 0, 255},  // alpha is ignored
        {1, 1, 10, 200, 30, 255, grey_of(10, 200, 30)},
        {1920, 1080, 255, 0, 0, 255, 76},
        {3840, 2160, 0, 0, 255, 255, 28},
        {7, 1000, 0, 255, 0, 255, 149},
    };
    for (const auto& c : cases) {
        Frame f(c.w, c.h);
        f.fill(c.r, c.g, c.b, c.a);
        const auto t = Thumb::of(f.width, f.height, f.px);
        ASSERT_TRUE(t) << c.w << "x" << c.h;
        for (auto cell : t->cells) ASSERT_EQ(cell, c.grey) << c.w << "x" << c.h;
    }
}

TEST(Thumb, OnePixelPerCellAt64x36) {
    Frame f(64, 36);
    for (std::uint32_t y = 0; y < 36; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            const std::uint32_t i = y * 64 + x;
            f.set(x, y, static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i * 29));
        }
    const auto t = Thumb::of(f.width, f.height, f.px);
    ASSERT_TRUE(t);
    for (std::uint32_t i = 0; i < Thumb::size; ++i)
        EXPECT_EQ(t->cells[i], grey_of(static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13),
                                       static_cast<std::uint8_t>(i * 29)))
            << i;
}

TEST(Thumb, NarrowFramesRepeatColumnsAndRows) {
    // Fewer pixels than cells: cell c takes pixel ⌊c × len / cells⌋.
    Frame wide(10, 1);
    for (std::uint32_t x = 0; x < 10; ++x) wide.grey(x, 0, static_cast<std::uint8_t>(10 + 20 * x));
    const auto a = Thumb::of(wide.width, wide.height, wide.px);
    ASSERT_TRUE(a);
    for (std::uint32_t cy = 0; cy < 36; ++cy)
        for (std::uint32_t cx = 0; cx < 64; ++cx) EXPECT_EQ(a->cells[cy * 64 + cx], 10 + 20 * (cx * 10 / 64)) << cx;

    Frame tall(1, 10);
    for (std::uint32_t y = 0; y < 10; ++y) tall.grey(0, y, static_cast<std::uint8_t>(5 + 25 * y));
    const auto b = Thumb::of(tall.width, tall.height, tall.px);
    ASSERT_TRUE(b);
    for (std::uint32_t cy = 0; cy < 36; ++cy)
        for (std::uint32_t cx = 0; cx < 64; ++cx) EXPECT_EQ(b->cells[cy * 64 + cx], 5 + 25 * (cy * 10 / 36)) << cy;
}

TEST(Thumb, SamplesAnEvenGridAndRoundsDown) {
    // At 1920 × 1080 each cell is 30 × 30 pixels, sampled at offsets 1, 5, 9, 13, 16, 20, 24, 28.
    struct Case {
        std::uint32_t x, y;
        std::size_t cell;
        std::uint8_t value;  // 255 / 64 rounded down for a sampled pixel
    } cases[] = {
        {1, 1, 0, 3},     {28, 28, 0, 3},    {16, 13, 0, 3},   {0, 0, 0, 0},     {29, 29, 0, 0},
        {2, 1, 0, 0},     {31, 1, 1, 3},     {30, 1, 1, 0},    {1919, 1079, Thumb::size - 1, 0},
        {1918, 1078, Thumb::size - 1, 3},    {61, 31, 66, 3},
    };
    for (const auto& c : cases) {
        Frame f(1920, 1080);
        f.fill(0, 0, 0);
        f.grey(c.x, c.y, 255);
        const auto t = Thumb::of(f.width, f.height, f.px);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->cells[c.cell], c.value) << c.x << "," << c.y;
        int lit = 0;
        for (auto v : t->cells) lit += v != 0;
        EXPECT_EQ(lit, c.value != 0 ? 1 : 0) << c.x << "," << c.y;
    }

    // Two samples a cell, black and white: 127.5 becomes 127.
    Frame stripes(128, 36);
    for (std::uint32_t y = 0; y < 36; ++y)
        for (std::uint32_t x = 0; x < 128; ++x) stripes.grey(x, y, x % 2 ? 255 : 0);
    const auto t = Thumb::of(stripes.width, stripes.height, stripes.px);
    ASSERT_TRUE(t);
    for (auto v : t->cells) ASSERT_EQ(v, 127);
}

TEST(Thumb, RefusesFramesThatAreNotWhole) {
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        bool whole;
    } cases[] = {
        {100, 100, 39'999, false}, {100, 100, 40'000, true}, {100, 100, 40'001, true},
        {0, 100, 40'000, false},   {100, 0, 40'000, false},  {0, 0, 0, false},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> px(c.bytes, 128);
        EXPECT_EQ(Thumb::of(c.w, c.h, px).has_value(), c.whole) << c.w << "x" << c.h << " " << c.bytes;
    }
    // 2³¹ × 2³¹ × 4 wraps to 0 in 64 bits: the size limit must catch it before the byte count.
    const std::vector<std::uint8_t> few(64, 0);
    EXPECT_FALSE(Thumb::of(1u << 31, 1u << 31, few));
    EXPECT_FALSE(Thumb::of(UINT32_MAX, UINT32_MAX, few));
}

TEST(Thumb, DifferenceRunsFromZeroToOne) {
    Thumb black, white, some;
    white.cells.fill(255);
    for (std::size_t i = 0; i < 23; ++i) some.cells[i] = 255;
    EXPECT_EQ(Thumb::difference(black, black), 0.0f);
    EXPECT_EQ(Thumb::difference(black, white), 1.0f);
    EXPECT_EQ(Thumb::difference(white, black), 1.0f);
    EXPECT_FLOAT_EQ(Thumb::difference(black, some), 23.0f / 2304.0f);
}

// ---- The watcher -------------------------------------------------------------------------

// A thumbnail with its first `lit` cells white: it differs from `shade(0)` by lit / 2304.
Thumb shade(std::size_t lit) {
    Thumb t;
    for (std::size_t i = 0; i < lit; ++i) t.cells[i] = 255;
    return t;
}

struct Step {
    std::size_t lit;  // the frame looked at, as shade(lit)
    std::uint64_t at;
    bool capture;
};

// Each step's capture as told, and after it, spent() exactly when no later looks at that
// thumbnail alone (as the screen thread makes while it holds its frame) could ever send it.
void run(const std::vector<Step>& steps, const char* name) {
    Watcher w;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Thumb t = shade(steps[i].lit);
        EXPECT_EQ(w.look(t, steps[i].at), steps[i].capture)
            << name << ", step " << i << " (" << steps[i].lit << " at " << steps[i].at << ")";
        Watcher later = w;
        bool sent = false;
        for (std::uint64_t after : {1, 1'500, 8'500, 10'000, 1'000'000}) sent = later.look(t, steps[i].at + after) || sent;
        EXPECT_EQ(w.spent(t), !sent) << name << ", step " << i;
    }
}

TEST(Watcher, FirstCaptureAfterSettling) {
    run({{0, 0, false}, {0, 1000, false}, {0, 2250, true}}, "still from the start");
    run({{0, 0, false}, {0, 1499, false}, {0, 1500, true}, {0, 1501, false}}, "exactly 1.5 s");
    // 23 of 2304 cells is under 1 %: still; 24 is a change and restarts the clock.
    run({{0, 0, false}, {23, 1000, false}, {23, 1500, true}}, "below the change threshold");
    run({{0, 0, false}, {24, 1000, false}, {24, 2000, false}, {24, 2500, true}}, "a change restarts");
    // A clock that goes back counts as no still time at all.
    run({{0, 5000, false}, {0, 100, false}, {0, 6500, true}}, "clock going back");
}

TEST(Watcher, LaterCapturesNeedTimeAndDifference) {
    // Captured at 1500; the window changes to 93 cells (4.04 %) at 2000 and settles.
    run({{0, 0, false}, {0, 1500, true}, {93, 2000, false}, {93, 3500, false}, {93, 9999, false},
         {93, 10'000, true}, {93, 30'000, false}},
        "8.5 s after the last capture");
    run({{0, 0, false}, {0, 1500, true}, {93, 9000, false}, {93, 10'000, false}, {93, 10'500, true}},
        "settling after the interval");
    // 92 cells is 3.99 %: not different enough, however long it stays.
    run({{0, 0, false}, {0, 1500, true}, {92, 2000, false}, {92, 10'000, false}, {92, 100'000, false}},
        "4 % is not more than 4 %");
    // Back to what was captured: no capture.
    run({{0, 0, false}, {0, 1500, true}, {500, 2000, false}, {500, 3000, false}, {0, 4000, false},
         {0, 20'000, false}},
        "back to the captured picture");
}

TEST(Watcher, SlowDriftAddsUpToAChange) {
    // Each step is 10 cells (0.43 %) from the previous one, so never a change by itself; the
    // third step is 30 cells (1.3 %) from the thumbnail at the last change.
    run({{0, 0, false}, {0, 1500, true}, {10, 2000, false}, {20, 3000, false}, {30, 4000, false},
         {40, 5000, false}, {100, 5500, false}, {100, 9999, false}, {100, 10'000, true}},
        "drift");
    Watcher w;
    EXPECT_FALSE(w.look(shade(0), 0));
    EXPECT_FALSE(w.look(shade(10), 100));
    EXPECT_FALSE(w.look(shade(20), 200));
    EXPECT_EQ(w.changed, shade(0));
    EXPECT_FALSE(w.look(shade(30), 300));
    EXPECT_EQ(w.changed, shade(30));
    EXPECT_EQ(w.changed_at, 300u);
    EXPECT_FALSE(w.sent);
}

// ---- JPEG --------------------------------------------------------------------------------

// The example tables of ITU-T T.81 Annex K, in natural (row by row) order.
constexpr std::array<int, 64> annex_k_luminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64,  78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr std::array<int, 64> annex_k_chrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};
// DQT stores its 64 entries in zig-zag order; entry k is the natural position zigzag[k].
constexpr std::array<int, 64> zigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

std::array<int, 64> scaled_table(const std::array<int, 64>& base, int quality) {
    quality = std::clamp(quality, 1, 100);
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<int, 64> out{};
    for (int k = 0; k < 64; ++k) out[k] = std::clamp((base[zigzag[k]] * scale + 50) / 100, 1, 255);
    return out;
}

struct Huffman {
    std::array<int, 16> counts;
    std::vector<int> values;
};

// What the markers of a JPEG file say, read as a decoder would.
struct Markers {
    bool soi = false, eoi = false, jfif = false;
    std::vector<int> sofs;  // every SOFn marker met
    int precision = 0, width = 0, height = 0;
    std::vector<std::array<int, 3>> components;  // id, sampling factors byte, table
    std::map<int, std::array<int, 64>> quant;
    std::map<int, Huffman> huffman;  // class × 16 + id
    std::string problem;
};

Markers read_markers(const std::vector<std::uint8_t>& j) {
    Markers m;
    auto be16 = [&](std::size_t at) { return j[at] << 8 | j[at + 1]; };
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) {
        m.problem = "no SOI";
        return m;
    }
    m.soi = true;
    m.eoi = j[j.size() - 2] == 0xFF && j[j.size() - 1] == 0xD9;
    std::size_t at = 2;
    while (at + 4 <= j.size()) {
        if (j[at] != 0xFF) {
            m.problem = "no marker at " + std::to_string(at);
            return m;
        }
        const int marker = j[at + 1];
        const std::size_t len = be16(at + 2);
        const std::size_t body = at + 4, end = at + 2 + len;
        if (end > j.size()) {
            m.problem = "segment runs past the end";
            return m;
        }
        if (marker == 0xE0) {
            m.jfif = len >= 7 && std::string(j.begin() + body, j.begin() + body + 5) == std::string("JFIF\0", 5);
        } else if (marker == 0xDB) {
            for (std::size_t p = body; p < end; p += 65) {
                if (j[p] >> 4 != 0) m.problem = "16-bit DQT";
                std::array<int, 64> t{};
                for (int k = 0; k < 64; ++k) t[k] = j[p + 1 + k];
                m.quant[j[p] & 15] = t;
            }
        } else if (marker == 0xC4) {
            for (std::size_t p = body; p < end;) {
                Huffman h{};
                int total = 0;
                for (int k = 0; k < 16; ++k) total += h.counts[k] = j[p + 1 + k];
                h.values.assign(j.begin() + p + 17, j.begin() + p + 17 + total);
                m.huffman[j[p]] = h;
                p += 17 + total;
            }
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            m.sofs.push_back(marker);
            m.precision = j[body];
            m.height = be16(body + 1);
            m.width = be16(body + 3);
            for (int c = 0; c < j[body + 5]; ++c)
                m.components.push_back({j[body + 6 + 3 * c], j[body + 7 + 3 * c], j[body + 8 + 3 * c]});
        } else if (marker == 0xDA) {
            return m;  // entropy-coded data follows
        }
        at = end;
    }
    m.problem = "no SOS";
    return m;
}

TEST(Jpeg, BaselineFullChromaWithAnnexKTables) {
    Frame f(320, 200);
    f.fill(30, 120, 210);
    for (int quality : {80, 60, 40, 1, 100, 0, 255, 50, 49}) {
        const auto r = screen::encode_jpeg(f.width, f.height, f.px, 1920, static_cast<std::uint8_t>(quality));
        ASSERT_TRUE(r) << r.error().text();
        const Markers m = read_markers(r->bytes);
        EXPECT_EQ(m.problem, "") << quality;
        EXPECT_TRUE(m.soi && m.eoi && m.jfif) << quality;
        EXPECT_EQ(m.sofs, std::vector<int>{0xC0}) << quality;
        EXPECT_EQ(m.precision, 8);
        EXPECT_EQ(m.width, 320);
        EXPECT_EQ(m.height, 200);
        const std::vector<std::array<int, 3>> components = {{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
        EXPECT_EQ(m.components, components) << quality;
        ASSERT_EQ(m.quant.size(), 2u) << quality;
        EXPECT_EQ(m.quant.at(0), scaled_table(annex_k_luminance, quality)) << quality;
        EXPECT_EQ(m.quant.at(1), scaled_table(annex_k_chrominance, quality)) << quality;

        // The standard Huffman tables, not ones fitted to this picture.
        ASSERT_EQ(m.huffman.size(), 4u);
        EXPECT_EQ(m.huffman.at(0x00).counts, (std::array<int, 16>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(m.huffman.at(0x00).values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        EXPECT_EQ(m.huffman.at(0x01).counts, (std::array<int, 16>{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
        EXPECT_EQ(m.huffman.at(0x01).values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        EXPECT_EQ(m.huffman.at(0x10).counts,
                  (std::array<int, 16>{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D}));
        EXPECT_EQ(m.huffman.at(0x10).values.size(), 162u);
        EXPECT_EQ(m.huffman.at(0x11).counts,
                  (std::array<int, 16>{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}));
        EXPECT_EQ(m.huffman.at(0x11).values.size(), 162u);
    }
    // Anchors worked out by hand: the first zig-zag entries of the quality-80 luminance table.
    const auto q80 = screen::encode_jpeg(f.width, f.height, f.px, 1920, 80);
    ASSERT_TRUE(q80);
    const auto t = read_markers(q80->bytes).quant.at(0);
    EXPECT_EQ((std::vector<int>(t.begin(), t.begin() + 6)), (std::vector<int>{6, 4, 5, 6, 5, 4}));
}

// The window capture sizes wide windows itself, before the screen steps see them: their captures
// must be the very bytes that the whole frame gives.
TEST(Jpeg, AFrameScaledBeforehandGivesTheSameCapture) {
    struct Case {
        std::uint32_t w, h;
        std::uint32_t ow;
        std::uint64_t oh;
    } cases[] = {{3840, 2160, 1920, 1080}, {2400, 1351, 1920, 1081}, {1921, 7, 1920, 7}, {5000, 3, 1920, 1}};
    for (const auto& c : cases) {
        const Frame f = noise(c.w, c.h);
        const screen::Size size = screen::scaled_size(c.w, c.h, screen::max_capture_width);
        ASSERT_EQ(size.width, c.ow) << c.w << "x" << c.h;
        ASSERT_EQ(size.height, c.oh) << c.w << "x" << c.h;
        std::vector<std::uint8_t> scaled(std::size_t{size.width} * size.height * 4);
        screen::scale(f.px, c.w, c.h, size, scaled);
        for (std::size_t i = 3; i < scaled.size(); i += 4) ASSERT_EQ(scaled[i], 255) << "alpha at " << i;
        const auto whole = screen::capture_message(c.w, c.h, f.px);
        const auto sized = screen::capture_message(size.width, static_cast<std::uint32_t>(size.height), scaled);
        ASSERT_TRUE(whole && sized) << c.w << "x" << c.h;
        EXPECT_EQ(*whole, *sized) << c.w << "x" << c.h;
    }
    // A frame within the width is left as it is.
    EXPECT_EQ(screen::scaled_size(1920, 1080, 1920).width, 1920u);
    EXPECT_EQ(screen::scaled_size(640, 360, 1920).height, 360u);
}

TEST(Jpeg, SizesAndScaling) {
    struct Case {
        std::uint32_t w, h, max;
        std::uint32_t ow, oh;
    } cases[] = {
        {3840, 2160, 1920, 1920, 1080}, {1000, 700, 1920, 1000, 700}, {3000, 1, 1920, 1920, 1},
        {1920, 1080, 1920, 1920, 1080}, {1921, 1000, 1920, 1920, 999}, {1, 1, 1920, 1, 1},
        {4000, 10, 1920, 1920, 5},      {100, 50, 0, 1, 1},           {2560, 1600, 1920, 1920, 1200},
        {3, 5, 2, 2, 3},
    };
    for (const auto& c : cases) {
        Frame f(c.w, c.h);
        f.fill(90, 160, 40);
        const auto r = screen::encode_jpeg(c.w, c.h, f.px, c.max, 80);
        ASSERT_TRUE(r) << c.w << "x" << c.h << ": " << r.error().text();
        EXPECT_EQ(r->width, c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(r->height, c.oh) << c.w << "x" << c.h;
        const Decoded d = decode(r->bytes);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.width, static_cast<int>(c.ow));
        EXPECT_EQ(d.height, static_cast<int>(c.oh));
        // A flat colour survives, give or take the rounding of the colour conversion.
        for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
            ASSERT_NEAR(d.rgb[i], 90, 2) << c.w << "x" << c.h;
            ASSERT_NEAR(d.rgb[i + 1], 160, 2);
            ASSERT_NEAR(d.rgb[i + 2], 40, 2);
        }
    }
}

TEST(Jpeg, ScaledPixelsAreRoundedBoxMeans) {
    // Greys whose every box has the same mean make a flat picture, which quality 100 carries
    // through exactly, so each decoded pixel is the box mean itself.
    struct Case {
        const char* name;
        std::uint32_t w, h, max;
        std::uint8_t (*grey)(std::uint32_t x, std::uint32_t y);
        int mean;
    } cases[] = {
        // 2 × 2 boxes of 10, 11, 11, 11: 10.75 → 11 (rounded, not truncated)
        {"2x2 up", 3840, 2160, 1920, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return x % 2 || y % 2 ? 11 : 10; }, 11},
        // 2 × 2 boxes of 10, 10, 10, 11: 10.25 → 10
        {"2x2 down", 3840, 2160, 1920, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return x % 2 && y % 2 ? 11 : 10; }, 10},
        // black and white checks: 127.5 → 128
        {"checks", 2000, 1000, 1000, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return (x + y) % 2 ? 255 : 0; }, 128},
        // 3 columns to 2: boxes of one and of two columns; 50 and 51 give 50.5 → 51
        {"uneven", 3, 5, 2, [](std::uint32_t x, std::uint32_t) -> std::uint8_t { return x == 0 ? 51 : x == 1 ? 50 : 51; }, 51},
        // the whole frame into one pixel: a box of 4100 × 4100, larger than 32-bit sums hold
        {"one box", 4100, 4100, 1, [](std::uint32_t x, std::uint32_t) -> std::uint8_t { return x % 2 ? 255 : 254; }, 255},
        // three boxes of 3000 × 66, summed in bands of source columns that cut through them
        {"wide boxes", 9000, 66, 3, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return (x + y) % 2 ? 201 : 100; }, 151},
    };
    for (const auto& c : cases) {
        Frame f(c.w, c.h);
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) f.grey(x, y, c.grey(x, y));
        const auto r = screen::encode_jpeg(c.w, c.h, f.px, c.max, 100);
        ASSERT_TRUE(r) << c.name;
        const Decoded d = decode(r->bytes);
        ASSERT_EQ(d.error, "") << c.name;
        int wrong = 0;
        for (auto v : d.rgb) wrong += v != c.mean;
        EXPECT_EQ(wrong, 0) << c.name << ": first value " << int{d.rgb.at(0)};
    }
}

TEST(Scale, EveryPixelIsItsBoxsRoundedMean) {
    // Noise, so that every byte of every box counts; sizes whose rows are not a whole number of
    // 16-byte steps, boxes of one and two columns, boxes wider than the column sums' band, and a
    // frame narrower than one step. Exact halvings (every box 2 × 2) have a path of their own:
    // rows that end between its four-pixel steps, many steps and then one pixel, a frame
    // narrower than one step; and frames halved one way only, which must not take it.
    struct Case {
        std::uint32_t w, h, max;
    } cases[] = {{1921, 9, 1920}, {2403, 17, 1920}, {3841, 5, 1920}, {9001, 3, 3}, {2050, 4, 7}, {17, 7, 5},
                 {38, 10, 19},    {3842, 6, 1921},  {3840, 4, 1920}, {2, 2, 1},    {40, 7, 20},  {41, 10, 20}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> px(std::size_t{c.w} * c.h * 4);
        std::uint32_t seed = c.w * 31 + c.h;
        for (auto& b : px) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        const auto size = screen::scaled_size(c.w, c.h, c.max);
        std::vector<std::uint8_t> out(std::size_t{size.width} * size.height * 4);
        screen::scale(px, c.w, c.h, size, out);
        // Box c of n over len: [c·len/n, (c+1)·len/n), never empty.
        const auto box = [](std::uint64_t i, std::uint64_t n, std::uint64_t len) {
            const std::uint64_t lo = std::min(i * len / n, len - 1), hi = (i + 1) * len / n;
            return std::pair{lo, hi > lo ? std::min(hi, len) : lo + 1};
        };
        int wrong = 0;
        for (std::uint32_t oy = 0; oy < size.height; ++oy) {
            const auto [y0, y1] = box(oy, size.height, c.h);
            for (std::uint32_t ox = 0; ox < size.width; ++ox) {
                const auto [x0, x1] = box(ox, size.width, c.w);
                const std::uint64_t count = (x1 - x0) * (y1 - y0);
                const std::uint8_t* got = &out[(std::size_t{oy} * size.width + ox) * 4];
                for (int ch = 0; ch < 3; ++ch) {
                    std::uint64_t sum = 0;
                    for (auto y = y0; y < y1; ++y)
                        for (auto x = x0; x < x1; ++x) sum += px[(y * c.w + x) * 4 + ch];
                    wrong += got[ch] != (sum + count / 2) / count;
                }
                wrong += got[3] != 255;
            }
        }
        EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " to at most " << c.max << " wide";
    }
}

// A window's rows come as the display server lays them out, with room after each: only the rows'
// own pixels count, on the halving path as on the others.
TEST(Scale, RowsSpacedApartGiveTheSamePicture) {
    struct Case {
        std::uint32_t w, h, max;
    } cases[] = {{38, 10, 19}, {3842, 6, 1921}, {2, 2, 1}, {2403, 17, 1920}, {17, 7, 5}};
    for (const auto& c : cases) {
        const Frame f = noise(c.w, c.h);
        const auto size = screen::scaled_size(c.w, c.h, c.max);
        const std::size_t out_row = std::size_t{size.width} * 4;
        std::vector<std::uint8_t> expected(out_row * size.height);
        screen::scale(f.px, c.w, c.h, size, expected);
        // White after every row, which would show in any mean that took it in.
        const std::size_t row = std::size_t{c.w} * 4, stride = row + 24;
        std::vector<std::uint8_t> spaced(stride * c.h, 0xFF);
        for (std::size_t y = 0; y < c.h; ++y) std::copy_n(f.px.begin() + y * row, row, spaced.begin() + y * stride);
        screen::RowScaler scaler(c.w, c.h, size);
        std::vector<std::uint8_t> got(expected.size());
        for (std::uint32_t y = 0; y < size.height; ++y)
            scaler.row(y, spaced.data() + scaler.rows(y).first * stride, stride, got.data() + y * out_row);
        EXPECT_TRUE(got == expected) << c.w << "x" << c.h << " to at most " << c.max << " wide";
    }
}

TEST(Jpeg, UnscaledPixelsArePassedThrough) {
    // Alpha ignored, channels in the right order: a coloured frame decodes close to its colours.
    Frame f(64, 48);
    for (std::uint32_t y = 0; y < 48; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) f.set(x, y, x < 32 ? 220 : 20, y < 24 ? 200 : 30, 60, static_cast<std::uint8_t>(x * 3));
    const auto r = screen::encode_jpeg(f.width, f.height, f.px, 1920, 95);
    ASSERT_TRUE(r);
    const Decoded d = decode(r->bytes);
    ASSERT_EQ(d.error, "");
    for (std::uint32_t y : {4u, 40u})
        for (std::uint32_t x : {4u, 60u}) {
            const std::uint8_t* p = &d.rgb[(y * 64 + x) * 3];
            EXPECT_NEAR(p[0], x < 32 ? 220 : 20, 6) << x << "," << y;
            EXPECT_NEAR(p[1], y < 24 ? 200 : 30, 6) << x << "," << y;
            EXPECT_NEAR(p[2], 60, 6) << x << "," << y;
        }
}

TEST(Jpeg, Errors) {
    const std::vector<std::uint8_t> some(64, 0);
    struct Case {
        std::uint32_t w, h, max;
        std::size_t bytes;
        std::string error;
    } cases[] = {
        {0, 10, 1920, 0, "not a whole 0×10 frame (0 bytes)"},
        {10, 0, 1920, 64, "not a whole 10×0 frame (64 bytes)"},
        {100, 100, 1920, 39'999, "not a whole 100×100 frame (39999 bytes)"},
        {1u << 31, 1u << 31, 1920, 64, "frame too large"},  // 2⁶² pixels: × 4 would wrap to 0
        {UINT32_MAX, UINT32_MAX, 1920, 64, "frame too large"},
        // The encoder's own limit is 65,500; its message comes back unchanged.
        {70'000, 1, 70'000, 70'000 * 4, "Maximum supported image dimension is 65500 pixels"},
        {1, 65'535, 1920, 65'535 * 4, "Maximum supported image dimension is 65500 pixels"},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> px(c.bytes, 7);
        const auto r = screen::encode_jpeg(c.w, c.h, px, c.max, 80);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    // Too tall after scaling; refused before a pixel is read.
    const std::size_t bytes = std::size_t{1921} * 70'000 * 4;
    const Untouched huge(bytes);
    ASSERT_NE(huge.base, MAP_FAILED);
    const auto tall = screen::encode_jpeg(1921, 70'000, huge.span(), 1920, 80);
    ASSERT_FALSE(tall);
    EXPECT_EQ(tall.error().text(), "a 1921×70000 window is too tall to send");
    const auto message = screen::capture_message(1921, 70'000, huge.span());
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().text(), "a 1921×70000 window is too tall to send");

    // The encoder keeps working after a failure.
    Frame f(16, 16);
    EXPECT_TRUE(screen::encode_jpeg(f.width, f.height, f.px, 1920, 80));
}

// ---- The capture message -----------------------------------------------------------------

const ClientMessage::Capture& capture_of(const Result<ClientMessage>& r) {
    static const ClientMessage::Capture none;
    if (!r || !r->is<ClientMessage::Capture>()) return none;
    return *r->get<ClientMessage::Capture>();
}

TEST(CaptureMessage, ScalesToAtMost1920Wide) {
    Frame f(3840, 2160);
    f.fill(200, 100, 50);
    const auto r = screen::capture_message(f.width, f.height, f.px);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->is<ClientMessage::Capture>());
    const auto& c = capture_of(r);
    EXPECT_EQ(c.media_type, "image/jpeg");
    EXPECT_EQ(c.width, 1920u);
    EXPECT_EQ(c.height, 1080u);
    const auto q80 = screen::encode_jpeg(f.width, f.height, f.px, 1920, 80);
    ASSERT_TRUE(q80);
    EXPECT_EQ(c.data, base64::encode(q80->bytes));

    const auto err = screen::capture_message(100, 100, std::vector<std::uint8_t>(39'999));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "not a whole 100×100 frame (39999 bytes)");
}

TEST(CaptureMessage, FallsBackToLowerQualitiesThenGivesUp) {
    // Noise does not compress: its height decides which quality first fits 5,900,000
    // characters of base64 (4,425,000 bytes of JPEG).
    struct Case {
        std::uint32_t height;
        int quality;  // 0: none fits
    } cases[] = {{1400, 80}, {2000, 60}, {2800, 40}, {3600, 0}};
    for (const auto& c : cases) {
        const Frame f = noise(1920, c.height);
        std::map<int, std::size_t> sizes;
        for (int q : {80, 60, 40}) {
            const auto j = screen::encode_jpeg(f.width, f.height, f.px, 1920, static_cast<std::uint8_t>(q));
            ASSERT_TRUE(j);
            sizes[q] = base64::encoded_size(j->bytes.size());
        }
        const auto r = screen::capture_message(f.width, f.height, f.px);
        if (c.quality == 0) {
            ASSERT_GT(sizes[40], 5'900'000u) << "the frame no longer overflows at quality 40";
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "the capture is too large to send");
            continue;
        }
        // The case must sit where it claims: the quality above too large, this one fitting.
        if (c.quality < 80) {
            ASSERT_GT(sizes[c.quality + 20], 5'900'000u) << c.height;
        }
        ASSERT_LE(sizes[c.quality], 5'900'000u) << c.height;
        ASSERT_TRUE(r) << r.error().text();
        const auto& m = capture_of(r);
        const auto j = screen::encode_jpeg(f.width, f.height, f.px, 1920, static_cast<std::uint8_t>(c.quality));
        EXPECT_EQ(m.data, base64::encode(j->bytes)) << c.height;
        EXPECT_EQ(m.width, 1920u);
        EXPECT_EQ(m.height, c.height);
    }
}

}  // namespace
