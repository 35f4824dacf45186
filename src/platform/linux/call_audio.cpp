// The call's sound: one record stream on the monitor of each playing stream (sink-input) that
// belongs to the call, summed by the mixer. Streams that start or move later are followed.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <memory>

#include "calls.hpp"
#include "log.hpp"
#include "linux/audio_errors.hpp"
#include "linux/guard.hpp"
#include "linux/mixer.hpp"
#include "linux/proc.hpp"
#include "linux/pulse.hpp"
#include "linux/pulse_hub.hpp"
#include "linux/pulse_loop.hpp"
#include "linux/sink_inputs.hpp"
#include "linux/streams.hpp"

namespace tarvex::platform::linux {

Error capture_error(const StreamError& error, std::string_view context) {
    return Error(fmt::format("{}: {} ({})", context, error.message, error.code));
}

namespace {

using Clock = std::chrono::steady_clock;
using pulse::Loop;
using pulse::Stopper;

constexpr std::uint32_t rate = 48000;
constexpr std::uint16_t channels = 2;
// Three of a record stream's fragments (pulse::record_buffer): a stream that is one fragment behind
// the others is late, not silent.
constexpr std::size_t lag_frames = rate * 3 / 10;
constexpr auto start_bound = std::chrono::seconds(10);

// Follows the playing streams of the target, on the audio thread, for the whole capture.
// What a call's sound is recorded from on a sink: its monitor, in the sink's channels.
struct Outlet {
    std::uint32_t monitor = PA_INVALID_INDEX;
    pa_channel_map channels{};
};

class Follower {
public:
    Follower(Loop& loop, Target target, AudioCallback sink, std::shared_ptr<StopSlot> stopped)
        : loop_(loop), target_(target), sink_(std::move(sink)), stopped_(std::move(stopped)), mixer_(channels, lag_frames) {}

    ~Follower() {
        pa_context* c = loop_.context();
        pa_context_set_subscribe_callback(c, nullptr, nullptr);
        pa_context_set_state_callback(c, nullptr, nullptr);
        while (!monitors_.empty()) drop(monitors_.begin()->first);
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    Result<void> begin(Clock::time_point deadline) {
        pa_context* c = loop_.context();
        pa_context_set_state_callback(c, on_context_state, this);
        pa_context_set_subscribe_callback(c, on_event, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK);
        if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) {
            pa_operation_unref(op);
        } else {
            return server_error("listing what can be captured");
        }
        // The sinks first: the server answers in order, so the streams are judged knowing them.
        if (!ask_sinks()) return server_error("listing what can be captured");
        pa_operation* op = pa_context_get_sink_input_info_list(c, on_listed, this);
        if (!op) return server_error("listing what can be captured");
        pa_operation_unref(op);
        ++pending_;
        const auto wait = loop_.run_until(deadline, [&] { return failure_ || (pending_ == 0 && !connecting()); });
        if (failure_) return *failure_;
        switch (wait) {
            case Loop::Wait::Done: break;
            case Loop::Wait::Late: return capture_error({pulse::no_answer, 0}, "starting to capture the call's audio");
            case Loop::Wait::Stopped: return Error("the capture was stopped while it started");
            case Loop::Wait::Broken: return server_error("starting to capture the call's audio");
        }
        started_ = true;
        return {};
    }

private:
    struct Monitor {
        Follower* owner = nullptr;
        pa_stream* stream = nullptr;
        std::uint32_t input = 0;
        std::uint32_t sink = 0;
        bool dead = false;
        bool heard = false;  // something was read from it
    };
    // A question to the server whose answer names no stream of ours.
    struct Ask {
        Follower* owner;
        std::uint32_t input;
        std::uint32_t sink;
    };

    // Every callback of the capture runs in this: a failure inside is the capture's stop, and
    // from then on nothing more is handed on.
    template <typename Body>
    void guarded(Body&& body) {
        if (broken_) return;
        platform::linux::guarded("the call's audio", std::forward<Body>(body), [&] {
            broken_ = true;
            if (started_) stopped_->stop("its sound could not be handled");
            else if (!failure_) failure_ = Error("the call's audio could not be handled");
        });
    }

    Error server_error(std::string_view context) const { return sound_error(context, pa_context_errno(loop_.context())); }

    // A paused stream's recording is not waited for: PipeWire's server readies it only once the
    // stream plays again, and the call's other streams, or its next, are heard meanwhile.
    bool connecting() const {
        for (const auto& [input, m] : monitors_)
            if (pa_stream_get_state(m->stream) == PA_STREAM_CREATING && !paused_.contains(input)) return true;
        return false;
    }

    Ask* ask(std::uint32_t input, std::uint32_t sink) {
        asks_.push_back({this, input, sink});
        ++pending_;
        return &asks_.back();
    }
    void answered(Ask* a) {
        --pending_;
        asks_.remove_if([a](const Ask& x) { return &x == a; });
    }
    void unasked(Ask* a) { answered(a); }

    // ---- the streams that play ----

    static void on_listed(pa_context* c, const pa_sink_input_info* i, int eol, void* user) {
        auto* f = static_cast<Follower*>(user);
        f->guarded([&] {
            if (eol != 0) {
                --f->pending_;
                if (eol < 0 && !f->started_ && !f->failure_) {
                    const int code = pa_context_errno(c);
                    f->failure_ = sound_error("listing what can be captured", code);
                }
                return;
            }
            if (i) f->consider(i);
        });
    }

    // An answer about one stream; a stream gone meanwhile answers with an error, which is no
    // failure of the capture.
    static void on_input(pa_context*, const pa_sink_input_info* i, int eol, void* user) {
        auto* f = static_cast<Follower*>(user);
        f->guarded([&] {
            if (eol != 0) {
                --f->pending_;
                return;
            }
            if (i) f->consider(i);
        });
    }

    // Which modules made a sink: a virtual sink's module also makes the stream that carries its
    // output on to the real one.
    bool ask_sinks() {
        pa_operation* op = pa_context_get_sink_info_list(
            loop_.context(),
            [](pa_context*, const pa_sink_info* i, int eol, void* user) {
                auto* f = static_cast<Follower*>(user);
                f->guarded([&] {
                    if (eol != 0) {
                        --f->pending_;
                        return;
                    }
                    if (!i) return;
                    f->outlets_[i->index] = Outlet{i->monitor_source, i->channel_map};
                    if (i->owner_module != PA_INVALID_INDEX) f->sink_modules_.insert(i->owner_module);
                });
            },
            this);
        if (!op) return false;
        pa_operation_unref(op);
        ++pending_;
        return true;
    }

    static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* user) {
        auto* f = static_cast<Follower*>(user);
        f->guarded([&] {
            const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
                if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) f->ask_sinks();
                return;
            }
            if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
            if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
                f->refused_.erase(index);
                f->paused_.erase(index);
                f->drop(index);
                return;
            }
            // New, or changed: a stream that moved to another sink is recorded there anew.
            f->ask_about(index);
        });
    }

    void ask_about(std::uint32_t input) {
        if (pa_operation* op = pa_context_get_sink_input_info(loop_.context(), input, on_input, this)) {
            pa_operation_unref(op);
            ++pending_;
        }
    }

    // The server went away (ended, restarted, or dropped this client): every stream of the
    // capture is gone with it, and only a new capture can find them again.
    static void on_context_state(pa_context* c, void* user) {
        auto* f = static_cast<Follower*>(user);
        f->guarded([&] {
            const pa_context_state_t state = pa_context_get_state(c);
            if (PA_CONTEXT_IS_GOOD(state) || !f->started_ || f->told_) return;
            f->told_ = true;
            const int code = pa_context_errno(c);
            log::warn(targets::pulse, "PulseAudio stopped capturing: {} ({})", pa_strerror(code), code);
            f->stopped_->stop(std::string(describe(kind_of(code))));
        });
    }

    void consider(const pa_sink_input_info* i) {
        if (i->corked) paused_.insert(i->index);
        else paused_.erase(i->index);
        const auto module = i->owner_module != PA_INVALID_INDEX ? std::optional<std::uint32_t>(i->owner_module) : std::nullopt;
        if (carries_a_sink(module, sink_modules_)) {
            drop(i->index);
            return;
        }
        if (const auto pid = pulse::process_id(i->proplist); pid || i->client == PA_INVALID_INDEX) {
            decide(i->index, i->sink, pid);
            return;
        }
        // The stream does not name its process; its client does.
        Ask* a = ask(i->index, i->sink);
        if (pa_operation* op = pa_context_get_client_info(loop_.context(), i->client, on_client, a)) {
            pa_operation_unref(op);
        } else {
            unasked(a);
            decide(i->index, i->sink, std::nullopt);
        }
    }

    static void on_client(pa_context*, const pa_client_info* i, int eol, void* user) {
        auto* a = static_cast<Ask*>(user);
        Follower* f = a->owner;
        f->guarded([&] {
            if (eol == 0) {
                if (i) f->decide(a->input, a->sink, pulse::process_id(i->proplist));
                return;
            }
            f->answered(a);
        });
    }

    void decide(std::uint32_t input, std::uint32_t sink, std::optional<std::uint32_t> pid) {
        const Processes processes =
            pid ? proc::with_ancestors({*pid}) : Processes{};
        if (!wanted(pid, target_, processes)) {
            drop(input);
            return;
        }
        if (const auto it = monitors_.find(input); it != monitors_.end()) {
            if (!it->second->dead && it->second->sink == sink) return;
            // A recording that ended because its stream moved was not refused.
            if (it->second->sink != sink) refused_.erase(input);
            drop(input);
        }
        if (const auto it = outlets_.find(sink); it != outlets_.end()) {
            record(input, sink, it->second);
            return;
        }
        Ask* a = ask(input, sink);
        if (pa_operation* op = pa_context_get_sink_info_by_index(loop_.context(), sink, on_sink, a)) {
            pa_operation_unref(op);
        } else {
            unasked(a);
        }
    }

    static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* user) {
        auto* a = static_cast<Ask*>(user);
        Follower* f = a->owner;
        f->guarded([&] {
            if (eol == 0) {
                if (!i) return;
                const Outlet& outlet = f->outlets_[i->index] = Outlet{i->monitor_source, i->channel_map};
                // Still wanted and not recorded meanwhile by an answer that came first.
                if (!f->monitors_.contains(a->input)) f->record(a->input, a->sink, outlet);
                return;
            }
            f->answered(a);
        });
    }

    // ---- the record streams ----

    void record(std::uint32_t input, std::uint32_t sink, const Outlet& outlet) {
        const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, rate, channels};
        // Two channels that have no place (an audio interface's outputs, "aux0" and "aux1") are
        // taken as they are, for left and right: remapped to a left and a right, they would be
        // dropped, and the call heard as silence.
        const bool unplaced = outlet.channels.channels == channels &&
                              std::all_of(outlet.channels.map, outlet.channels.map + channels, [](pa_channel_position_t p) {
                                  return p >= PA_CHANNEL_POSITION_AUX0 && p <= PA_CHANNEL_POSITION_AUX31;
                              });
        pa_stream* s = pa_stream_new(loop_.context(), "call audio", &sample_format, unplaced ? &outlet.channels : nullptr);
        if (!s) {
            if (!started_ && !failure_) failure_ = server_error("preparing the capture");
            return;
        }
        auto m = std::make_unique<Monitor>(Monitor{this, s, input, sink, false});
        pa_stream_set_monitor_stream(s, input);
        pa_stream_set_read_callback(s, on_read, m.get());
        pa_stream_set_state_callback(s, on_stream_state, m.get());
        const pa_buffer_attr attr = pulse::record_buffer(sample_format);
        const std::string device = std::to_string(outlet.monitor);
        if (pa_stream_connect_record(s, device.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
            if (!started_ && !failure_) failure_ = server_error("preparing the capture");
            release(*m);
            return;
        }
        mixer_.add(input);
        monitors_[input] = std::move(m);
    }

    static void release(Monitor& m) {
        pa_stream_set_read_callback(m.stream, nullptr, nullptr);
        pa_stream_set_state_callback(m.stream, nullptr, nullptr);
        pa_stream_disconnect(m.stream);
        pa_stream_unref(m.stream);
        m.stream = nullptr;
    }

    void drop(std::uint32_t input) {
        const auto it = monitors_.find(input);
        if (it == monitors_.end()) return;
        release(*it->second);
        monitors_.erase(it);
        mixer_.remove(input);
    }

    static void on_stream_state(pa_stream* s, void* user) {
        auto* m = static_cast<Monitor*>(user);
        m->owner->guarded([&] { m->owner->ended(*m, s); });
    }

    // A record stream is never moved (PulseAudio ends it instead). It ends when the stream it
    // records ends or moves, and then the server tells which; it may also be ended on its own,
    // and then nothing is told. Either way the stream is asked about again, and recorded anew
    // while it is still the call's. Its own callback is no place to free it.
    void ended(Monitor& m, pa_stream* s) {
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || m.dead) return;
        m.dead = true;
        mixer_.remove(m.input);
        if (!started_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(loop_.context()))) return;
        // One that keeps ending before a sound was read would be recorded anew for ever.
        if (!m.heard && ++refused_[m.input] > max_refused) {
            log::warn(targets::pulse, "PulseAudio keeps ending the recording of stream {}", m.input);
            stopped_->stop("PulseAudio keeps ending its recording");
            return;
        }
        if (m.heard) refused_.erase(m.input);
        ask_about(m.input);
    }

    static void on_read(pa_stream* s, std::size_t readable, void* user) {
        auto* m = static_cast<Monitor*>(user);
        m->owner->guarded([&] { m->owner->read(*m, s, readable); });
    }

    void read(Monitor& m, pa_stream* s, std::size_t readable) {
        m.heard = true;
        pulse::take_blocks(s, readable, [&](const std::uint8_t* data, std::size_t n) {
            scratch_.resize(n / sizeof(float));
            std::memcpy(scratch_.data(), data, scratch_.size() * sizeof(float));
            // A lone stream is its own mix: its blocks go on as they are read, not copied twice
            // more through the mixer.
            if (const auto own = mixer_.alone(m.input, scratch_)) {
                if (!own->empty()) sink_(Samples{*own, rate, channels});
                return;
            }
            mixer_.push(m.input, scratch_);
        });
        const auto mixed = mixer_.mix();
        if (!mixed.empty()) sink_(Samples{mixed, rate, channels});
    }

    static constexpr int max_refused = 3;

    Loop& loop_;
    Target target_;
    AudioCallback sink_;
    std::shared_ptr<StopSlot> stopped_;
    Mixer mixer_;
    std::vector<float> scratch_;
    std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;  // by the stream they record
    std::map<std::uint32_t, Outlet> outlets_;                     // by sink
    std::set<std::uint32_t> sink_modules_;                         // the modules that made a sink
    std::list<Ask> asks_;
    std::map<std::uint32_t, int> refused_;  // streams whose recording ended before a sound, and how often
    std::set<std::uint32_t> paused_;        // the streams last seen paused
    int pending_ = 0;
    bool started_ = false;
    bool told_ = false;
    bool broken_ = false;
    std::optional<Error> failure_;
};

// A capture on the audio thread: its connection, then what follows the call's streams, so that
// the streams go first.
struct Session final : pulse::Session {
    Session(pulse::Events& events, std::shared_ptr<Stopper> stopper) : loop(events, std::move(stopper), "tarvex-desktop call audio") {}
    Loop loop;
    std::optional<Follower> follower;  // once connected
};

Result<std::unique_ptr<pulse::Session>> open(pulse::Events& events, const std::shared_ptr<Stopper>& stopper, Target target,
                                             AudioCallback sink, std::shared_ptr<StopSlot> stopped) {
    const auto deadline = Clock::now() + start_bound;
    auto session = std::make_unique<Session>(events, stopper);
    Loop& loop = session->loop;
    if (auto connected = loop.connect(deadline); !connected) {
        const Error& e = connected.error();
        const int code = e.message() == pulse::no_answer || !loop.context() ? 0 : pa_context_errno(loop.context());
        return code != 0 ? sound_error("listing what can be captured", code)
                         : capture_error({e.message(), 0}, "listing what can be captured");
    }
    TRY(session->follower.emplace(loop, target, std::move(sink), std::move(stopped)).begin(deadline));
    return std::unique_ptr<pulse::Session>(std::move(session));
}

class Running final : public Capture::Running {
public:
    explicit Running(pulse::Opened opened) : opened_(std::move(opened)) {}
    void stop() override {
        opened_.close();
        log::info(targets::pulse, "stopped capturing the call's audio");
    }

private:
    pulse::Opened opened_;
};

}  // namespace

Result<Capture> start_call_audio(const Call* call, AudioCallback sink, StopCallback stopped) {
    Target target{static_cast<std::uint32_t>(::getpid()), false};
    if (call) {
        if (call->pid == 0 || !proc::read(call->pid))
            return Error(fmt::format("{} is not running any more, or Linux does not let Corvale capture it",
                                     calls::app_label(call->app)));
        target = {call->pid, true};
    }
    // The opening bounds every wait of its own; this is only the backstop.
    auto opened = TRY(pulse::open(
        [target, sink = std::move(sink), stopped = std::make_shared<StopSlot>(std::move(stopped))](
            pulse::Events& events, const std::shared_ptr<Stopper>& stopper) mutable {
            return open(events, stopper, target, std::move(sink), std::move(stopped));
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(start_bound + std::chrono::seconds(5)),
        capture_error({pulse::no_answer, 0}, "starting to capture the call's audio")));
    log::info(targets::pulse, "capturing the call's audio");
    return Capture(std::make_unique<Running>(std::move(opened)));
}

}  // namespace tarvex::platform::linux
