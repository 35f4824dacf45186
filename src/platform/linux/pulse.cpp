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

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextEnd {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

struct Props {
    std::optional<std::uint32_t> pid;
    std::string binary;
};

Props props_of(const pa_proplist* list) {
    Props p;
    if (!list) return p;
    if (const char* id = pa_proplist_gets(list, PA_PROP_APPLICATION_PROCESS_ID)) {
        const auto n = text::parse_u64(id);
        if (n && *n > 0 && *n <= UINT32_MAX) p.pid = static_cast<std::uint32_t>(*n);
    }
    if (const char* binary = pa_proplist_gets(list, PA_PROP_APPLICATION_PROCESS_BINARY))
        p.binary = proc::base_name(binary);
    return p;
}

struct Output {
    std::uint32_t source = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    bool corked = false;
    Props props;
};

// What the three listings gather; the callbacks run on this thread, inside pa_mainloop_dispatch.
struct Gathered {
    int pending = 0;
    int error = 0;  // the first listing's failure, as a PulseAudio error code
    std::unordered_set<std::uint32_t> monitors;
    std::unordered_map<std::uint32_t, Props> clients;
    std::vector<Output> outputs;

    void finished(pa_context* c, int eol) {
        if (eol < 0 && error == 0) error = pa_context_errno(c);
        --pending;
    }
};

void on_source(pa_context* c, const pa_source_info* i, int eol, void* user) {
    auto* g = static_cast<Gathered*>(user);
    if (eol != 0 || !i) return g->finished(c, eol);
    if (i->monitor_of_sink != PA_INVALID_INDEX) g->monitors.insert(i->index);
}

void on_client(pa_context* c, const pa_client_info* i, int eol, void* user) {
    auto* g = static_cast<Gathered*>(user);
    if (eol != 0 || !i) return g->finished(c, eol);
    g->clients.emplace(i->index, props_of(i->proplist));
}

void on_output(pa_context* c, const pa_source_output_info* i, int eol, void* user) {
    auto* g = static_cast<Gathered*>(user);
    if (eol != 0 || !i) return g->finished(c, eol);
    g->outputs.push_back({i->source, i->client, i->corked != 0, props_of(i->proplist)});
}

// Runs the loop until `done` holds; false on the deadline or when the loop fails.
template <typename Done>
bool run_until(pa_mainloop* loop, Clock::time_point deadline, Done done) {
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (pa_mainloop_prepare(loop, static_cast<int>(std::min<std::int64_t>(left, INT32_MAX))) < 0) return false;
        if (pa_mainloop_poll(loop) < 0) return false;
        if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}

Error failure(int code) { return Error(pa_strerror(code)); }

}  // namespace

Result<std::vector<Stream>> recordings(Clock::time_point deadline) {
    // Made first so that it outlives the context, whose end cancels what is still asked.
    Gathered g;
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return Error("PulseAudio's main loop could not be made");
    std::unique_ptr<pa_context, ContextEnd> context(pa_context_new(pa_mainloop_get_api(loop.get()), "tarvex-desktop"));
    if (!context) return Error("PulseAudio's context could not be made");
    pa_context* c = context.get();
    // Never start a sound server: the user's session has one or it has none.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return failure(pa_context_errno(c));

    bool broken = false;
    const bool ready = run_until(loop.get(), deadline, [&] {
        const pa_context_state_t state = pa_context_get_state(c);
        broken = !PA_CONTEXT_IS_GOOD(state);
        return state == PA_CONTEXT_READY || broken;
    });
    if (broken) return failure(pa_context_errno(c));
    if (!ready) return failure(PA_ERR_TIMEOUT);

    pa_operation* operations[] = {
        pa_context_get_source_info_list(c, on_source, &g),
        pa_context_get_client_info_list(c, on_client, &g),
        pa_context_get_source_output_info_list(c, on_output, &g),
    };
    for (pa_operation* op : operations) {
        if (op) {
            ++g.pending;
            pa_operation_unref(op);
        } else if (g.error == 0) {
            g.error = pa_context_errno(c);
        }
    }
    const bool answered = run_until(loop.get(), deadline, [&] {
        broken = !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
        return g.pending == 0 || broken;
    });
    if (broken) return failure(pa_context_errno(c));
    if (!answered) return failure(PA_ERR_TIMEOUT);
    if (g.error != 0) return failure(g.error);

    std::vector<Stream> streams;
    streams.reserve(g.outputs.size());
    for (Output& o : g.outputs) {
        Stream s{o.props.pid, std::move(o.props.binary), g.monitors.contains(o.source), o.corked};
        if (const auto client = g.clients.find(o.client); client != g.clients.end()) {
            if (!s.pid) s.pid = client->second.pid;
            if (s.binary.empty()) s.binary = client->second.binary;
        }
        streams.push_back(std::move(s));
    }
    return streams;
}

}  // namespace tarvex::platform::linux::pulse
