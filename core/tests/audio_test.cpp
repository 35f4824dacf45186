#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "audio.hpp"
#include "protocol.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::audio;

Resampler make(std::uint32_t from, std::uint32_t to = target_rate) {
    auto r = Resampler::make(from, to);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

std::vector<float> sine(std::size_t n, double hz, std::uint32_t rate, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// Outputs that `inputs` samples allow from a fresh resampler: the n with
// floor(n * from / to) + half <= inputs - 1, that is n * from < (inputs - half) * to.
std::size_t expected_outputs(std::uint64_t inputs, std::uint32_t from, std::uint64_t half) {
    if (inputs < half + 1) return 0;
    return std::size_t(((inputs - half) * target_rate + from - 1) / from);
}

// Output n computed from its definition alone: absolute input indices (zeros before the
// start), weights read from the kernel table, eight sums over the taps by their residue, each in
// tap order, added pairwise. No history, no caching.
std::vector<float> reference(const Resampler& r, const std::vector<float>& input) {
    const auto from = std::uint64_t(r.from()), to = std::uint64_t(r.to());
    const auto half = std::int64_t(r.half());
    const auto table = r.table();
    std::vector<float> out;
    for (std::uint64_t n = 0; std::int64_t(n * from / to) + half <= std::int64_t(input.size()) - 1; ++n) {
        const auto pos = std::int64_t(n * from / to);
        const double t = double(n * from % to) / double(to);
        float part[8] = {}, wsum = 0.0f;
        for (std::int64_t k = 0; k < 2 * half; ++k) {
            const std::int64_t j = pos - half + 1 + k;
            const float x = j < 0 ? 0.0f : input[std::size_t(j)];
            const double p = std::fabs(double(half - 1 - k) + t) * 128.0;
            const auto i = std::size_t(p);
            const float w = i + 1 < table.size() ? table[i] + (table[i + 1] - table[i]) * float(p - double(i)) : 0.0f;
            part[k % 8] += x * w;
            wsum += w;
        }
        const float acc = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
        out.push_back(std::fabs(wsum) > 0.000001f ? acc / wsum : 0.0f);
    }
    return out;
}

// ---- Resampler ----

TEST(Resampler, HalfWidthsForTheTargetRate) {
    struct Case {
        std::uint32_t from;
        std::uint64_t half;
        std::size_t table;
    } cases[] = {
        {8000, 19, 19 * 128 + 2},   {16000, 0, 19 * 128 + 2}, {22050, 26, 26 * 128 + 2},
        {24000, 29, 29 * 128 + 2},  {32000, 38, 38 * 128 + 2}, {44100, 52, 52 * 128 + 2},
        {48000, 57, 7298},          {96000, 113, 113 * 128 + 2}, {768000, 904, 904 * 128 + 2},
    };
    for (const auto& c : cases) {
        const auto r = make(c.from);
        EXPECT_EQ(r.half(), c.half) << c.from;
        EXPECT_EQ(r.table().size(), c.table) << c.from;
    }
}

TEST(Resampler, KernelIsAWindowedSincThatEndsAtZero) {
    const auto r = make(48000);
    const auto table = r.table();
    const double fc = 0.85 / 3.0;
    EXPECT_NEAR(table[0], fc, 1e-6);
    // Zero crossings of the sinc at multiples of 1/fc input samples.
    EXPECT_NEAR(table[std::size_t(std::lround(128.0 / fc * 1.0))], 0.0, 2e-3);
    EXPECT_EQ(table[57 * 128], 0.0f);      // the window is 0 at the kernel's edge
    EXPECT_EQ(table[57 * 128 + 1], 0.0f);
    for (std::size_t i = 1; i < 128; ++i) EXPECT_LT(table[i], table[i - 1]);  // main lobe falls
}

TEST(Resampler, RatesOfZeroCountAsOne) {
    auto zero = make(0);
    auto one = make(1);
    EXPECT_EQ(zero.from(), 1u);
    EXPECT_EQ(zero.half(), one.half());
    EXPECT_TRUE(std::equal(zero.table().begin(), zero.table().end(), one.table().begin(), one.table().end()));
    std::vector<float> in(21, 0.5f);
    in[20] = -0.25f;
    std::vector<float> a, b;
    zero.process(in, a);
    one.process(in, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), expected_outputs(21, 1, one.half()));
    EXPECT_EQ(a.size(), 32000u);

    // Towards 0 Hz is towards 1 Hz: a ratio whose kernel would be far too wide.
    EXPECT_EQ(Resampler::make(16000, 0).error(), Resampler::make(16000, 1).error());
}

TEST(Resampler, RefusesRatesAboveTheLimit) {
    EXPECT_TRUE(Resampler::make(max_rate, target_rate).ok());
    EXPECT_TRUE(Resampler::make(max_rate, max_rate).ok());
    EXPECT_TRUE(Resampler::make(48000, 1000).ok());  // the same ratio as the highest rate's
    struct Case {
        std::uint32_t from, to;
        const char* says;
    } cases[] = {
        {max_rate + 1, target_rate, "768000"},
        {target_rate, max_rate + 1, "768000"},
        {std::numeric_limits<std::uint32_t>::max(), target_rate, "768000"},
        {48001, 1000, "48001 Hz cannot be converted to 1000 Hz"},
        {16000, 1, "cannot be converted"},
    };
    for (const auto& c : cases) {
        auto r = Resampler::make(c.from, c.to);
        ASSERT_FALSE(r.ok()) << c.from << " " << c.to;
        EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    }
}

TEST(Resampler, EqualRatesPassSamplesUnchanged) {
    auto r = make(16000);
    const std::vector<float> in = {0.0f, -0.0f, 1.5f, -1.0f, 1e-30f, 0.123f};
    std::vector<float> out = {7.0f};
    r.process(in, out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], 7.0f);  // appends, keeps what was there
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(std::signbit(out[i + 1]), std::signbit(in[i]));
        EXPECT_EQ(out[i + 1], in[i]);
    }
}

TEST(Resampler, FirstBlockAt48kHzIsDelayedByHalf) {
    auto r = make(48000);
    std::vector<float> block(480, 0.25f), out;
    r.process(block, out);
    EXPECT_EQ(out.size(), 141u);  // n = 0..140, as 3n + 57 <= 479
    for (int i = 0; i < 5; ++i) {
        out.clear();
        r.process(block, out);
        EXPECT_EQ(out.size(), 160u);
    }
}

TEST(Resampler, OutputCountsFollowTheDelayForAnyBlocking) {
    struct Case {
        std::uint32_t from;
        std::vector<std::size_t> blocks;
    } cases[] = {
        {44100, {441, 441, 441, 441}}, {44100, {1, 7, 333, 1031, 2, 52, 53}},
        {48000, {1, 1, 1, 57, 58, 480}}, {8000, {3, 80, 19, 1, 160}},
        {22050, {1000, 17, 1}},          {96000, {960, 961, 959}},
        {11025, {5, 11, 110}},           {44101, {441, 13, 997}},
    };
    for (const auto& c : cases) {
        auto r = make(c.from);
        std::uint64_t inputs = 0, outputs = 0;
        std::vector<float> out;
        for (const std::size_t n : c.blocks) {
            const auto block = sine(n, 440.0, c.from);
            out.clear();
            r.process(block, out);
            inputs += n;
            outputs += out.size();
            EXPECT_EQ(outputs, expected_outputs(inputs, c.from, r.half())) << c.from << " after " << inputs;
        }
    }
}

TEST(Resampler, MatchesItsDefinitionToTheBitWhateverTheBlocks) {
    // 48 kHz and 44.1 kHz use the cached weights; 44,101 Hz computes them per output; 8 kHz
    // upsamples.
    const std::vector<std::size_t> blocks = {1, 7, 333, 1031, 2, 441, 4000, 99};
    for (const std::uint32_t from : {48000u, 44100u, 44101u, 8000u, 96000u}) {
        std::vector<float> input;
        for (const std::size_t n : blocks) {
            const auto part = sine(n, 1000.0 + double(n), from, 0.9);
            input.insert(input.end(), part.begin(), part.end());
        }
        auto r = make(from);
        std::vector<float> out;
        std::size_t at = 0;
        for (const std::size_t n : blocks) {
            r.process(std::span(input).subspan(at, n), out);
            at += n;
        }
        const auto want = reference(make(from), input);
        ASSERT_EQ(out.size(), want.size()) << from;
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], want[i]) << from << " output " << i;
    }
}

TEST(Resampler, PlainVectorsGiveTheBitsOfTheWidestWhateverTheRatesAndBlocks) {
    // Noise in [-1, 1) from a fixed generator: every tap's product counts.
    std::uint32_t state = 12345;
    std::vector<float> input(20000);
    for (float& x : input) {
        state = state * 1664525u + 1013904223u;
        x = float(state >> 8) / float(1u << 23) - 1.0f;
    }
    const std::vector<std::size_t> blocks = {1, 7, 333, 1031, 2, 441, 4000, 99, 480, 13000};
    // Cached weights (48, 44.1, 96 kHz), weights per output (44,101 Hz), upsampling (8 kHz).
    for (const std::uint32_t from : {48000u, 44100u, 44101u, 8000u, 96000u}) {
        auto widest = Resampler::make(from, target_rate, Resampler::Vectors::Widest);
        auto plain = Resampler::make(from, target_rate, Resampler::Vectors::Plain);
        ASSERT_TRUE(widest.ok() && plain.ok());
        std::vector<float> a, b;
        std::size_t at = 0;
        for (const std::size_t n : blocks) {
            widest->process(std::span(input).subspan(at, n), a);
            plain->process(std::span(input).subspan(at, n), b);
            at += n;
        }
        ASSERT_EQ(a.size(), b.size()) << from;
        ASSERT_GT(a.size(), 1000u) << from;
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << from << " output " << i;
    }
}

TEST(Resampler, PassesTheBandAndStopsAliases) {
    struct Case {
        std::uint32_t from;
        double hz;
        double min_gain, max_gain;
    } cases[] = {
        {48000, 1000.0, 0.999, 1.001},  {48000, 6000.0, 0.98, 1.0}, {48000, 9000.0, 0.0, 0.001},
        {48000, 15000.0, 0.0, 0.001},   {44100, 1000.0, 0.999, 1.001}, {44100, 10000.0, 0.0, 0.001},
        {8000, 3000.0, 0.98, 1.0},     {96000, 30000.0, 0.0, 0.001},
    };
    for (const auto& c : cases) {
        auto r = make(c.from);
        std::vector<float> out;
        r.process(sine(c.from, c.hz, c.from, 0.5), out);  // one second
        float peak = 0.0f;
        for (std::size_t i = 2000; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
        EXPECT_GE(peak / 0.5, c.min_gain) << c.from << " " << c.hz;
        EXPECT_LE(peak / 0.5, c.max_gain) << c.from << " " << c.hz;
    }
}

TEST(Resampler, ConstantSignalKeepsItsLevel) {
    for (const std::uint32_t from : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        auto r = make(from);
        std::vector<float> out;
        r.process(std::vector<float>(from / 2, 0.3f), out);
        for (std::size_t i = 200; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.3f, 1e-5) << from << " " << i;
    }
}

// ---- Frames ----

TEST(Frames, DurationsCountWholeFramesRoundingUp) {
    EXPECT_EQ(frames_in(0ms), 0u);
    EXPECT_EQ(frames_in(-frame_length), 0u);
    EXPECT_EQ(frames_in(1ms), 1u);
    EXPECT_EQ(frames_in(frame_length), 1u);
    EXPECT_EQ(frames_in(frame_length + 1ms), 2u);
    EXPECT_EQ(frames_in(3 * frame_length), 3u);
    // The size the send buffer and the tests count with is the protocol's own.
    EXPECT_EQ(protocol::audio_frame(1, std::vector<std::int16_t>(chunk_length, 7)).size(), frame_bytes);
}

// ---- Gate ----

std::vector<std::int16_t> constant_chunk(std::int16_t value) { return std::vector<std::int16_t>(chunk_length, value); }

TEST(Gate, LevelIsRmsOverFullScale) {
    EXPECT_EQ(Gate::level({}), 0.0f);
    EXPECT_EQ(Gate::level(constant_chunk(0)), 0.0f);
    EXPECT_EQ(Gate::level(constant_chunk(-16384)), 0.5f);
    EXPECT_EQ(Gate::level(constant_chunk(-32768)), 1.0f);
    std::vector<std::int16_t> sparse(chunk_length, 0);
    for (std::size_t i = 0; i < chunk_length; i += 4) sparse[i] = 8192;  // a quarter of the samples at 1/4
    EXPECT_EQ(Gate::level(sparse), 0.125f);
}

// The level's definition: the squares over full scale added up in doubles, one after another.
float level_by_definition(std::span<const std::int16_t> chunk) {
    double sum = 0.0;
    for (const std::int16_t s : chunk) sum += (double(s) / 32768.0) * (double(s) / 32768.0);
    return float(std::sqrt(sum / double(chunk.size())));
}

TEST(Gate, LevelIsItsDefinitionToTheBit) {
    std::uint32_t state = 777;
    std::vector<std::int16_t> noise(chunk_length), edges(chunk_length), odd(1601);
    for (auto& s : noise) {
        state = state * 1664525u + 1013904223u;
        s = std::int16_t(state >> 16);
    }
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : 1;
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = std::int16_t(i * 37 % 65536 - 32768);
    for (const auto& chunk : {noise, edges, odd, constant_chunk(-32768), constant_chunk(163)})
        EXPECT_EQ(std::bit_cast<std::uint32_t>(Gate::level(chunk)), std::bit_cast<std::uint32_t>(level_by_definition(chunk)));
}

TEST(Gate, ThresholdItselfIsLoud) {
    // The threshold is 163.84 / 32768. Chunks of 163s and 164s come close to it in steps of
    // 327 in the sum of squares; turning two 164s into 163 and 165 adds 2, finer than one step
    // of the level's float, so some chunk lands on the threshold exactly.
    std::vector<std::int16_t> chunk(chunk_length, 163);
    std::size_t raised = 0;
    while (Gate::level(chunk) < gate_threshold) chunk[raised++] = 164;
    chunk[--raised] = 163;
    std::vector<std::int16_t> below = chunk;
    for (std::size_t pair = 0; Gate::level(chunk) < gate_threshold; pair += 2) {
        ASSERT_LT(pair + 1, raised);
        below = chunk;
        chunk[pair] = 163;
        chunk[pair + 1] = 165;
    }
    ASSERT_EQ(Gate::level(chunk), gate_threshold) << "no chunk sits exactly on the threshold";
    ASSERT_LT(Gate::level(below), gate_threshold);

    Gate at;
    EXPECT_EQ(at.pass(std::span<const std::int16_t, chunk_length>(chunk)).size(), 1u);
    EXPECT_TRUE(at.open());

    Gate under;
    EXPECT_EQ(under.pass(std::span<const std::int16_t, chunk_length>(below)).size(), 0u);
    EXPECT_FALSE(under.open());
    EXPECT_EQ(under.held(), 1u);
}

TEST(Gate, PreRollAndHang) {
    // Quiet chunks carry small distinct values (levels far below 0.005, i.e. 163.84), loud ones
    // 1000 and up; each step lists the values of the chunks sent, oldest first. The gate's times
    // are counted in chunks: pre_roll (0.3 s) and hang (1.5 s).
    struct Step {
        std::int16_t value;
        std::vector<std::int16_t> sent;
    };
    std::vector<Step> steps;
    std::int16_t next = 0;
    std::vector<std::int16_t> unsent;  // the quiet chunks held back since the last loud one
    // `n` quiet chunks, each sent at once (within a hang) or held back.
    const auto quiet = [&](std::size_t n, bool sent) {
        for (std::size_t i = 0; i < n; ++i) {
            next = std::int16_t(next % 150 + 1);
            if (!sent) unsent.push_back(next);
            steps.push_back({next, sent ? std::vector<std::int16_t>{next} : std::vector<std::int16_t>{}});
        }
    };
    // A loud chunk: the newest pre_roll quiet chunks held back go ahead of it.
    const auto loud = [&](std::int16_t value) {
        const auto from = unsent.size() - std::min(unsent.size(), pre_roll);
        std::vector<std::int16_t> sent(unsent.begin() + std::ptrdiff_t(from), unsent.end());
        sent.push_back(value);
        unsent.clear();
        steps.push_back({value, sent});
    };
    quiet(pre_roll + 2, false);  // silence from the start sends nothing
    loud(1000);                  // the newest pre_roll quiet ones go first
    loud(1001);                  // loud again: nothing was held
    quiet(hang, true);
    quiet(pre_roll + 2, false);  // the first quiet one after the hang is held
    loud(1002);
    loud(-1003);  // loudness counts the magnitude
    quiet(1, true);  // the hang starts again
    loud(1004);      // a loud chunk inside the hang ends it; nothing held
    quiet(1, true);

    Gate gate;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto chunk = constant_chunk(steps[i].value);
        std::vector<std::int16_t> sent;
        for (const auto& c : gate.pass(std::span<const std::int16_t, chunk_length>(chunk))) {
            ASSERT_EQ(c.size(), chunk_length);
            for (const auto s : c) ASSERT_EQ(s, c[0]);  // chunks come back whole, not mixed up
            sent.push_back(c[0]);
        }
        EXPECT_EQ(sent, steps[i].sent) << "step " << i << " value " << steps[i].value;
        EXPECT_LE(gate.held(), pre_roll);
    }
}

// ---- Converter ----

std::vector<std::uint8_t> frame_bytes(std::uint8_t source, const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out = {source};
    for (const std::int16_t s : samples) {
        out.push_back(std::uint8_t(std::uint16_t(s) & 0xFF));
        out.push_back(std::uint8_t(std::uint16_t(s) >> 8));
    }
    return out;
}

std::vector<Frame> take(Result<std::span<Frame>> pushed) {
    EXPECT_TRUE(pushed.ok());
    if (!pushed.ok()) return {};
    return {std::make_move_iterator(pushed->begin()), std::make_move_iterator(pushed->end())};
}

TEST(Converter, SixteenKilohertzMonoBecomesExactFrameBytes) {
    Converter conv(1);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Sample in, 16-bit value out.
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.5f, 32767},   {-1.0f, -32767}, {0.5f, 16384},  {-0.5f, -16384},  // halves away from zero
        {-1.5f, -32767}, {0.25f, 8192},   {1e-6f, 0},     {-0.0f, 0},
        {nan, 0},        {inf, 0},        {-inf, 0},      {1.0f, 32767},
        {0.0000153f, 1}, {-0.0000153f, -1},
    };
    std::vector<float> in(chunk_length, 0.1f);
    std::vector<std::int16_t> want(chunk_length, 3277);  // 3276.7 rounds up
    for (std::size_t i = 0; i < cases.size(); ++i) {
        in[i] = cases[i].first;
        want[i] = cases[i].second;
    }
    const std::size_t part = chunk_length * 5 / 8;
    auto frames = take(conv.push(std::span(in).first(part), 16000, 1));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(conv.pending(), part);
    frames = take(conv.push(std::span(in).subspan(part), 16000, 1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 1 + 2 * chunk_length);
    EXPECT_EQ(frames[0], frame_bytes(1, want));
    EXPECT_EQ(conv.pending(), 0u);
}

TEST(Converter, MixesChannelsAndIgnoresAnIncompleteGroup) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    struct Case {
        std::vector<float> samples;
        std::uint16_t channels;
        std::vector<std::int16_t> mono;
    } cases[] = {
        {{0.5f, 0.25f, -1.0f, 1.0f, 0.2f, 0.2f, 0.9f}, 2, {12288, 0, 6553}},  // 7th sample ignored
        {{nan, 0.2f, inf, 0.2f, inf, -inf, max, max}, 2, {0, 0, 0, 0}},        // max + max overflows
        {{0.3f, 0.3f, 0.3f, -0.9f, 0.0f, 0.0f, 1.0f, 1.0f}, 3, {9830, -9830}},
        {{0.1f, 0.2f}, 3, {}},
        {{1.0f, -1.0f, 0.5f, 0.5f, -0.5f, 0.5f}, 6, {5461}},
    };
    for (const auto& c : cases) {
        Converter conv(0);
        auto pushed = conv.push(c.samples, 16000, c.channels);
        ASSERT_TRUE(pushed.ok());
        EXPECT_TRUE(pushed->empty());
        EXPECT_EQ(conv.pending(), c.mono.size());
        // Fill the rest of the chunk loudly to see the mixed values in the frame.
        std::vector<float> rest(chunk_length - c.mono.size(), 0.5f);
        auto frames = take(conv.push(rest, 16000, 1));
        ASSERT_EQ(frames.size(), 1u);
        std::vector<std::int16_t> want = c.mono;
        want.resize(chunk_length, 16384);
        EXPECT_EQ(frames[0], frame_bytes(0, want)) << c.channels << " channels";
    }
}

TEST(Converter, IgnoresEmptyRatesAndChannelsAndRefusesHugeRates) {
    Converter conv(0);
    std::vector<float> block(480, 0.5f);
    ASSERT_TRUE(conv.push(block, 48000, 1).ok());
    EXPECT_EQ(conv.pending(), 141u);

    for (auto [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{0, 1}, {48000, 0}, {0, 0}}) {
        auto pushed = conv.push(block, rate, channels);
        ASSERT_TRUE(pushed.ok());
        EXPECT_TRUE(pushed->empty());
    }
    for (const std::uint32_t rate : {max_rate + 1, std::numeric_limits<std::uint32_t>::max()}) {
        auto pushed = conv.push(block, rate, 2);
        ASSERT_FALSE(pushed.ok()) << rate;
        EXPECT_NE(pushed.error().text().find(std::to_string(rate)), std::string::npos) << pushed.error().text();
    }
    // Nothing changed: the 48 kHz resampler carries on where it was.
    EXPECT_EQ(conv.rate(), 48000u);
    EXPECT_EQ(conv.pending(), 141u);
    ASSERT_TRUE(conv.push(block, 48000, 1).ok());
    EXPECT_EQ(conv.pending(), 301u);

    ASSERT_TRUE(conv.push(block, max_rate, 1).ok());
    EXPECT_EQ(conv.rate(), max_rate);
}

TEST(Converter, FortyEightKilohertzBlocksFillChunksOnTime) {
    Converter conv(0);
    const auto signal = sine(48000, 440.0, 48000, 0.5);
    std::size_t frames = 0;
    for (std::size_t b = 0; b < 100; ++b) {
        auto pushed = conv.push(std::span(signal).subspan(b * 480, 480), 48000, 1);
        ASSERT_TRUE(pushed.ok());
        frames += pushed->size();
        const std::size_t produced = 141 + 160 * b;
        EXPECT_EQ(conv.pending(), produced % chunk_length) << "block " << b;
        EXPECT_EQ(frames, produced / chunk_length) << "block " << b;  // loud all along: every chunk goes
    }
}

TEST(Converter, OddBlocksAndChannelsGiveTheSameFramesAs441SampleBlocks) {
    // Two seconds of a loud stereo tone at 44.1 kHz, whose channels mix to the same mono values.
    const auto left = sine(88200, 523.0, 44100, 0.6);
    std::vector<float> stereo(2 * left.size());
    for (std::size_t i = 0; i < left.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = left[i];

    auto run = [](std::span<const float> samples, std::uint16_t channels, const std::vector<std::size_t>& sizes) {
        Converter conv(1);
        std::vector<Frame> frames;
        std::size_t at = 0;
        for (std::size_t b = 0; at < samples.size(); ++b) {
            const std::size_t n = std::min(sizes[b % sizes.size()] * channels, samples.size() - at);
            for (auto& f : take(conv.push(samples.subspan(at, n), 44100, channels))) frames.push_back(std::move(f));
            at += n;
        }
        return frames;
    };
    const auto plain = run(left, 1, {441});
    // All loud, so every full chunk goes.
    ASSERT_EQ(plain.size(), expected_outputs(88200, 44100, 52) / chunk_length);
    ASSERT_EQ(plain.size(), 19u);
    EXPECT_EQ(run(left, 1, {1, 7, 333, 1031, 2, 52, 53}), plain);
    EXPECT_EQ(run(stereo, 2, {441}), plain);
    EXPECT_EQ(run(stereo, 2, {17, 1, 999}), plain);
}

TEST(Converter, NewRateStartsAFreshResamplerAndKeepsTheChunk) {
    Converter conv(0);
    const auto at48 = sine(960, 440.0, 48000);
    ASSERT_TRUE(conv.push(at48, 48000, 1).ok());
    EXPECT_EQ(conv.pending(), 301u);

    const auto at44 = sine(441, 440.0, 44100);
    ASSERT_TRUE(conv.push(at44, 44100, 1).ok());
    EXPECT_EQ(conv.rate(), 44100u);
    // The new resampler's history starts with zeros: its first block is delayed by its own half.
    EXPECT_EQ(conv.pending(), 301u + expected_outputs(441, 44100, 52));

    // And back to 48 kHz: fresh again, so 141 more from a 480-sample block.
    const std::size_t before = conv.pending();
    ASSERT_TRUE(conv.push(std::span(at48).first(480), 48000, 1).ok());
    EXPECT_EQ(conv.pending(), before + 141);
}

TEST(Converter, OverflowingResamplerSumsBecomeSilence) {
    // Full-scale floats overflow the resampler's sums; such values must not reach the 16-bit
    // conversion as infinities (nor as NaN).
    Converter conv(0);
    std::vector<float> block(48000, std::numeric_limits<float>::max());
    auto frames = take(conv.push(block, 48000, 1));
    ASSERT_FALSE(frames.empty());
    std::size_t zeros = 0;
    for (const auto& f : frames) {
        for (std::size_t i = 1; i < f.size(); i += 2) {
            const auto s = std::int16_t(std::uint16_t(f[i] | (f[i + 1] << 8)));
            ASSERT_TRUE(s == 0 || s == 32767) << s;
            zeros += s == 0;
        }
    }
    EXPECT_GT(zeros, 0u);
}

TEST(Converter, SilenceSendsNothingUntilSpeechThenPreRollFirst) {
    Converter conv(1);
    std::vector<float> quiet(chunk_length * 5, 0.001f);  // level 0.001: below the threshold
    auto frames = take(conv.push(quiet, 16000, 1));
    EXPECT_TRUE(frames.empty());

    std::vector<float> loud(chunk_length, 0.5f);
    frames = take(conv.push(loud, 16000, 1));
    ASSERT_EQ(frames.size(), 4u);
    const auto quiet_frame = frame_bytes(1, std::vector<std::int16_t>(chunk_length, 33));
    EXPECT_EQ(frames[0], quiet_frame);
    EXPECT_EQ(frames[1], quiet_frame);
    EXPECT_EQ(frames[2], quiet_frame);
    EXPECT_EQ(frames[3], frame_bytes(1, std::vector<std::int16_t>(chunk_length, 16384)));
}

}  // namespace
