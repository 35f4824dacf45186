// What can go wrong with the sound server's streams, as the user is told it. The sound library's
// own texts ("Entity killed", "Connection refused") go to the log only.
#pragma once

#include <cstdint>
#include <string_view>

#include "result.hpp"

namespace tarvex::platform::linux {

// What can go wrong with a stream.
enum class ErrorKind : std::uint8_t {
    DeviceBusy,
    Rerouted,
    DeviceNotAvailable,
    HostNotAvailable,
    InvalidInput,
    PermissionDenied,
    RealtimeRefused,
    ResourceLimit,
    ConfigurationInvalidated,
    ConfigurationNotSupported,
    NotSupported,
    Xrun,
    Backend,
    Other,
};
std::string_view describe(ErrorKind kind);
// The stream goes on after these; every other kind stops it.
bool harmless(ErrorKind kind);


// The kind of a PulseAudio error code.
ErrorKind kind_of(int pulse_error);

// "{context}: {the kind's description}", for the user; the library's text goes to the log
// (WARN, with the context and the code).
Error sound_error(std::string_view context, int pulse_error);

}  // namespace tarvex::platform::linux
