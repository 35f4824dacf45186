// The addresses waiting to be opened in the browser. Pages, the menu and the server can ask for
// many at once; the desktop's launcher starts a browser for each, so the queue is short, repeats
// are dropped and launches are paced. Pure: the caller passes the time (a steady clock's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

class OpenQueue {
public:
    using Millis = std::uint64_t;

    // At most this many wait; a launch follows the one before after this long at least, and
    // the same address asked for again within that time is dropped.
    static constexpr std::size_t capacity = 4;
    static constexpr Millis spacing_ms = 1'000;

    struct Offered {
        bool queued = false;
        // The first drop after a quiet second: the caller warns once for the whole burst.
        bool warn = false;
    };
    Offered offer(std::string address, Millis now);

    // The address to launch now, taken off the queue; or, when the next one must wait, the
    // time to look again; or nothing when none waits.
    struct Next {
        std::optional<std::string> address;
        std::optional<Millis> at;
    };
    Next next(Millis now);

    std::size_t waiting() const { return queue_.size(); }
    void clear() { queue_.clear(); }

private:
    std::deque<std::string> queue_;
    // Addresses taken in lately, with when: for the repeats.
    std::vector<std::pair<std::string, Millis>> recent_;
    std::optional<Millis> last_launch_;
    std::optional<Millis> last_drop_;
};

}  // namespace tarvex
