// The screen steps on the sizes a window capture meets: thumbnails of every frame, the
// watcher's look, and the JPEG capture with its base64 text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base64.hpp"
#include "screen.hpp"

namespace {

using namespace tarvex;

struct Frame {
    std::uint32_t width, height;
    std::vector<std::uint8_t> px;
};

std::uint64_t next(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Something like a desktop: a gradient backdrop, flat panels, and lines of small, sharp
// "text" marks, which is what costs a JPEG encoder its time on a real screen.
Frame desktop(std::uint32_t w, std::uint32_t h) {
    Frame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    std::uint64_t s = 12345;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f.px[(std::size_t{y} * w + x) * 4];
            const bool panel = (x / (w / 4)) % 2 == 1 && y > h / 10;
            std::uint8_t r = panel ? 245 : static_cast<std::uint8_t>(40 + 80 * x / w);
            std::uint8_t g = panel ? 245 : static_cast<std::uint8_t>(60 + 90 * y / h);
            std::uint8_t b = panel ? 240 : 140;
            if (panel && (y / 14) % 2 == 0 && (x / 9) % 7 != 0 && (next(s) & 3) == 0) r = g = b = 30;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    return f;
}

Frame noise(std::uint32_t w, std::uint32_t h) {
    Frame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    std::uint64_t s = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i + 8 <= f.px.size(); i += 8) {
        const std::uint64_t v = next(s);
        for (int k = 0; k < 8; ++k) f.px[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return f;
}

void BM_ThumbOf(benchmark::State& state) {
    const Frame f = desktop(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(Thumb::of(f.width, f.height, f.px));
}
BENCHMARK(BM_ThumbOf)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

void BM_WatcherLook(benchmark::State& state) {
    // A window that keeps changing a little, so every look compares against both thumbnails.
    Thumb a, b;
    for (std::size_t i = 0; i < Thumb::size; ++i) {
        a.cells[i] = static_cast<std::uint8_t>(i);
        b.cells[i] = static_cast<std::uint8_t>(i + (i % 50 == 0 ? 9 : 0));
    }
    Watcher w;
    std::uint64_t now = 0;
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.look(flip ? a : b, now));
        now += 1000;
        flip = !flip;
    }
}
BENCHMARK(BM_WatcherLook);

void BM_EncodeJpeg(benchmark::State& state) {
    const Frame f = desktop(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = screen::encode_jpeg(f.width, f.height, f.px, 1920, 80);
        bytes = r ? r->bytes.size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJpeg)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Noise is the worst case: at 3840 × 2160 it fits at quality 80 once scaled; at 1920 × 3600
// all three qualities are tried and none fits.
void BM_CaptureMessageNoise(benchmark::State& state) {
    const Frame f = noise(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(screen::capture_message(f.width, f.height, f.px));
}
BENCHMARK(BM_CaptureMessageNoise)->Args({3840, 2160})->Args({1920, 3600})->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(4'425'000);  // the largest JPEG that fits a capture
    std::uint64_t s = 7;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(next(s));
    for (auto _ : state) benchmark::DoNotOptimize(base64::encode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

}  // namespace

// A 3840×2160 window sized down to 1920×1080, as a capture of one does before its JPEG.
static void BM_Scale(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    const auto size = tarvex::screen::scaled_size(width, height, 1920);
    std::vector<std::uint8_t> out(std::size_t{size.width} * size.height * 4);
    for (auto _ : state) {
        tarvex::screen::scale(pixels, width, height, size, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Scale)->Args({3840, 2160})->Unit(benchmark::kMillisecond);
