// Converter::push on 10 ms blocks, as the capture callbacks deliver them. Counters:
//   rtf                processing time over the audio's duration
//   allocs_per_push    heap allocations per push, on average
//   allocs_per_frame   heap allocations per frame sent (each frame is one buffer)
//   allocs_frameless   heap allocations in pushes that completed no frame (must stay 0)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "audio.hpp"

namespace {
std::uint64_t allocations = 0;  // the benchmarks run on one thread

void* counted(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* counted(std::size_t size, std::align_val_t align) {
    ++allocations;
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using tarvex::audio::Converter;
using tarvex::audio::Frame;

void push_10ms(benchmark::State& state) {
    const auto rate = std::uint32_t(state.range(0));
    const auto channels = std::uint16_t(state.range(1));
    const std::size_t frames_per_block = rate / 100;
    const std::size_t block = frames_per_block * channels;

    // One second of speech-loud audio (two tones, channels slightly apart), so that the gate
    // sends every chunk: the costliest steady case.
    std::vector<float> signal(std::size_t(rate) * channels);
    for (std::size_t i = 0; i < rate; ++i) {
        const double t = double(i) / rate;
        for (std::size_t c = 0; c < channels; ++c) {
            signal[i * channels + c] = float(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t + double(c)) +
                                             0.1 * std::sin(2 * std::numbers::pi * 3100.0 * t));
        }
    }

    Converter conv(0);
    std::size_t at = 0;
    auto next = [&] {
        const float* p = signal.data() + at;
        at = (at + block) % signal.size();
        return std::span<const float>(p, block);
    };
    for (int i = 0; i < 200; ++i) (void)conv.push(next(), rate, channels);  // reach the steady state

    std::uint64_t total = 0, frames = 0, frameless = 0;
    for (auto _ : state) {
        const std::uint64_t before = allocations;
        auto pushed = conv.push(next(), rate, channels);
        std::uint64_t sent = 0;
        for (Frame& f : *pushed) {
            Frame taken = std::move(f);  // as the sink does, into the queue
            benchmark::DoNotOptimize(taken.data());
            ++sent;
        }
        const std::uint64_t made = allocations - before;
        total += made;
        frames += sent;
        if (sent == 0) frameless += made;
    }
    const double pushes = double(state.iterations());
    state.counters["rtf"] = benchmark::Counter(pushes * 0.010, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_push"] = double(total) / pushes;
    state.counters["allocs_per_frame"] = frames ? double(total) / double(frames) : 0.0;
    state.counters["allocs_frameless"] = double(frameless);
    state.counters["frames"] = double(frames);
}

BENCHMARK(push_10ms)
    ->ArgNames({"rate", "channels"})
    ->Args({44100, 1})
    ->Args({44100, 2})
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Args({96000, 1})
    ->Args({96000, 2});

}  // namespace
