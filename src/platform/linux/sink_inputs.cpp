/*
 * Picks the sink inputs to capture: it drops those whose owner module also carries a sink, then
 * keeps each whose process lies inside or outside the target's process tree, as target.inside
 * asks, by walking parents through a process snapshot.
 */
#include "linux/sink_inputs.hpp"

namespace tarvex::platform::linux {

bool in_tree(std::uint32_t pid, std::uint32_t root, const Processes& processes) {
    // Bounded: a snapshot read while processes come and go may hold a loop of parents.
    for (std::size_t steps = 0; steps <= processes.size() && pid > 1; ++steps) {
        if (pid == root) return true;
        const auto it = processes.find(pid);
        if (it == processes.end()) return false;
        pid = it->second.parent;
    }
    // Reached when the walk stops at pid 1 or 0 or runs out of steps; pid 1 with root 1 holds, and
    // root 0 never matches.
    return pid == root && root != 0;
}

bool wanted(std::optional<std::uint32_t> pid, const Target& target, const Processes& processes) {
    // A stream with no known process counts as outside every tree.
    if (!pid) return !target.inside;
    return in_tree(*pid, target.root, processes) == target.inside;
}

bool carries_a_sink(std::optional<std::uint32_t> owner_module, const std::set<std::uint32_t>& sink_modules) {
    return owner_module && sink_modules.contains(*owner_module);
}

std::vector<std::uint32_t> selected(const std::vector<SinkInput>& inputs, const Target& target,
                                    const Processes& processes, const std::set<std::uint32_t>& sink_modules) {
    std::vector<std::uint32_t> out;
    for (const SinkInput& input : inputs)
        if (!carries_a_sink(input.owner_module, sink_modules) && wanted(input.pid, target, processes))
            out.push_back(input.index);
    return out;
}

}  // namespace tarvex::platform::linux
