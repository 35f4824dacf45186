// Which playing streams (PulseAudio sink-inputs) belong to what is captured: a call's process
// and its descendants, or, for the whole computer, everything outside this app's own processes.
// Pure: it decides over a snapshot of the process tree.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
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
    std::optional<std::uint32_t> owner_module;  // the server's module that made it, if one did
};

// Whether a stream carries another sink's output: a virtual sink (a remap or effects sink) plays
// into the real one through a stream of the module that made it, with no process of its own.
// What it carries is heard already as the streams that play into that virtual sink; taken as
// "the rest of the computer" too, the computer would be heard twice, this app's own sound with it.
bool carries_a_sink(std::optional<std::uint32_t> owner_module, const std::set<std::uint32_t>& sink_modules);

// Whether `pid` is `root` or one of its descendants, by the parents in `processes`.
bool in_tree(std::uint32_t pid, std::uint32_t root, const Processes& processes);

// Whether a stream of that process is captured. A stream whose process is not known belongs to
// no call, and so to the rest of the computer.
bool wanted(std::optional<std::uint32_t> pid, const Target& target, const Processes& processes);

// The indices of the streams that are captured, in their order; `sink_modules`: the modules that
// made a sink.
std::vector<std::uint32_t> selected(const std::vector<SinkInput>& inputs, const Target& target,
                                    const Processes& processes, const std::set<std::uint32_t>& sink_modules = {});

}  // namespace tarvex::platform::linux
