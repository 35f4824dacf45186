/*
 * Lists the server's recording streams in one round. Four requests (sources, clients, source
 * outputs and sink inputs) are sent together on the kept loop. Their callbacks fill one Answers
 * through listed, and once all of them have ended, streams_of turns those answers into Streams.
 * Recordings::list obtains the loop from its KeptLoop, runs one listing, and drops the loop after
 * any failure, so the next call does not reuse it.
 */
#include "linux/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "linux/proc.hpp"
#include "text.hpp"

namespace tarvex::platform::linux::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// A missing property list gives empty properties: no pid, binary or target.
Answers::Props props_of(const pa_proplist* list) {
    Answers::Props p;
    if (!list) return p;
    p.pid = process_id(list);
    if (const char* binary = pa_proplist_gets(list, PA_PROP_APPLICATION_PROCESS_BINARY))
        p.binary = proc::base_name(binary);
    // target.object is tried first; an empty value counts as absent, and the next key is tried.
    for (const char* key : {"target.object", "node.target"}) {
        if (const char* target = pa_proplist_gets(list, key); target && *target) {
            p.target = target;
            break;
        }
    }
    return p;
}

// A missing list or key gives an empty string.
std::string prop(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

// What the four listings gather; the callbacks run on this thread, inside pa_mainloop_dispatch.
struct Gathered : Listing {
    Answers answers;
};

void on_source(pa_context* c, const pa_source_info* i, int eol, void* user) {
    auto& g = *static_cast<Gathered*>(user);
    listed(c, i, eol, g, [&](const pa_source_info& info) {
        // Only a monitor source has monitor_of_sink set; streams_of uses these indexes to tell
        // which recordings record a monitor.
        if (info.monitor_of_sink != PA_INVALID_INDEX) g.answers.monitors.insert(info.index);
    });
}

void on_client(pa_context* c, const pa_client_info* i, int eol, void* user) {
    auto& g = *static_cast<Gathered*>(user);
    // For a duplicate client index, emplace keeps the first entry.
    listed(c, i, eol, g, [&](const pa_client_info& info) { g.answers.clients.emplace(info.index, props_of(info.proplist)); });
}

void on_output(pa_context* c, const pa_source_output_info* i, int eol, void* user) {
    auto& g = *static_cast<Gathered*>(user);
    listed(c, i, eol, g, [&](const pa_source_output_info& info) {
        g.answers.outputs.push_back({info.source, info.client, info.corked != 0, props_of(info.proplist)});
    });
}

void on_input(pa_context* c, const pa_sink_input_info* i, int eol, void* user) {
    auto& g = *static_cast<Gathered*>(user);
    listed(c, i, eol, g, [&](const pa_sink_input_info& info) {
        // The index is kept as a number, and the serial and name as text, since a recording's
        // target may name the stream by any of the three.
        g.answers.inputs.push_back({info.index, prop(info.proplist, "object.serial"), prop(info.proplist, "node.name")});
    });
}

Error failure(int code) { return Error(pa_strerror(code)); }

// One listing through a connected loop.
Result<std::vector<Stream>> ask(Loop& loop, Clock::time_point deadline) {
    pa_context* c = loop.context();
    // Outlives the listing, whose end (or the connection's) cancels what is still asked.
    Gathered g;
    pa_operation* operations[] = {
        pa_context_get_source_info_list(c, on_source, &g),
        pa_context_get_client_info_list(c, on_client, &g),
        pa_context_get_source_output_info_list(c, on_output, &g),
        pa_context_get_sink_input_info_list(c, on_input, &g),
    };
    // Each request that was sent counts one pending end. A request that could not be sent only
    // records the first error, while the others still run. Unref drops this code's reference only;
    // the request itself goes on.
    for (pa_operation* op : operations) {
        if (op) {
            ++g.pending;
            pa_operation_unref(op);
        } else if (g.error == 0) {
            g.error = pa_context_errno(c);
        }
    }
    // Runs the loop until every request that was sent has ended, or until the deadline.
    const Loop::Wait wait = loop.run_until(deadline, [&] { return g.pending == 0; });
    if (wait == Loop::Wait::Late) return failure(PA_ERR_TIMEOUT);
    if (wait != Loop::Wait::Done) return wait_error(wait, loop);
    // Checked only after all requests ended: one failed entry or request fails the whole listing.
    if (g.error != 0) return failure(g.error);

    return streams_of(g.answers);
}

}  // namespace

std::optional<std::uint32_t> process_id(const pa_proplist* list) {
    const char* id = list ? pa_proplist_gets(list, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!id) return std::nullopt;
    const auto n = text::parse_u64(id);
    // 0 and values above 32 bits are rejected, so only 1 to UINT32_MAX is accepted.
    if (!n || *n == 0 || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::vector<Stream> streams_of(const Answers& answers) {
    const auto playback = [&](const std::string& target) {
        if (target.empty()) return false;
        for (const Answers::Input& input : answers.inputs)
            if (target == std::to_string(input.index) || target == input.serial || target == input.name) return true;
        return false;
    };
    std::vector<Stream> streams;
    streams.reserve(answers.outputs.size());
    for (const Answers::Output& o : answers.outputs) {
        const bool monitor =
            answers.monitors.contains(o.source) || (o.source == Answers::none && playback(o.props.target));
        Stream s{o.props.pid, o.props.binary, monitor, o.corked};
        if (const auto client = answers.clients.find(o.client); client != answers.clients.end()) {
            // The stream's own properties win; the client only fills in what the stream left
            // missing.
            if (!s.pid) s.pid = client->second.pid;
            if (s.binary.empty()) s.binary = client->second.binary;
        }
        streams.push_back(std::move(s));
    }
    return streams;
}

void Listing::finished(pa_context* c, int eol) {
    // Only the first error is kept; an eol above 0 is a normal end.
    if (eol < 0 && error == 0) error = pa_context_errno(c);
    // ask's wait ends once this brings pending to 0.
    --pending;
}

Recordings::Recordings() = default;
Recordings::~Recordings() = default;

Result<std::vector<Stream>> Recordings::list(Clock::time_point deadline) {
    // TRY returns the loop's error when no loop can be had by the deadline.
    Loop* loop = TRY(loop_.get(deadline));
    auto streams = ask(*loop, deadline);
    // Dropped after any failure, a timeout included, so the next listing starts on a fresh loop.
    if (!streams) loop_.drop();
    return streams;
}

}  // namespace tarvex::platform::linux::pulse
