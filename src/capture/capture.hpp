// The capture thread "tarvex-capture": it owns the microphone, the call's (or the computer's)
// audio and the capture of the call's window for the current listening session, all three
// opened through the platform. The app sends
// it commands; it answers with Capturing and CaptureFailed events. Audio frames go straight
// into the connection's audio queue, window captures through the screen thread into the
// captures queue. It uses the platform, the start's helpers and the core, never the app or the
// interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio.hpp"
#include "events.hpp"
#include "platform.hpp"
#include "protocol.hpp"
#include "queue.hpp"
#include "result.hpp"

namespace tarvex {

namespace capturecommand {
struct Start {
    std::optional<Call> call;  // none: the whole computer
    std::uint64_t session = 0;
    bool screen = false;  // capture the call's window too
    friend bool operator==(const Start&, const Start&) = default;
};
struct StartScreen {
    Call call;
    std::uint64_t session = 0;
    friend bool operator==(const StartScreen&, const StartScreen&) = default;
};
struct StopScreen {
    std::uint64_t session = 0;
    friend bool operator==(const StopScreen&, const StopScreen&) = default;
};
struct Stop { friend bool operator==(const Stop&, const Stop&) = default; };
// From a capture's side: it stopped by itself (its device, server or window went away).
struct Lost {
    CaptureSource source = CaptureSource::Mic;
    std::string reason;
    std::uint64_t session = 0;  // the session it was started for
    friend bool operator==(const Lost&, const Lost&) = default;
};
struct Quit { friend bool operator==(const Quit&, const Quit&) = default; };
}  // namespace capturecommand

struct CaptureCommand {
    using Start = capturecommand::Start;
    using StartScreen = capturecommand::StartScreen;
    using StopScreen = capturecommand::StopScreen;
    using Stop = capturecommand::Stop;
    using Lost = capturecommand::Lost;
    using Quit = capturecommand::Quit;

    std::variant<Start, StartScreen, StopScreen, Stop, Lost, Quit> v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }
    friend bool operator==(const CaptureCommand&, const CaptureCommand&) = default;
};

using AudioSender = queue::Sender<std::vector<std::uint8_t>>;
using CapturesSender = queue::Sender<ClientMessage>;
using EventSender = queue::Sender<Event>;

// The audio sink of one source: converts every block into the server's frames and offers them
// to the audio queue without ever waiting.
class AudioSink {
public:
    AudioSink(std::uint8_t source, AudioSender audio) : converter_(source), audio_(std::move(audio)), source_(source) {}
    static AudioCallback make(std::uint8_t source, AudioSender audio);

    void operator()(const Samples& samples);
    std::uint64_t dropped() const { return dropped_; }

private:
    audio::Converter converter_;
    AudioSender audio_;
    std::uint64_t dropped_ = 0;
    std::uint8_t source_;
    bool refused_ = false;  // a block of a rate that cannot be converted was seen
};

// The window's capture with its screen thread "tarvex-screen", which turns frames into
// capture messages.
class Screen {
public:
    // `stopped` hears when the window's capture stopped by itself.
    static Result<Screen> start(const std::shared_ptr<const Platform>& platform, const Call& call, CapturesSender captures,
                                StopCallback stopped);

    Screen(Screen&&) noexcept = default;
    Screen& operator=(Screen&& other) noexcept;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    ~Screen() { stop(); }

    // Stops the window's capture, then the thread; a second stop does nothing more.
    void stop();

    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> panicked{false};
    };

private:
    Screen(std::shared_ptr<Flags> flags, std::thread thread) : flags_(std::move(flags)), thread_(std::move(thread)) {}

    std::shared_ptr<Flags> flags_;
    std::optional<Capture> capture_;
    std::thread thread_;
};

// How the capture thread opens again what stopped by itself (tests shorten it).
struct CaptureSettings {
    // How long after a capture stopped by itself, and after each failed reopening, it is tried
    // again.
    std::chrono::milliseconds retry_after{2000};
    // How often it is tried before it is given up.
    std::uint32_t tries = 5;

    static CaptureSettings standard();
};

// The handle of the capture thread.
class Captures {
public:
    static Result<Captures> spawn(std::shared_ptr<const Platform> platform, AudioSender audio, CapturesSender captures,
                                  EventSender events, CaptureSettings settings = CaptureSettings::standard());
    Captures(Captures&&) noexcept = default;
    Captures& operator=(Captures&&) noexcept = default;
    Captures(const Captures&) = delete;
    Captures& operator=(const Captures&) = delete;
    // Without a shutdown the thread goes on: it holds a sender of its own queue.
    ~Captures();

    // Posts the command; when the thread is gone it is dropped with an ERROR record.
    void send(CaptureCommand command) const;
    // Stops every capture (with the end markers when one ran) and waits for the thread's end.
    void shutdown() &&;

private:
    Captures(queue::Sender<CaptureCommand> commands, std::thread thread, std::shared_ptr<std::atomic<bool>> panicked)
        : commands_(std::move(commands)), thread_(std::move(thread)), panicked_(std::move(panicked)) {}

    queue::Sender<CaptureCommand> commands_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> panicked_;
};

}  // namespace tarvex
