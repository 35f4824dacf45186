/*
 * want keeps only the last index asked for, while one lookup runs at a time; answered ignores
 * stale ids. For example, want(2) starts {1,2}, want(5) waits, and answered(1) starts {2,5}.
 */
#include "switching.hpp"

namespace tarvex::app {

std::optional<Lookup> Switching::want(std::size_t index) {
    wanted_ = index;
    if (running_) return std::nullopt;  // its answer starts the next one
    running_ = Lookup{++last_id_, index};
    return running_;
}

Switching::Answered Switching::answered(std::uint64_t id) {
    if (!running_ || running_->id != id) return {};
    const std::size_t found = running_->index;
    running_.reset();
    if (!wanted_) return {};
    if (*wanted_ == found) {
        wanted_.reset();
        return {found, std::nullopt};
    }
    running_ = Lookup{++last_id_, *wanted_};
    return {std::nullopt, running_};
}

}  // namespace tarvex::app
