// The capture side as the app thread uses it: the capture thread's handle and commands, and
// the microphones. This build has no capturing of its own yet: the thread takes its commands in
// order and keeps the end markers' promise, but starts no capture and reports none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "events.hpp"
#include "platform/platform.hpp"
#include "protocol.hpp"
#include "queue.hpp"
#include "result.hpp"

namespace tarvex {

namespace capturecommand {
struct Start {
    std::optional<Call> call;  // none: the whole computer
    std::uint64_t session = 0;
    bool screen = false;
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
}  // namespace capturecommand

struct CaptureCommand {
    using Start = capturecommand::Start;
    using StartScreen = capturecommand::StartScreen;
    using StopScreen = capturecommand::StopScreen;
    using Stop = capturecommand::Stop;

    std::variant<Start, StartScreen, StopScreen, Stop> v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }
    friend bool operator==(const CaptureCommand&, const CaptureCommand&) = default;
};

// The capture thread "tarvex-capture".
class Captures {
public:
    static Result<Captures> spawn(std::shared_ptr<Platform> platform, queue::Sender<std::vector<std::uint8_t>> audio,
                                  queue::Sender<ClientMessage> captures, queue::Sender<Event> events);
    Captures(Captures&&) noexcept;
    Captures& operator=(Captures&&) noexcept;
    ~Captures();

    // Posts the command; when the thread is gone it is dropped with an ERROR record.
    void send(CaptureCommand command) const;
    // Stops every capture, puts the end markers in when one was running, and waits for the
    // thread's end.
    void shutdown() &&;

private:
    struct Inner;
    explicit Captures(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

namespace mic {
// The names of the audio input devices, each once, in the order first seen.
std::vector<std::string> names();
// The microphone that captures open from now on; none: the system's default.
void choose(std::optional<std::string> name);
// The current choice.
std::optional<std::string> chosen();
}  // namespace mic

}  // namespace tarvex
