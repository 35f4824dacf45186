// Asking PulseAudio (or PipeWire's PulseAudio server) what records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pulse/pulseaudio.h>

#include "linux/detect.hpp"
#include "linux/guard.hpp"
#include "linux/pulse_loop.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::pulse {

// What one listing asked the server, as it answered: kept apart from libpulse so that recorded
// answers of PulseAudio and of PipeWire's PulseAudio server can be tested by table.
struct Answers {
    static constexpr std::uint32_t none = 4294967295;  // the server's "no index"
    struct Props {
        std::optional<std::uint32_t> pid;  // application.process.id
        std::string binary;                // application.process.binary, its base name
        std::string target;                // target.object (else node.target): what it is linked to
    };
    struct Output {  // a recording (source-output)
        std::uint32_t source = none;
        std::uint32_t client = none;
        bool corked = false;
        Props props;
    };
    struct Input {  // a playback stream (sink-input)
        std::uint32_t index = none;
        std::string serial;  // object.serial
        std::string name;    // node.name
    };
    std::unordered_set<std::uint32_t> monitors;  // the sources that are a sink's monitor
    std::unordered_map<std::uint32_t, Props> clients;
    std::vector<Output> outputs;
    std::vector<Input> inputs;
};

// The process that a stream or a client names as its own (application.process.id), when it
// names one that can be: a number from 1 to the largest process id a server can hand over.
std::optional<std::uint32_t> process_id(const pa_proplist* list);

// The recordings as detection reads them. A recording's process is its own, else its client's
// (a native PipeWire client names it only there). It records a monitor when its source is one,
// and also when it has no source but is linked to a playback stream: PipeWire reports a
// recording of another app's stream so.
std::vector<Stream> streams_of(const Answers& answers);

// What one listing's requests have in common: how many are still under way, and the first
// failure as a PulseAudio error code.
struct Listing {
    int pending = 0;
    int error = 0;
    // The request's last call: `eol` below 0 when it failed.
    void finished(pa_context* c, int eol);
};

// The body of a listing's callback for one entry. What it throws never reaches libpulse: that
// call is dropped and the listing, now missing an entry, fails as a whole rather than answer
// wrong.
template <typename Info, typename Body>
void listed(pa_context* c, const Info* i, int eol, Listing& listing, Body&& body) {
    if (eol != 0 || !i) return listing.finished(c, eol);
    guarded("the listing of the processes using audio", [&] { body(*i); },
            [&] {
                if (listing.error == 0) listing.error = PA_ERR_INTERNAL;
            });
}

// Every recording stream of the server, or why the server could not tell by the deadline,
// through a connection kept between listings (KeptLoop). One listing at a time.
class Recordings {
public:
    Recordings();
    ~Recordings();
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    Result<std::vector<Stream>> list(std::chrono::steady_clock::time_point deadline);

private:
    KeptLoop loop_;
};

}  // namespace tarvex::platform::linux::pulse
