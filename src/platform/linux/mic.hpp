// The user's microphone through PulseAudio: opened on the audio thread (pulse_hub.hpp), which
// owns the record stream until the microphone is stopped; its blocks reach an audio sink as
// 32-bit floats on that thread. Also the list of microphones. Which one is opened is the
// platform's process-wide choice (platform::chosen_microphone).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linux/audio_errors.hpp"
#include "linux/pulse_hub.hpp"
#include "platform.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::mic {

// Called at most once, with the reason, when the open stream fails.
using OnStop = StopCallback;

// An open microphone. Stopping it (or destroying it) closes the stream and waits for its
// thread; a second stop does nothing.
class Mic {
public:
    Mic() = default;
    explicit Mic(pulse::Opened opened) : opened_(std::move(opened)) {}

    void stop();

private:
    pulse::Opened opened_;  // closed when the microphone goes
};

// Opens the chosen microphone (else the server's default source) and hands its blocks to
// `sink` until the microphone is stopped. Waits at most `limit` for the opening.
Result<Mic> start(AudioCallback sink, OnStop on_stop, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The descriptions of the server's sources that are not monitors, each once, in the server's
// order. Empty when the server cannot be asked. Blocks for at most a few seconds.
std::vector<std::string> names();

// The same, asked again and again through one connection to the server, kept while it works
// and made anew after a failure. One listing at a time; any thread may list.
class Names {
public:
    Names();
    ~Names();
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;

    std::vector<std::string> list();

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// ---- the stream's callbacks, kept apart from PulseAudio so that they can be tested ----

// The sample formats as they are named; the first eight are read, the others refused.
enum class Format : std::uint8_t { I8, I16, I32, U8, U16, U32, F32, F64, I24, I64, U24, U64, DsdU8, DsdU16, DsdU32 };
std::string_view name_of(Format format);
bool readable(Format format);
std::size_t bytes_of(Format format);  // a sample's size; 0 for the refused formats

// Appends the whole samples of `bytes` (native byte order) as floats; trailing bytes that do not
// fill a sample are ignored. Only for readable formats.
void convert(Format format, std::span<const std::uint8_t> bytes, std::vector<float>& out);

// "{} Hz, {} channel(s), {}".
std::string description(std::uint32_t rate, std::uint16_t channels, Format format);

struct StreamError {
    ErrorKind kind = ErrorKind::Other;
    std::optional<std::string> message;  // the sound library's own words, for the log
    // The message when there is one, else the kind's description.
    std::string text() const;
};

// The on-stop callback of one stream, taken out by the first stopping error.
using OnStopSlot = StopSlot;

// The stream's error callback: logs the error and tells the owner once when it stops the stream,
// in the kind's words: the library's own text ("Entity killed") is for the log only.
void on_error(OnStopSlot& slot, const StreamError& error);

// The stream's data callback: one buffer reused for every block.
class Blocks {
public:
    Blocks(AudioCallback sink, std::uint32_t rate, std::uint16_t channels, Format format)
        : sink_(std::move(sink)), rate_(rate), channels_(channels), format_(format) {}
    void operator()(std::span<const std::uint8_t> block);

private:
    AudioCallback sink_;
    std::vector<float> buffer_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    Format format_;
};

}  // namespace tarvex::platform::linux::mic
