/*
 * Paces browser launches. offer admits an address unless the same one was taken within spacing_ms
 * or the queue is full. next hands out the front once spacing_ms has passed since the last launch.
 */
#include "open_queue.hpp"

#include <algorithm>

namespace tarvex {

OpenQueue::Offered OpenQueue::offer(std::string address, Millis now) {
    // A clock that went back counts as no time at all having passed.
    std::erase_if(recent_, [&](const auto& r) { return now >= r.second && now - r.second >= spacing_ms; });
    const bool repeat = std::any_of(recent_.begin(), recent_.end(), [&](const auto& r) { return r.first == address; });
    if (!repeat && queue_.size() < capacity) {
        recent_.emplace_back(address, now);
        queue_.push_back(std::move(address));
        return {true, false};
    }
    // Every drop resets last_drop_, so a steady run of drops warns only once. Dropping "a" at 500
    // warns, and dropping it again at 700 does not.
    const bool quiet = !last_drop_ || (now >= *last_drop_ && now - *last_drop_ >= spacing_ms);
    last_drop_ = now;
    return {false, quiet};
}

OpenQueue::Next OpenQueue::next(Millis now) {
    if (queue_.empty()) return {};
    // Launched at 2000 and asked again at 2300, this returns nothing, with a retry time of 3000.
    if (last_launch_ && now >= *last_launch_ && now - *last_launch_ < spacing_ms)
        return {std::nullopt, *last_launch_ + spacing_ms};
    last_launch_ = now;
    std::string address = std::move(queue_.front());
    queue_.pop_front();
    return {std::move(address), std::nullopt};
}

}  // namespace tarvex
