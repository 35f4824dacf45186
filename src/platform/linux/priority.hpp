// The sound thread's priority beside the sound server's.
//
// PulseAudio and PipeWire run their main thread at nice -11. A reader of the server's shared
// memory gives every block back with a word that wakes that thread, and a thread of that weight,
// woken on the reader's core, takes the core from the reader at once: beside a call app at 10 ms
// that is a switch to the server and back for each of ~500 blocks a second. At the server's own
// level it waits for the reader's beat to end instead, and takes the blocks back at once.
// Measured with bench/listening (PulseAudio 16.1, stand-in call at 10 ms): the thread lost its
// core 410-475 times a second and ran 6.2-6.5 ms a second; at nice -11, 12 times and 3.7 ms, as
// much as a plain reader of the same streams. PipeWire's PulseAudio server takes no block back
// this way (no preemption at either level); the raise changes nothing there.
#pragma once

#include <sys/types.h>

#include <functional>

#include <gio/gio.h>

#include "result.hpp"

namespace tarvex::platform::linux::priority {

inline constexpr int sound_server_nice = -11;

enum class Outcome {
    Already,    // at that level or above
    Raised,     // by the thread's own right
    ByRtkit,    // by (or asked of) the desktop's RealtimeKit, which grants it to any user's thread
    UserChose,  // the process was started at a lower priority (nice above 0): it stays so
};

// What raising needs of the system, apart so that its steps can be followed without it.
struct Ways {
    std::function<Result<int>(pid_t)> nice_of;
    std::function<Result<void>(pid_t, int)> set_nice;
    std::function<Result<void>(pid_t, int)> ask_rtkit;
};

// Brings thread `thread` to the sound server's level: by its own right if it has one, else by
// asking RealtimeKit. An error carries both refusals.
Result<Outcome> raise(pid_t thread, const Ways& ways);

// Asks the RealtimeKit on `bus` to give thread `thread` of this process nice level `nice`.
Result<void> ask_rtkit(GDBusConnection* bus, pid_t thread, int nice, int timeout_ms);

// The ways of this system: the thread's nice level itself, and RealtimeKit on the system bus.
const Ways& system_ways();

// Raises the calling thread: at once by its own right, else by asking RealtimeKit from a thread
// of its own (one at a time). Logs how it went.
void raise_this_thread_soon();

}  // namespace tarvex::platform::linux::priority
