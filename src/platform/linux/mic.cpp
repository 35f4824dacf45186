#include "linux/mic.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "log.hpp"
#include "linux/guard.hpp"
#include "linux/pulse_hub.hpp"
#include "linux/pulse_loop.hpp"

namespace tarvex::platform::linux::mic {

namespace {

// What a listing's callback throws fails that listing.
constexpr std::string_view listing = "the microphones' listing";
using Clock = std::chrono::steady_clock;
using pulse::Loop;
using pulse::Stopper;

// The opening's own bound: past it nobody waits for the answer any more.
constexpr auto open_bound = std::chrono::seconds(10);
constexpr auto names_bound = std::chrono::seconds(3);

template <typename T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T, typename F>
void convert_as(std::span<const std::uint8_t> bytes, std::vector<float>& out, F f) {
    const std::size_t n = bytes.size() / sizeof(T);
    const std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) out[at + i] = f(load<T>(bytes.data() + i * sizeof(T)));
}

}  // namespace

// ---- formats ----

std::string_view name_of(Format format) {
    static constexpr std::string_view names[] = {"i8",  "i16", "i32", "u8",  "u16",   "u32",    "f32",   "f64",
                                                  "i24", "i64", "u24", "u64", "dsdu8", "dsdu16", "dsdu32"};
    return names[static_cast<std::size_t>(format)];
}

bool readable(Format format) { return bytes_of(format) != 0; }

std::size_t bytes_of(Format format) {
    switch (format) {
        case Format::I8: case Format::U8: return 1;
        case Format::I16: case Format::U16: return 2;
        case Format::I32: case Format::U32: case Format::F32: return 4;
        case Format::F64: return 8;
        default: return 0;
    }
}

void convert(Format format, std::span<const std::uint8_t> bytes, std::vector<float>& out) {
    // The divisors are powers of two, so every division is exact.
    switch (format) {
        case Format::I8: return convert_as<std::int8_t>(bytes, out, [](std::int8_t s) { return float(s) / 128.0f; });
        case Format::I16:
            return convert_as<std::int16_t>(bytes, out, [](std::int16_t s) { return float(s) / 32768.0f; });
        case Format::I32:
            return convert_as<std::int32_t>(bytes, out, [](std::int32_t s) { return float(s) / 2147483648.0f; });
        case Format::U8:
            return convert_as<std::uint8_t>(bytes, out, [](std::uint8_t s) { return float(int(s) - 128) / 128.0f; });
        case Format::U16:
            return convert_as<std::uint16_t>(bytes, out,
                                             [](std::uint16_t s) { return float(int(s) - 32768) / 32768.0f; });
        case Format::U32:
            return convert_as<std::uint32_t>(bytes, out, [](std::uint32_t s) {
                return float(std::int32_t(std::int64_t(s) - 2147483648LL)) / 2147483648.0f;
            });
        case Format::F32: {
            // Already the samples: copied as they lie.
            const std::size_t n = bytes.size() / sizeof(float), at = out.size();
            out.resize(at + n);
            if (n > 0) std::memcpy(out.data() + at, bytes.data(), n * sizeof(float));
            return;
        }
        case Format::F64: return convert_as<double>(bytes, out, [](double s) { return float(s); });
        default: return;
    }
}

std::string description(std::uint32_t rate, std::uint16_t channels, Format format) {
    return fmt::format("{} Hz, {} channel(s), {}", rate, channels, name_of(format));
}

// ---- stream errors ----

std::string StreamError::text() const { return message ? *message : std::string(describe(kind)); }

void on_error(OnStopSlot& slot, const StreamError& error) {
    const std::string text = error.text();
    if (harmless(error.kind)) {
        log::debug(targets::mic, "microphone: {}", text);
        return;
    }
    log::warn(targets::mic, "microphone: {}", text);
    // Called outside the slot's lock: the callback may take its time posting.
    slot.stop(std::string(describe(error.kind)));
}

void Blocks::operator()(std::span<const std::uint8_t> block) {
    buffer_.clear();
    buffer_.reserve(block.size() / std::max<std::size_t>(bytes_of(format_), 1));
    convert(format_, block, buffer_);
    sink_(Samples{buffer_, rate_, channels_});
}

// ---- the microphone's stream ----

namespace {

// What the user is told when the loop failed (in the kind's words); the library's text is
// logged. A wait that ran late or was stopped says so as it is.
Error failed(const Loop& loop, Error why, std::string_view context) {
    const int code = loop.context() ? pa_context_errno(loop.context()) : 0;
    if (code != 0) return sound_error(context, code);
    return std::move(why).context(std::string(context));
}

struct Source {
    std::string name;  // the server's name, to connect to
    pa_sample_spec sample_format{};
    pa_channel_map channels{};
    bool monitor = false;
};

// How a walk over the microphones ended.
struct Walk {
    std::optional<Loop::Wait> wait;  // none when the server did not take the request
    bool done = false;               // the listing's end came
    bool failed = false;             // it ended in an error, or an entry could not be handled
};

// Hands `each` the server's sources that are not monitors and have a description, in the
// server's order, until the listing ends or the wait does.
template <typename Each>
Walk each_microphone(Loop& loop, Clock::time_point deadline, Each each) {
    struct Walking {
        Each* each;
        Walk walk;
    } w{&each, {}};
    pa_operation* op = pa_context_get_source_info_list(
        loop.context(),
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
            auto* w = static_cast<Walking*>(user);
            if (eol != 0) {
                w->walk.failed = w->walk.failed || eol < 0;
                w->walk.done = true;
                return;
            }
            linux::guarded(
                listing,
                [&] {
                    if (!i || i->monitor_of_sink != PA_INVALID_INDEX || !i->description) return;
                    (*w->each)(*i);
                },
                [&] { w->walk.failed = true; });
        },
        &w);
    if (!op) return w.walk;
    pa_operation_unref(op);
    w.walk.wait = loop.run_until(deadline, [&] { return w.walk.done; });
    return w.walk;
}

// The source to open: the chosen one when it is there, else the server's default.
Result<Source> find_source(Loop& loop, const std::optional<std::string>& name, Clock::time_point deadline) {
    pa_context* c = loop.context();
    if (name) {
        std::optional<Source> found;
        const Walk walk = each_microphone(loop, deadline, [&](const pa_source_info& i) {
            if (!found && *name == i.description) found = Source{i.name, i.sample_spec, i.channel_map, false};
        });
        if (found && walk.done && !walk.failed) return std::move(*found);
        log::info(targets::mic, "the microphone chosen ({}) is not connected: the default one is used", *name);
    }

    struct Default {
        std::optional<std::string> name;
        bool done = false;
    } server;
    pa_operation* op = pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* user) {
            auto* d = static_cast<Default*>(user);
            linux::guarded(
                listing, [&] {
                    if (i && i->default_source_name && *i->default_source_name) d->name = i->default_source_name;
                },
                [&] { d->name.reset(); });
            d->done = true;
        },
        &server);
    if (!op) return Error("there is no microphone");
    pa_operation_unref(op);
    if (const auto wait = loop.run_until(deadline, [&] { return server.done; }); wait != Loop::Wait::Done)
        return failed(loop, pulse::wait_error(wait, loop), "the microphone cannot be opened");
    if (!server.name) return Error("there is no microphone");

    struct One {
        std::optional<Source> source;
        bool done = false;
        int error = 0;
    } one;
    op = pa_context_get_source_info_by_name(
        c, server.name->c_str(),
        [](pa_context* c, const pa_source_info* i, int eol, void* user) {
            auto* o = static_cast<One*>(user);
            if (eol != 0) {
                if (eol < 0) o->error = pa_context_errno(c);
                o->done = true;
                return;
            }
            linux::guarded(
                listing,
                [&] {
                    if (i && !o->source) o->source = Source{i->name, i->sample_spec, i->channel_map, i->monitor_of_sink != PA_INVALID_INDEX};
                },
                [&] { o->error = PA_ERR_INTERNAL; });
        },
        &one);
    if (!op) return failed(loop, Error(loop.last_error()), "the microphone cannot be opened");
    pa_operation_unref(op);
    if (const auto wait = loop.run_until(deadline, [&] { return one.done; }); wait != Loop::Wait::Done)
        return failed(loop, pulse::wait_error(wait, loop), "the microphone cannot be opened");
    // With no input at all the server makes a sink's monitor the default; that is the
    // computer's own sound, not a microphone.
    if (one.error == PA_ERR_NOENTITY || (one.source && one.source->monitor)) return Error("there is no microphone");
    if (one.error != 0) return sound_error("the microphone cannot be opened", one.error);
    if (!one.source) return Error("there is no microphone");
    return std::move(*one.source);
}

// What the server's own format is read as. PulseAudio converts to the format asked for, so the
// formats that are not read as they are (24-bit, A-law, µ-law) are asked for as the nearest one
// that is.
std::pair<pa_sample_format_t, Format> stream_format(pa_sample_format_t server) {
    switch (server) {
        case PA_SAMPLE_U8: return {PA_SAMPLE_U8, Format::U8};
        case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: case PA_SAMPLE_ALAW: case PA_SAMPLE_ULAW:
            return {PA_SAMPLE_S16NE, Format::I16};
        case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE:
            return {PA_SAMPLE_S32NE, Format::I32};
        default: return {PA_SAMPLE_FLOAT32NE, Format::F32};
    }
}

// What the stream's callbacks share; lives in the microphone's session while the stream runs.
struct Running {
    Blocks blocks;
    std::shared_ptr<OnStopSlot> slot;
    // Until the stream is open its failures are the opening's, told by its result alone.
    bool quiet = true;
    // A callback failed: the stream is stopped for its owner, and nothing more is handed on.
    bool broken = false;
};

// Every callback of the stream runs in this: a failure inside is the microphone's stop.
template <typename Body>
void guarded(Running& r, Body&& body) {
    if (r.broken) return;
    linux::guarded("the microphone", std::forward<Body>(body), [&] {
        r.broken = true;
        on_error(*r.slot, StreamError{ErrorKind::Other, std::string("its sound could not be handled")});
    });
}

void on_read(pa_stream* s, std::size_t readable, void* user) {
    auto* r = static_cast<Running*>(user);
    guarded(*r, [&] {
        pulse::take_blocks(s, readable, [&](const std::uint8_t* data, std::size_t n) { r->blocks(std::span(data, n)); });
    });
}

void on_stream_state(pa_stream* s, void* user) {
    auto* r = static_cast<Running*>(user);
    guarded(*r, [&] {
        if (pa_stream_get_state(s) != PA_STREAM_FAILED || r->quiet) return;
        r->quiet = true;
        // The stream is never moved: a source that goes away ends it, and so does the server.
        pa_context* c = pa_stream_get_context(s);
        const bool server_gone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
        const int code = pa_context_errno(c);
        on_error(*r->slot, StreamError{server_gone ? ErrorKind::HostNotAvailable : ErrorKind::DeviceNotAvailable,
                                       code != 0 ? std::optional<std::string>(pa_strerror(code)) : std::nullopt});
    });
}

struct Opening {
    Loop& loop;
    pa_stream* stream = nullptr;
    ~Opening() {
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream, nullptr, nullptr);
            pa_stream_set_moved_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }
};

// An open microphone on the audio thread: its connection, then what its callbacks share, then
// the stream, so that the stream goes first.
struct Session final : pulse::Session {
    Session(pulse::Events& events, std::shared_ptr<Stopper> stopper) : loop(events, std::move(stopper), "tarvex-desktop microphone") {}
    Loop loop;
    std::optional<Running> running;  // once the source's format is known
    Opening opening{loop};
};

// The opening, on the audio thread: the session and the description of what it opened.
Result<std::pair<std::unique_ptr<Session>, std::string>> open(pulse::Events& events, const std::shared_ptr<Stopper>& stopper,
                                                               AudioCallback sink, OnStop on_stop) {
    const auto deadline = Clock::now() + open_bound;
    const std::optional<std::string> name = platform::chosen_microphone();
    auto session = std::make_unique<Session>(events, stopper);
    Loop& loop = session->loop;
    if (auto connected = loop.connect(deadline); !connected)
        return failed(loop, std::move(connected).error(), "the microphone cannot be opened");
    auto source = TRY(find_source(loop, name, deadline));

    const pa_sample_spec& server = source.sample_format;
    if (server.channels == 0) return Error("the microphone cannot be opened: channel count must be at least 1");
    if (server.rate == 0) return Error("the microphone cannot be opened: sample rate must be at least 1 Hz");
    const auto [pa_format, format] = stream_format(server.format);
    const pa_sample_spec sample_format{pa_format, server.rate, server.channels};
    std::string described = description(sample_format.rate, sample_format.channels, format);

    Running& running = session->running.emplace(Running{Blocks(std::move(sink), sample_format.rate, sample_format.channels, format),
                                                        std::make_shared<OnStopSlot>(std::move(on_stop))});
    Opening& opening = session->opening;
    opening.stream = pa_stream_new(loop.context(), "microphone", &sample_format, &source.channels);
    if (!opening.stream) return failed(loop, Error(loop.last_error()), "the microphone cannot be opened");
    pa_stream* s = opening.stream;
    pa_stream_set_read_callback(s, on_read, &running);
    pa_stream_set_state_callback(s, on_stream_state, &running);
    pa_stream_set_overflow_callback(
        s,
        [](pa_stream*, void* user) {
            auto* r = static_cast<Running*>(user);
            guarded(*r, [&] { on_error(*r->slot, {ErrorKind::Xrun, std::nullopt}); });
        },
        &running);
    pa_stream_set_moved_callback(
        s,
        [](pa_stream*, void* user) {
            auto* r = static_cast<Running*>(user);
            guarded(*r, [&] { on_error(*r->slot, {ErrorKind::Rerouted, std::nullopt}); });
        },
        &running);
    const pa_buffer_attr attr = pulse::record_buffer(sample_format);
    // Never moved to another source: when the microphone goes, PulseAudio would otherwise carry
    // the stream over to whatever source it likes, the speakers' monitor among them, and the
    // call's sound would be sent as the user's voice. It ends the stream instead.
    if (pa_stream_connect_record(s, source.name.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0)
        return failed(loop, Error(loop.last_error()), "the microphone cannot be opened");
    const auto wait = loop.run_until(deadline, [&] {
        const pa_stream_state_t state = pa_stream_get_state(s);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (wait != Loop::Wait::Done || pa_stream_get_state(s) != PA_STREAM_READY) {
        Error why = wait == Loop::Wait::Done ? Error(loop.last_error()) : pulse::wait_error(wait, loop);
        return failed(loop, std::move(why), "the microphone cannot start");
    }
    // A failure from here on is the stream's, not the opening's.
    running.quiet = false;
    return std::pair{std::move(session), std::move(described)};
}

}  // namespace

void Mic::stop() { opened_.close(); }

Result<Mic> start(AudioCallback sink, OnStop on_stop, std::chrono::milliseconds limit) {
    auto described = std::make_shared<std::string>();
    auto opened = pulse::open(
        [described, sink = std::move(sink), on_stop = std::move(on_stop)](
            pulse::Events& events, const std::shared_ptr<Stopper>& stopper) mutable -> Result<std::unique_ptr<pulse::Session>> {
            auto made = TRY(open(events, stopper, std::move(sink), std::move(on_stop)));
            *described = std::move(made.second);
            return std::unique_ptr<pulse::Session>(std::move(made.first));
        },
        limit, Error("the microphone did not open in 10 seconds"));
    if (!opened) return std::move(opened).error();
    log::info(targets::mic, "microphone open: {}", *described);
    return Mic(std::move(*opened));
}

namespace {

// One listing through a connected loop; false when the server did not give it.
bool list_names(Loop& loop, Clock::time_point deadline, std::vector<std::string>& out) {
    std::vector<std::string> names;
    const Walk walk = each_microphone(loop, deadline, [&](const pa_source_info& i) {
        std::string name = i.description;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    });
    if (walk.wait != Loop::Wait::Done || walk.failed) return false;
    out = std::move(names);
    return true;
}

}  // namespace

struct Names::Kept {
    std::mutex mutex;
    pulse::KeptLoop loop;
};

Names::Names() : kept_(std::make_unique<Kept>()) {}
Names::~Names() = default;

std::vector<std::string> Names::list() {
    std::lock_guard lock(kept_->mutex);
    const auto deadline = Clock::now() + names_bound;
    const auto loop = kept_->loop.get(deadline);
    if (!loop) return {};
    std::vector<std::string> names;
    if (!list_names(**loop, deadline, names)) kept_->loop.drop();
    return names;
}

std::vector<std::string> names() { return Names().list(); }

}  // namespace tarvex::platform::linux::mic
