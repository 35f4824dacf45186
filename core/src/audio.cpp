#include "audio.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <string>

#include "protocol.hpp"

namespace tarvex::audio {

namespace {

// Above this many cached weights the rates' ratio is too ragged to be worth it (44.1 kHz
// needs 160 rows of 104, about 17,000).
constexpr std::uint64_t max_cached_weights = std::uint64_t{1} << 17;

// What the steady state takes without growing: blocks of up to 9600 frames, 200 ms at 48 kHz
// (sources deliver 10 to 40 ms); a larger block grows the buffers once.
constexpr std::size_t reserved_block = 9600;
constexpr std::size_t reserved_frames = 16;

// Outputs the resampler computes side by side, and the floats of one vector of sums.
constexpr std::size_t lanes = 4;
constexpr std::uint64_t width = 8;
// Zeros kept past the history: a row of taps rounded up to whole vectors reads at most
// width - 1 samples past the last tap.
constexpr std::size_t history_pad = width;

// round(clamp(s, -1, 1) * 32767), halves away from zero. The resampler's sums can overflow on
// absurd input; a value that is not finite carries no sound and becomes 0.
std::int16_t to_sample(float s) {
    if (!std::isfinite(s)) return 0;
    const float x = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
    auto i = std::int32_t(x);        // toward zero
    const float rest = x - float(i);  // exact
    i += int(rest >= 0.5f) - int(rest <= -0.5f);
    return std::int16_t(i);
}

// Four floats side by side, as every x86-64 processor holds them in one register. Each lane
// takes exactly the steps of the one-sample code.
using Four = float __attribute__((vector_size(16)));
using FourInts = std::int32_t __attribute__((vector_size(16)));

Four load(const float* p) {
    Four v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// All ones in the lanes where x is finite.
FourInts finite(Four x) {
    FourInts bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000) != 0x7f800000;
}

// x where it is finite, else +0: the same as isfinite(x) ? x : 0.0f, lane by lane.
Four finite_or_zero(Four x) {
    FourInts bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= finite(x);
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// to_sample of n samples into `out`.
void to_samples(const float* in, std::size_t n, std::int16_t* out) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const Four s = load(in + k);
        Four c = s < -1.0f ? Four{} - 1.0f : s;  // std::clamp's comparisons, in its order
        c = 1.0f < c ? Four{} + 1.0f : c;
        const Four x = finite_or_zero(c) * 32767.0f;
        FourInts i = __builtin_convertvector(x, FourInts);  // toward zero
        const Four rest = x - __builtin_convertvector(i, Four);
        // A true comparison is -1 in its lane.
        i = (i - (rest >= 0.5f) + (rest <= -0.5f)) & finite(s);
        for (int l = 0; l < 4; ++l) out[k + l] = std::int16_t(i[l]);
    }
    for (; k < n; ++k) out[k] = to_sample(in[k]);
}

}  // namespace

// ---- Resampler ----

Result<Resampler> Resampler::make(std::uint32_t from, std::uint32_t to, Vectors vectors) {
    from = std::max<std::uint32_t>(from, 1);
    to = std::max<std::uint32_t>(to, 1);
    if (from > max_rate || to > max_rate) {
        return Error("a sample rate of " + std::to_string(std::max(from, to)) + " Hz is above the " +
                     std::to_string(max_rate) + " Hz that can be converted");
    }
    // The kernel widens with the ratio; no ratio wider than the highest rate to the target's.
    if (std::uint64_t(from) * target_rate > std::uint64_t(max_rate) * to) {
        return Error("a sample rate of " + std::to_string(from) + " Hz cannot be converted to " + std::to_string(to) +
                     " Hz");
    }
    Resampler r;
    r.from_ = from;
    r.to_ = to;

    const double fc = 2.0 * cutoff_factor * std::min(double(to) / double(from), 1.0);
    const auto half = std::uint64_t(std::ceil(double(zero_crossings) / fc));
    r.table_.resize(half * table_phases + 2);
    for (std::size_t i = 0; i < r.table_.size(); ++i) {
        const double x = double(i) / double(table_phases);
        const double u = x / double(half);
        const double w = u < 1.0 ? 0.42 + 0.5 * std::cos(std::numbers::pi * u) +
                                       0.08 * std::cos(2.0 * std::numbers::pi * u)
                                 : 0.0;
        double k = fc;
        if (std::fabs(x * fc) >= 1e-9) {
            const double a = std::numbers::pi * x * fc;
            k = fc * std::sin(a) / a;
        }
        r.table_[i] = float(w * k);
    }
    r.half_ = from == to ? 0 : half;
    r.history_.assign(r.half_ + history_pad, 0.0f);
    r.history_.reserve(4 * r.half_ + history_pad + reserved_block);
    r.start_ = -std::int64_t(r.half_);
    r.plain_ = vectors == Vectors::Plain;

    if (r.half_ > 0) {
        const std::uint64_t taps = 2 * r.half_;
        r.stride_ = (taps + width - 1) / width * width;
        // Every frac_ is a multiple of gcd(from, to): row_ is frac_ in those units.
        const std::uint64_t unit = std::gcd(from, to);
        r.rows_ = to / unit;
        r.row_step_ = (from % to) / unit;
        r.cache_all_ = r.rows_ * taps <= max_cached_weights;
        r.weights_.resize(r.cache_all_ ? r.rows_ * r.stride_ : lanes * r.stride_);
        r.weight_sums_.resize(r.cache_all_ ? r.rows_ : 0);
        if (r.cache_all_)
            for (std::uint64_t row = 0; row < r.rows_; ++row) r.weights_for(row * unit, row, &r.weight_sums_[row]);
    }
    return r;
}

// The taps' weights for an output at distance frac / to past its position, linearly
// interpolated between the table's phases, into row `row` of weights_; their sum in tap order
// goes to *sum.
const float* Resampler::weights_for(std::uint64_t frac, std::size_t row, float* sum) {
    const std::uint64_t taps = 2 * half_;
    float* w = weights_.data() + row * stride_;
    const double t = double(frac) / double(to_);
    const std::size_t size = table_.size();
    const float* table = table_.data();
    float total = 0.0f;
    for (std::uint64_t k = 0; k < taps; ++k) {
        const double d = double(std::int64_t(half_) - 1 - std::int64_t(k)) + t;
        const double p = std::fabs(d) * double(table_phases);
        const auto i = std::size_t(p);
        float weight = 0.0f;
        if (i + 1 < size) {
            const float f = float(p - double(i));
            weight = table[i] + (table[i + 1] - table[i]) * f;
        }
        w[k] = weight;
        total += weight;
    }
    *sum = total;
    return w;
}

namespace {

// Dividing by the weights' sum gives exactly unit gain for a constant signal.
float normalised(float acc, float wsum) { return std::fabs(wsum) > 0.000001f ? acc / wsum : 0.0f; }

using Eight = float __attribute__((vector_size(32)));

// What one pass of the sums takes: the first tap and the weights of each lane's output.
struct Lanes {
    std::array<const float*, lanes> h;
    std::array<const float*, lanes> w;
};

// The weighted sums of `taps` samples (whole vectors, the weights 0 past the kernel's end) for
// the outputs of all lanes, each in the order every output uses: eight running sums, each over
// the taps of its residue in tap order (the lanes of one vector), then added pairwise as
// ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)). The zero weights past the end add ±0 to
// sums that start at +0 and so are never −0: they change no bit. The same bits whatever the
// blocks and whatever the machine; the outputs side by side let their adds overlap.
void dots_plain(const Lanes& in, std::uint64_t taps, float* out) {
    Eight a[lanes] = {};
    for (std::uint64_t k = 0; k < taps; k += width) {
        for (std::size_t l = 0; l < lanes; ++l) {
            Eight x, y;
            std::memcpy(&x, in.h[l] + k, sizeof x);
            std::memcpy(&y, in.w[l] + k, sizeof y);
            a[l] += x * y;
        }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        float p[width];
        std::memcpy(p, &a[l], sizeof p);
        out[l] = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    }
}

#if defined(__x86_64__)
// The same with AVX2, each output's eight sums one register, and the four outputs' pairwise
// adds done together: the horizontal adds pair neighbours exactly as above. No FMA: a fused
// multiply-add would round differently.
__attribute__((target("avx2"))) void dots_avx2(const Lanes& in, std::uint64_t taps, float* out) {
    static_assert(lanes == 4 && width == 8);
    const float *h0 = in.h[0], *h1 = in.h[1], *h2 = in.h[2], *h3 = in.h[3];
    const float *w0 = in.w[0], *w1 = in.w[1], *w2 = in.w[2], *w3 = in.w[3];
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint64_t k = 0; k < taps; k += width) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(h0 + k), _mm256_loadu_ps(w0 + k)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(h1 + k), _mm256_loadu_ps(w1 + k)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(h2 + k), _mm256_loadu_ps(w2 + k)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(h3 + k), _mm256_loadu_ps(w3 + k)));
    }
    // Lane l of the low half: output l's (p0 + p1) + (p2 + p3); of the high half, its
    // (p4 + p5) + (p6 + p7).
    const __m256 quads = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(quads), _mm256_extractf128_ps(quads, 1)));
}

#endif

using Dots = void (*)(const Lanes&, std::uint64_t, float*);
const Dots dots_widest = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return dots_avx2;
#endif
    return dots_plain;
}();

}  // namespace

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
    if (half_ == 0) {
        out.insert(out.end(), input.begin(), input.end());
        return;
    }
    history_.insert(history_.end() - history_pad, input.begin(), input.end());

    const std::uint64_t q = from_ / to_;
    const std::uint64_t r = from_ % to_;
    const std::int64_t half = std::int64_t(half_);
    const std::uint64_t stride = stride_;
    const std::size_t samples = history_.size() - history_pad;
    const std::int64_t last = start_ + std::int64_t(samples) - 1;
    const float* history = history_.data();
    const Dots dots = plain_ ? dots_plain : dots_widest;

    // The position in locals while the outputs are made: the stores below may not be taken to
    // touch it, so it stays in registers.
    std::int64_t pos = pos_;
    std::uint64_t frac = frac_, row = row_;
    const std::int64_t first_tap = 1 - half - start_;  // less pos: the history index of its first tap
    Lanes in;
    std::array<float, lanes> wsum, acc;
    // Outputs of the lanes up to n; lanes without one of their own repeat the first, which is
    // thrown away.
    const auto sums = [&](std::size_t n) {
        for (std::size_t l = n; l < lanes; ++l) {
            in.h[l] = in.h[0];
            in.w[l] = in.w[0];
        }
        dots(in, stride, acc.data());
        for (std::size_t l = 0; l < n; ++l) out.push_back(normalised(acc[l], wsum[l]));
    };
    // The outputs one after the other: `at` (the fraction, or the row) moves on by `step` and
    // past `whole` moves the position on by one more; `weights(at, lane)` gives an output's.
    const auto stepping = [&](std::uint64_t& at, std::uint64_t step, std::uint64_t whole, auto weights) {
        while (pos + half <= last) {
            std::size_t n = 0;
            for (; n < lanes && pos + half <= last; ++n) {
                in.w[n] = weights(at, n);
                in.h[n] = history + (pos + first_tap);
                pos += std::int64_t(q);
                at += step;
                if (at >= whole) {
                    at -= whole;
                    pos += 1;
                }
            }
            sums(n);
        }
    };
    if (cache_all_ && r == 0) {
        // A whole ratio (48 and 96 kHz): every output has the one row of weights, and each is q
        // samples after the one before.
        in.w.fill(weights_.data());
        wsum.fill(weight_sums_[0]);
        while (pos + half <= last) {
            std::size_t n = 0;
            for (; n < lanes && pos + half <= last; ++n, pos += std::int64_t(q)) in.h[n] = history + (pos + first_tap);
            sums(n);
        }
    } else if (cache_all_) {
        // Each output takes its row of weights; the fraction is the row in units of
        // gcd(from, to), so the row alone tells when the position moves on by one more.
        const float* rows = weights_.data();
        const float* row_sums = weight_sums_.data();
        stepping(row, row_step_, rows_, [&](std::uint64_t at, std::size_t n) {
            wsum[n] = row_sums[at];
            return rows + at * stride;
        });
        frac = row * (to_ / rows_);
    } else {
        stepping(frac, r, to_, [&](std::uint64_t at, std::size_t n) { return weights_for(at, n, &wsum[n]); });
    }
    pos_ = pos;
    frac_ = frac;
    row_ = row;

    const std::int64_t first = pos_ - half + 1;
    if (first > start_) {
        const auto drop = std::size_t(std::min<std::int64_t>(first - start_, std::int64_t(samples)));
        history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(drop));
        start_ += std::int64_t(drop);
    }
}

// ---- Gate ----

Gate::Gate() : slots_((pre_roll + 1) * chunk_length) {}

float Gate::level(std::span<const std::int16_t> chunk) {
    if (chunk.empty()) return 0.0f;
    // The sum of (s / 32768)² in doubles, added up in order, is exact for up to 2²² samples:
    // each square is a multiple of 2⁻³⁰ of at most 1, so every partial sum is one below 2²³,
    // which a double holds exactly. It is then Σs² / 2³⁰, whose whole numbers add up the same in
    // any order (and side by side); longer chunks keep the doubles.
    if (chunk.size() <= (std::size_t{1} << 22)) {
        std::int64_t squares = 0;
        for (const std::int16_t s : chunk) squares += std::int32_t{s} * std::int32_t{s};
        return float(std::sqrt(double(squares) / 1073741824.0 / double(chunk.size())));
    }
    double sum = 0.0;
    for (const std::int16_t s : chunk) {
        const double v = double(s) / 32768.0;
        sum += v * v;
    }
    return float(std::sqrt(sum / double(chunk.size())));
}

std::span<const std::span<const std::int16_t>> Gate::pass(std::span<const std::int16_t, chunk_length> chunk) {
    constexpr std::size_t ring = pre_roll + 1;
    const std::size_t slot = (head_ + held_) % ring;
    std::int16_t* dst = slots_.data() + slot * chunk_length;
    std::memcpy(dst, chunk.data(), chunk_length * sizeof(std::int16_t));
    const std::span<const std::int16_t> stored(dst, chunk_length);

    if (level(stored) >= threshold_) {
        quiet_ = 0;
        open_ = true;
        for (std::size_t n = 0; n < held_; ++n) {
            out_[n] = std::span<const std::int16_t>(slots_.data() + ((head_ + n) % ring) * chunk_length, chunk_length);
        }
        out_[held_] = stored;
        const std::size_t count = held_ + 1;
        head_ = (slot + 1) % ring;
        held_ = 0;
        return std::span(out_.data(), count);
    }

    if (quiet_ != std::numeric_limits<std::uint64_t>::max()) ++quiet_;
    if (quiet_ <= hang && open_) {
        out_[0] = stored;
        head_ = (slot + 1) % ring;
        return std::span(out_.data(), 1);
    }
    open_ = false;
    if (held_ == pre_roll) {
        head_ = (head_ + 1) % ring;  // the oldest held chunk is dropped; its slot is the next free
    } else {
        ++held_;
    }
    return {};
}

// ---- Converter ----

Converter::Converter(std::uint8_t source) : source_(source) {
    mono_.reserve(reserved_block);
    resampled_.reserve(reserved_block);
    frames_.reserve(reserved_frames);
}

std::optional<std::uint32_t> Converter::rate() const {
    if (!resampler_) return std::nullopt;
    return resampler_->from();
}

Result<std::span<Frame>> Converter::push(std::span<const float> samples, std::uint32_t rate,
                                         std::uint16_t channels) {
    frames_.clear();
    if (rate == 0 || channels == 0) return std::span<Frame>();
    if (!resampler_ || resampler_->from() != rate) {
        auto made = Resampler::make(rate, target_rate);
        if (!made) return std::move(made).error();
        resampler_.emplace(std::move(made).value());
    }

    // Sums start from -0.0, so a lone channel is copied unchanged (-0.0 + x is x, bit for bit).
    const std::size_t groups = samples.size() / channels;
    mono_.resize(groups);
    float* mono = mono_.data();
    const float* in = samples.data();
    if (channels == 1) {
        std::size_t g = 0;
        for (; g + 4 <= groups; g += 4) {
            const Four m = finite_or_zero(load(in + g));
            std::memcpy(mono + g, &m, sizeof m);
        }
        for (; g < groups; ++g) mono[g] = std::isfinite(in[g]) ? in[g] : 0.0f;
    } else if (channels == 2) {
        std::size_t g = 0;
        for (; g + 4 <= groups; g += 4) {
            const Four lo = load(in + 2 * g), hi = load(in + 2 * g + 4);
            const Four left = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
            const Four right = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
            const Four m = finite_or_zero((left + right) / 2.0f);
            std::memcpy(mono + g, &m, sizeof m);
        }
        for (; g < groups; ++g) {
            const float mean = (in[2 * g] + in[2 * g + 1]) / 2.0f;
            mono[g] = std::isfinite(mean) ? mean : 0.0f;
        }
    } else {
        const float count = float(channels);
        for (std::size_t g = 0; g < groups; ++g) {
            const float* group = in + g * channels;
            float sum = -0.0f;
            for (std::uint16_t c = 0; c < channels; ++c) sum += group[c];
            const float mean = sum / count;
            mono[g] = std::isfinite(mean) ? mean : 0.0f;
        }
    }

    resampled_.clear();
    resampler_->process(mono_, resampled_);

    for (std::size_t at = 0; at < resampled_.size();) {
        const std::size_t n = std::min(resampled_.size() - at, chunk_length - filled_);
        to_samples(resampled_.data() + at, n, chunk_.data() + filled_);
        filled_ += n;
        at += n;
        if (filled_ == chunk_length) chunk_done();
    }
    return std::span<Frame>(frames_);
}

void Converter::chunk_done() {
    filled_ = 0;
    for (const auto& passed : gate_.pass(chunk_)) frames_.push_back(protocol::audio_frame(source_, passed));
}

}  // namespace tarvex::audio
