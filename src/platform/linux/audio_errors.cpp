/*
 * Turns PulseAudio error codes into the user's wording. kind_of sorts a code into an ErrorKind,
 * and describe gives each kind its sentence. sound_error joins that sentence to a context, while
 * the library's own text goes only to the log. harmless picks out the kinds a stream survives.
 */
#include "linux/audio_errors.hpp"

#include <pulse/def.h>
#include <pulse/error.h>

#include <fmt/format.h>

#include "log.hpp"

namespace tarvex::platform::linux {

// One fixed sentence per kind. The returned views point at string literals, so they stay valid for
// the whole program.
std::string_view describe(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DeviceBusy:
            return "The requested device is temporarily busy. Another application or stream may be using it.";
        case ErrorKind::Rerouted:
            return "The audio route changed. The stream was automatically rerouted to a different device.";
        case ErrorKind::DeviceNotAvailable:
            return "The requested audio device is not available. It may have been disconnected.";
        case ErrorKind::HostNotAvailable:
            return "The requested audio host is not available. The subsystem or daemon may not be installed or "
                   "running.";
        case ErrorKind::InvalidInput: return "Invalid input or argument.";
        case ErrorKind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
        case ErrorKind::RealtimeRefused:
            return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased "
                   "latency or glitches under load.";
        case ErrorKind::ResourceLimit:
            return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
        case ErrorKind::ConfigurationInvalidated:
            return "The stream configuration is no longer valid and must be rebuilt.";
        case ErrorKind::ConfigurationNotSupported:
            return "The requested stream configuration is not supported by the device.";
        case ErrorKind::NotSupported: return "The requested operation is not supported.";
        case ErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
        case ErrorKind::Backend: return "The audio backend returned an unclassified error.";
        case ErrorKind::Other: break;
    }
    // Reached by Other, which breaks out of the switch, and by any value outside the enumerators.
    return "An error occurred.";
}

// Only these three kinds count as harmless; every other kind, Other and Backend included, does
// not.
bool harmless(ErrorKind kind) {
    return kind == ErrorKind::Rerouted || kind == ErrorKind::RealtimeRefused || kind == ErrorKind::Xrun;
}

ErrorKind kind_of(int pulse_error) {
    switch (pulse_error) {
        case PA_ERR_BUSY: return ErrorKind::DeviceBusy;
        case PA_ERR_NOENTITY: case PA_ERR_KILLED: return ErrorKind::DeviceNotAvailable;
        // A refused, ended or timed-out connection to the server, an invalid server, or a protocol
        // or version mismatch all read as the host not being available.
        case PA_ERR_CONNECTIONREFUSED: case PA_ERR_CONNECTIONTERMINATED: case PA_ERR_TIMEOUT:
        case PA_ERR_INVALIDSERVER: case PA_ERR_PROTOCOL: case PA_ERR_VERSION:
            return ErrorKind::HostNotAvailable;
        case PA_ERR_ACCESS: case PA_ERR_AUTHKEY: return ErrorKind::PermissionDenied;
        case PA_ERR_INVALID: return ErrorKind::InvalidInput;
        case PA_ERR_NOTSUPPORTED: case PA_ERR_NOTIMPLEMENTED: return ErrorKind::NotSupported;
        case PA_ERR_TOOLARGE: return ErrorKind::ResourceLimit;
        // Any code not listed, PA_OK's zero among them, becomes Backend.
        default: return ErrorKind::Backend;
    }
}

Error sound_error(std::string_view context, int pulse_error) {
    log::warn(targets::pulse, "{}: {} ({})", context, pa_strerror(pulse_error), pulse_error);
    // For example, the context "listing what can be captured" with PA_ERR_ACCESS gives "listing
    // what can be captured: Permission denied. Grant the required access and retry."
    return Error(fmt::format("{}: {}", context, describe(kind_of(pulse_error))));
}

}  // namespace tarvex::platform::linux
