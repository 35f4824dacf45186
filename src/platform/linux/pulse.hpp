// Asking PulseAudio (or PipeWire's PulseAudio server) what records.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "linux/detect.hpp"
#include "linux/pulse_loop.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::pulse {

// Every recording stream of the server, or why the server could not tell by the deadline.
//
// The connection is kept for the next listing while it works, so that listing every few
// seconds does not connect anew each time; it is made anew only after a listing failed or ran
// late (what was still asked then goes with it). One listing at a time.
class Recordings {
public:
    Recordings();
    ~Recordings();
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    Result<std::vector<Stream>> list(std::chrono::steady_clock::time_point deadline);

private:
    std::unique_ptr<Loop> loop_;
};

}  // namespace tarvex::platform::linux::pulse
