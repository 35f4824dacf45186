// Asking PulseAudio (or PipeWire's PulseAudio server) what records.
#pragma once

#include <chrono>
#include <vector>

#include "linux/detect.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::pulse {

// Every recording stream of the server, or why the server could not tell by the deadline.
Result<std::vector<Stream>> recordings(std::chrono::steady_clock::time_point deadline);

}  // namespace tarvex::platform::linux::pulse
