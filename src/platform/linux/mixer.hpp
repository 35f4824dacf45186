// The call's sound is recorded per playing stream; the mixer sums those recordings into one.
// Pure: it is fed and drained by the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tarvex::platform::linux {

class Mixer {
public:
    // `lag`: how many frames an input may fall behind the one furthest ahead before its missing
    // part counts as silence. A paused stream records nothing, and the others must not wait
    // for it: once it fell behind, nobody waits for it until it records again, so that the
    // others are not held `lag` late for as long as it stays paused.
    explicit Mixer(std::uint16_t channels, std::size_t lag) : channels_(channels), lag_(lag) {}

    void add(std::uint32_t input);
    // Its unmixed samples go with it.
    void remove(std::uint32_t input);
    bool has(std::uint32_t input) const { return inputs_.contains(input); }
    std::size_t inputs() const { return inputs_.size(); }

    // Appends interleaved samples (whole frames; a stray tail is ignored) of a known input.
    void push(std::uint32_t input, std::span<const float> samples);

    // The frames that can be mixed now, summed, interleaved; empty when none can. Valid until
    // the next call.
    std::span<const float> mix();

    // Where `input` is the only one and holds nothing unmixed, the whole frames of `samples`
    // are the mix as they stand: returned in place, as push then mix would give them but for
    // the sign of a zero, which no later step tells apart. Otherwise none, and nothing changes.
    std::optional<std::span<const float>> alone(std::uint32_t input, std::span<const float> samples);

private:
    struct Input {
        std::vector<float> samples;
        std::size_t start = 0;  // samples before it are mixed already
        bool behind = false;    // it fell behind and has recorded nothing since
        std::size_t frames(std::uint16_t channels) const { return (samples.size() - start) / channels; }
    };

    std::map<std::uint32_t, Input> inputs_;
    std::vector<float> out_;
    std::uint16_t channels_;
    std::size_t lag_;
};

}  // namespace tarvex::platform::linux
