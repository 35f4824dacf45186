// The schedule of the periodic tasks' intervals.
#pragma once

#include <chrono>

namespace tarvex::app {

// What an interval does after a late tick: the next one a whole period after it (Delay), or
// back on the schedule counted from the first tick, without making up missed ones (Skip).
enum class Late { Delay, Skip };

// The deadline after a tick that was due at `deadline` and fired at `fired`.
std::chrono::steady_clock::time_point next_deadline(Late rule, std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::steady_clock::time_point fired,
                                                    std::chrono::steady_clock::duration period);

}  // namespace tarvex::app
