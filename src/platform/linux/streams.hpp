// What the two capture streams (the call's audio through PulseAudio, the call's window through
// the X server) share: their errors, worded for the user and the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform.hpp"
#include "result.hpp"

namespace tarvex::platform::linux {

// The failure of one request to the sound or window server.
struct StreamError {
    std::string message;
    std::int64_t code = 0;  // the server's error code; 0 for our own texts
};

// "{context}: {message} ({code})".
Error capture_error(const StreamError& error, std::string_view context);

// Starts capturing the call's sound (or, with no call, every sound of the computer but this
// app's own) into `sink` on the thread "tarvex-audio"; 48 kHz stereo.
Result<Capture> start_call_audio(const Call* call, AudioCallback sink, StopCallback stopped);

// Starts capturing the call's window into `sink` on the thread "tarvex-window": at most once a
// second, and only when its picture changed where the X server can tell.
Result<Capture> start_call_frames(const Call& call, FrameCallback sink, StopCallback stopped);

// How often this process read a window's picture from the X server.
std::uint64_t window_reads();
// How many pieces of memory it shared with the X server for those reads.
std::uint64_t window_memories();

}  // namespace tarvex::platform::linux
