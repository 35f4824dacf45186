// The operating system as the rest of the app sees it: the calls going on, the privacy
// permissions, the microphones, and the captures of a call's audio and window. One `Platform`
// object is made at start and shared by every thread for the whole run. linux/ holds its
// implementation, which uses only the start's helpers and the core; its headers are the
// platform's own, and nothing above sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "events.hpp"
#include "move_function.hpp"
#include "result.hpp"

namespace tarvex {

// A call going on on this computer.
struct Call {
    std::string app;        // the call-app key, such as "zoom" or "browser"
    std::string app_id;     // the name of the app that owns the call (after mapping helpers)
    std::optional<std::string> title;
    std::uint32_t pid = 0;  // the process id of that app

    static Call of(const DetectedCall& call) { return {call.app, call.app_id, call.title, call.pid}; }
    DetectedCall detected() const { return {app, app_id, title, pid}; }

    friend bool operator==(const Call&, const Call&) = default;
};

// One picture of a window: 4 bytes per pixel (blue, green, red, alpha), rows top to bottom
// with no padding. The size of the pixels always matches the width and the height. Copies
// share the pixels, which never change.
class Frame {
public:
    // Nothing unless `pixels` holds exactly width × height × 4 bytes.
    static std::optional<Frame> of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
        if (!fits(width, height, pixels.size())) return std::nullopt;
        auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
        const std::uint8_t* data = held->data();
        const std::size_t size = held->size();
        return Frame(width, height, std::shared_ptr<const std::uint8_t>(std::move(held), data), size);
    }
    // Pixels that belong to someone else, such as memory shared with the window server: `pixels`
    // holds them until the last frame that shows them is gone, and its deleter then hands them
    // back, so that they can be used again.
    static std::optional<Frame> of(std::uint32_t width, std::uint32_t height, std::shared_ptr<const std::uint8_t> pixels,
                                   std::size_t size) {
        if (!fits(width, height, size) || (size != 0 && !pixels)) return std::nullopt;
        return Frame(width, height, std::move(pixels), size);
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::span<const std::uint8_t> pixels() const { return {pixels_.get(), size_}; }

    // "Frame(1280x720)": the sizes only, never the pixels.
    std::string debug() const;

private:
    Frame(std::uint32_t width, std::uint32_t height, std::shared_ptr<const std::uint8_t> pixels, std::size_t size)
        : pixels_(std::move(pixels)), size_(size), width_(width), height_(height) {}

    // Compared by pixels, not bytes: width × height × 4 can pass 2^64.
    static bool fits(std::uint32_t width, std::uint32_t height, std::size_t size) {
        return size % 4 == 0 && size / 4 == static_cast<std::uint64_t>(width) * height;
    }

    std::shared_ptr<const std::uint8_t> pixels_;
    std::size_t size_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// One block of audio, lent to a sink for the duration of one call of it: interleaved samples.
struct Samples {
    std::span<const float> data;
    std::uint32_t rate = 0;       // per second and channel
    std::uint16_t channels = 0;
};

// Called for every block of a capture's audio, on the capture's own thread, one call at a time.
using AudioCallback = MoveFunction<void(const Samples&)>;
// Called for every frame of a window capture, on the capture's own thread, one call at a time.
using FrameCallback = MoveFunction<void(Frame)>;
// Called at most once, with the reason, when a running capture stopped by itself (its device or
// window went away, its server ended, its callback failed); from the capture's own thread. The
// capture stays in place until its owner stops it, and delivers nothing more.
using StopCallback = MoveFunction<void(std::string)>;

// A stop callback shared by the threads that may report a stop: the first to take it calls it.
class StopSlot {
public:
    explicit StopSlot(StopCallback stopped) : stopped_(std::move(stopped)) {}
    // The callback, once; empty ever after.
    std::optional<StopCallback> take() {
        std::lock_guard lock(mutex_);
        auto out = std::move(stopped_);
        stopped_.reset();
        return out;
    }
    // Calls it with the reason unless it was taken before; outside the lock, since it may post.
    void stop(std::string reason) {
        if (auto stopped = take(); stopped && *stopped) (*stopped)(std::move(reason));
    }

private:
    std::mutex mutex_;
    std::optional<StopCallback> stopped_;
};

// One permission's state; the numbers are those the rest of the app stores and compares.
enum class Permission : std::uint8_t { Granted = 0, Denied = 1, NotAsked = 2 };

struct Permissions {
    Permission microphone = Permission::NotAsked;
    Permission screen = Permission::NotAsked;
    Permission system_audio = Permission::NotAsked;
    friend bool operator==(const Permissions&, const Permissions&) = default;
};

// A running capture, owned by whoever started it. Stopping it, or destroying it, stops the
// capture once; a moved-from or stopped capture holds nothing.
class Capture {
public:
    // What a platform's capture does. `stop` is called exactly once, before destruction, and
    // may wait (a bounded time) for the system.
    class Running {
    public:
        virtual ~Running() = default;
        virtual void stop() = 0;
    };

    explicit Capture(std::unique_ptr<Running> running) : running_(std::move(running)) {}
    Capture(Capture&& other) noexcept = default;
    Capture& operator=(Capture&& other) noexcept {
        if (this != &other) {
            end();
            running_ = std::move(other.running_);
        }
        return *this;
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { end(); }

    void stop() && { end(); }

private:
    void end() {
        if (auto running = std::move(running_)) running->stop();
    }
    std::unique_ptr<Running> running_;
};

// The operating system's side of calls and captures. Every operation may be called from any
// thread, and from several at once.
class Platform {
public:
    virtual ~Platform() = default;

    // The calls going on now, in the platform's order. Never fails: what cannot be read yields
    // fewer calls or none. Blocks while it asks the sound server and the window system.
    virtual std::vector<Call> calls() const = 0;
    // The same, or why the system could not be asked (no sound server, none that answers), for
    // whoever must tell "no calls" from "cannot tell".
    virtual Result<std::vector<Call>> calls_or_why() const { return calls(); }
    // The state of the permissions, without asking the user; returns at once.
    virtual Permissions permissions() const = 0;
    // Asks for what is missing, without waiting for the user's answers.
    virtual void request_permissions() const = 0;
    // Captures the call's sound, or with no call the whole computer's but the app's own, into
    // `sink` until the capture is stopped; `stopped` hears of a stop that came from elsewhere.
    virtual Result<Capture> call_audio(const Call* call, AudioCallback sink, StopCallback stopped) const = 0;
    // Captures the call's window into `sink` until the capture is stopped; `stopped` as above.
    virtual Result<Capture> call_frames(const Call& call, FrameCallback sink, StopCallback stopped) const = 0;
    // Opens the chosen microphone (else the system's default input) into `sink` until the
    // capture is stopped; `stopped` as above. Waits a bounded time for the opening.
    virtual Result<Capture> microphone(AudioCallback sink, StopCallback stopped) const = 0;
    // The names of the microphones, each once, in the system's order; empty when they cannot be
    // listed. Blocks for at most a few seconds.
    virtual std::vector<std::string> microphones() const = 0;
};

// The platform of the computer the app runs on; asks nothing of the system yet.
std::shared_ptr<Platform> this_computer();

namespace platform {

// One line of --list-calls, without its line feed: the app key, its label, "pid " and the
// process id, the app id and the window title, joined by tabs. A window title is anyone's
// text: control characters in a field (tabs and line feeds too) are written visibly, so that
// each call stays one line of five fields and nothing reaches the terminal raw.
std::string call_line(const Call& call);

// The microphone that every later opening uses, by its name; none: the system's default. A
// microphone already open keeps its device.
void choose_microphone(std::optional<std::string> name);
std::optional<std::string> chosen_microphone();

}  // namespace platform

}  // namespace tarvex
