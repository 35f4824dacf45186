// Captured audio into the server's stream: every block, whatever its rate and channel count,
// is mixed down to mono, resampled to 16 kHz with a windowed sinc, turned into signed 16-bit
// samples, cut into chunks of frame_length and passed through a noise gate; each chunk let through
// becomes one binary frame that starts with the source's number.
//
// This runs on real-time audio threads: buffers are reserved up front and only emptied, so a
// steady stream allocates nothing but the frames themselves (one exact-size buffer each).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "result.hpp"

namespace tarvex::audio {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

inline constexpr std::uint32_t target_rate = 16000;
// The length of a chunk, and so of every audio frame. Everything else that is counted in
// frames (here, in the outbox, in the audio queue, in the send buffer) is a duration divided by
// this, so changing it keeps those durations; one that is not a whole number of frames then
// fails to build.
inline constexpr milliseconds frame_length = 100ms;
// The audio sources, each the first byte of its frames: the microphone (0) and the call's or
// the whole computer's audio (1).
inline constexpr std::size_t sources = 2;

// Whole frames of one source in `d`, rounded up.
constexpr std::size_t frames_in(milliseconds d) {
    return d <= 0ms ? 0 : static_cast<std::size_t>((d + frame_length - 1ms) / frame_length);
}

inline constexpr std::size_t chunk_length = target_rate * frame_length / 1s;  // samples
static_assert(chunk_length * 1s == target_rate * frame_length, "a frame is a whole number of samples");
// A frame as sent: the source's byte, then 16-bit samples.
inline constexpr std::size_t frame_bytes = 1 + chunk_length * sizeof(std::int16_t);

inline constexpr float gate_threshold = 0.005f;  // about -46 dB below full scale
// Quiet audio still sent after a loud chunk, and kept to be sent ahead of the next loud one.
inline constexpr milliseconds hang_time = 1500ms, pre_roll_time = 300ms;
inline constexpr std::uint64_t hang = frames_in(hang_time);  // in chunks
inline constexpr std::size_t pre_roll = frames_in(pre_roll_time);
static_assert(hang * frame_length == hang_time && pre_roll * frame_length == pre_roll_time,
              "the gate's times are whole frames");
inline constexpr std::uint64_t zero_crossings = 16;
inline constexpr double cutoff_factor = 0.425;
inline constexpr std::uint64_t table_phases = 128;
// The kernel's table grows with the ratio of the rates; a device claiming an absurd rate must
// not make it take gigabytes. 768 kHz is the highest rate real hardware offers.
inline constexpr std::uint32_t max_rate = 768000;

using Frame = std::vector<std::uint8_t>;

class Resampler {
public:
    // How the weighted sums are made: with the widest vectors the processor has, or with the
    // plain ones every x86-64 processor has. Both give the same bits.
    enum class Vectors { Widest, Plain };

    // Rates of 0 count as 1. A rate above max_rate is refused, and so is a ratio from / to
    // above max_rate / target_rate, which would widen the kernel as much.
    static Result<Resampler> make(std::uint32_t from, std::uint32_t to, Vectors vectors = Vectors::Widest);

    // Appends every output sample that the input received so far allows. Output n belongs to
    // input time n * from / to exactly and comes out once input sample
    // floor(n * from / to) + half() has arrived. The samples must be finite, as a converter's
    // are: the sums read up to 7 samples past an output's last tap, with weights of 0.
    void process(std::span<const float> input, std::vector<float>& out);

    std::uint32_t from() const { return from_; }
    std::uint32_t to() const { return to_; }
    // Taps on each side of an output position; 0 when the rates are equal.
    std::uint64_t half() const { return half_; }
    // One side of the kernel, table_phases entries per input sample.
    std::span<const float> table() const { return table_; }

private:
    Resampler() = default;
    const float* weights_for(std::uint64_t frac, std::size_t row, float* sum);

    std::vector<float> table_;
    // Every input sample from the next output's first tap on, then history_pad zeros, which the
    // sums read with weights of 0 past the last tap.
    std::vector<float> history_;
    std::uint64_t half_ = 0;
    std::uint64_t stride_ = 0;  // the taps rounded up to whole vectors: a row of weights
    std::int64_t start_ = 0;  // absolute input index of history_[0]
    std::int64_t pos_ = 0;    // next output position: pos_ + frac_ / to_ input samples
    std::uint64_t frac_ = 0;
    std::uint32_t from_ = 1;
    std::uint32_t to_ = 1;

    // The taps' weights depend only on frac_, which takes to / gcd(from, to) values. When that
    // set is small (one value at 48 and 96 kHz, 160 at 44.1 kHz) the weights and their sums
    // are computed for every value when the resampler is made, by the same steps, so the
    // output is the same to the bit.
    std::uint64_t row_ = 0;  // frac_ / gcd(from, to)
    std::uint64_t row_step_ = 0;
    std::uint64_t rows_ = 0;
    std::vector<float> weights_;      // stride_ per value, or a scratch row per lane; 0 past the taps
    std::vector<float> weight_sums_;  // one per value
    bool cache_all_ = false;
    bool plain_ = false;
};

// The noise gate over whole chunks: loud chunks go with up to pre_roll quiet chunks before
// them and hang quiet chunks after them; longer silences are not sent.
class Gate {
public:
    Gate();

    // Takes one full chunk and returns the chunks to send now, oldest first (possibly none).
    // The returned views point into the gate and stay valid until the next pass.
    std::span<const std::span<const std::int16_t>> pass(std::span<const std::int16_t, chunk_length> chunk);

    // Root mean square of the samples over full scale; 0 for no samples.
    static float level(std::span<const std::int16_t> chunk);

    std::size_t held() const { return held_; }
    bool open() const { return open_; }

private:
    // A ring of pre_roll + 1 chunk slots: the held chunks, then the one being passed.
    std::vector<std::int16_t> slots_;
    std::size_t head_ = 0;  // slot of the oldest held chunk
    std::size_t held_ = 0;
    std::array<std::span<const std::int16_t>, pre_roll + 1> out_{};
    std::uint64_t quiet_ = std::numeric_limits<std::uint64_t>::max();
    float threshold_ = gate_threshold;
    bool open_ = false;
};

// One per audio source, used by one thread at a time.
class Converter {
public:
    // source: the first byte of every frame (0 the microphone, 1 the call's or computer's audio).
    explicit Converter(std::uint8_t source);

    // Takes one block of interleaved samples and returns the frames it completes, in sending
    // order; often none. The frames belong to the caller, who may move them out; the span is
    // valid until the next push. A block with a rate or channel count of 0 is ignored; a rate
    // above max_rate is refused with an error and changes nothing.
    Result<std::span<Frame>> push(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);

    std::uint8_t source() const { return source_; }
    // Samples in the chunk being filled (0 to chunk_length - 1 between pushes).
    std::size_t pending() const { return filled_; }
    // The rate of the current resampler, if a block has arrived.
    std::optional<std::uint32_t> rate() const;

private:
    void chunk_done();

    std::vector<float> mono_;
    std::vector<float> resampled_;
    std::array<std::int16_t, chunk_length> chunk_{};
    std::size_t filled_ = 0;
    Gate gate_;
    std::optional<Resampler> resampler_;
    std::vector<Frame> frames_;
    std::uint8_t source_;
};

}  // namespace tarvex::audio
