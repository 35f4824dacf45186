/*
 * Sums interleaved float frames from numbered inputs. Each input queues pushed whole frames; mix
 * drains as many frames as the slowest input not marked behind holds, or more when the furthest is
 * over lag ahead, filling short inputs with silence and marking them behind.
 */
#include "linux/mixer.hpp"

#include <algorithm>

namespace tarvex::platform::linux {

// A duplicate add keeps the input's queued samples.
void Mixer::add(std::uint32_t input) { inputs_.try_emplace(input); }

void Mixer::remove(std::uint32_t input) { inputs_.erase(input); }

void Mixer::push(std::uint32_t input, std::span<const float> samples) {
    const auto it = inputs_.find(input);
    if (it == inputs_.end() || channels_ == 0) return;
    const std::size_t whole = samples.size() / channels_ * channels_;
    it->second.samples.insert(it->second.samples.end(), samples.begin(), samples.begin() + whole);
    if (whole > 0) it->second.behind = false;
}

std::optional<std::span<const float>> Mixer::alone(std::uint32_t input, std::span<const float> samples) {
    // With any other input present, or unmixed samples left, the samples must be queued by push
    // instead.
    if (inputs_.size() != 1 || channels_ == 0) return std::nullopt;
    Input& only = inputs_.begin()->second;
    if (inputs_.begin()->first != input || only.start != only.samples.size()) return std::nullopt;
    const std::size_t whole = samples.size() / channels_ * channels_;
    if (whole > 0) only.behind = false;
    return samples.first(whole);
}

std::span<const float> Mixer::mix() {
    out_.clear();
    if (inputs_.empty() || channels_ == 0) return {};
    std::size_t least = SIZE_MAX, most = 0;
    for (const auto& [id, input] : inputs_) {
        if (!input.behind) least = std::min(least, input.frames(channels_));
        most = std::max(most, input.frames(channels_));
    }
    // When every input is behind, mix all that the fullest one holds.
    if (least == SIZE_MAX) least = most;
    // Example, lag 100: inputs of 300 and 50 frames, neither behind, give max(50, 200) = 200; the
    // second adds its 50, then silence, and is marked behind.
    const std::size_t frames = std::max(least, most > lag_ ? most - lag_ : 0);
    if (frames == 0) return {};
    out_.assign(frames * channels_, 0.0f);
    for (auto& [id, input] : inputs_) {
        const std::size_t n = std::min(frames, input.frames(channels_)) * channels_;
        if (n < frames * channels_) input.behind = true;
        const float* in = input.samples.data() + input.start;
        for (std::size_t i = 0; i < n; ++i) out_[i] += in[i];
        input.start += n;
        // Moved down only now and then, so a steady stream copies each sample about once more.
        if (input.start == input.samples.size()) {
            input.samples.clear();
            input.start = 0;
        } else if (input.start >= 4096 && input.start * 2 >= input.samples.size()) {
            input.samples.erase(input.samples.begin(), input.samples.begin() + static_cast<std::ptrdiff_t>(input.start));
            input.start = 0;
        }
    }
    return out_;
}

}  // namespace tarvex::platform::linux
