// Which playing streams (PulseAudio sink-inputs) belong to what is captured: a call's process
// and its descendants, or, for the whole computer, everything outside this app's own processes.
// Pure: it decides over a snapshot of the process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "linux/detect.hpp"

namespace tarvex::platform::linux {

struct Target {
    std::uint32_t root = 0;  // the call's process, or this app's own
    bool inside = true;      // capture the root's tree (a call), or everything outside it
};

// One playing stream.
struct SinkInput {
    std::uint32_t index = 0;
    std::optional<std::uint32_t> pid;  // the stream's process, else its client's
};

// Whether `pid` is `root` or one of its descendants, by the parents in `processes`.
bool in_tree(std::uint32_t pid, std::uint32_t root, const Processes& processes);

// Whether a stream of that process is captured. A stream whose process is not known belongs to
// no call, and so to the rest of the computer.
bool wanted(std::optional<std::uint32_t> pid, const Target& target, const Processes& processes);

// The indices of the streams that are captured, in their order.
std::vector<std::uint32_t> selected(const std::vector<SinkInput>& inputs, const Target& target,
                                    const Processes& processes);

}  // namespace tarvex::platform::linux
