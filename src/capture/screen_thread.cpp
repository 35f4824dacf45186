// The screen thread "tarvex-screen": the window's frames in, now and then a capture message out.
#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "capture.hpp"
#include "log.hpp"
#include "screen.hpp"
#include "thread.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto look_again = std::chrono::seconds(1);

struct Held {
    Frame frame;
    Thumb thumb;
};

void run(Screen::Flags& flags, queue::Receiver<Frame>& frames, CapturesSender& captures) {
    const auto started = Clock::now();
    Watcher watcher;
    std::optional<Held> held;
    auto last_look = started;

    const auto look = [&] {
        last_look = Clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(last_look - started).count();
        if (!watcher.look(held->thumb, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)))) return;
        const Frame& f = held->frame;
        auto message = screen::capture_message(f.width(), f.height(), f.pixels());
        if (!message) {
            log::warn(targets::capture, "the call's window could not be captured: {}", message.error().text());
            return;
        }
        log::debug(targets::capture, "a capture of the call's window ({}\xC3\x97{})", f.width(), f.height());
        if (captures.try_send(std::move(*message)) != queue::Sent::Ok)
            log::debug(targets::capture, "a capture was dropped: the connection is busy");
    };
    // A frame that can never be sent goes back to the window's capture at once, for its next
    // read: kept until the next frame came, it was a second whole picture beside the one read.
    const auto look_and_let_go = [&] {
        look();
        if (watcher.spent(held->thumb)) held.reset();
    };

    while (!flags.stop.load(std::memory_order_relaxed)) {
        // Wakes for a frame, for the next look at the one held, or else once a second for the
        // stop (the window's capture closing the queue is what usually ends the wait).
        const auto wait = held ? std::max(Clock::duration::zero(), last_look + look_again - Clock::now())
                               : Clock::duration(look_again);
        auto frame = frames.receive_for(wait);
        if (!frame) {
            if (frames.done()) return;  // the window's capture let go of its sink
            if (held && Clock::now() - last_look >= look_again) look_and_let_go();
            continue;
        }
        auto thumb = Thumb::of(frame->width(), frame->height(), frame->pixels());
        if (!thumb) {
            log::debug(targets::capture, "a frame that is not whole: {}", frame->debug());
            continue;
        }
        held.emplace(Held{std::move(*frame), *thumb});
        look_and_let_go();
    }
}

}  // namespace

Result<Screen> Screen::start(const std::shared_ptr<const Platform>& platform, const Call& call, CapturesSender captures,
                             StopCallback stopped) {
    auto [sender, receiver] = queue::bounded<Frame>(1);
    auto flags = std::make_shared<Flags>();
    std::thread thread = TRY(spawn("tarvex-screen", [flags, receiver = std::move(receiver), captures = std::move(captures)]() mutable {
        try {
            run(*flags, receiver, captures);
        } catch (...) {
            flags->panicked.store(true);
        }
    }));
    Screen screen(flags, std::move(thread));
    // The frame sink: one frame waits at most; the stream's thread never does.
    auto started = platform->call_frames(
        call, [frames = std::move(sender)](Frame frame) { (void)frames.try_send(std::move(frame)); }, std::move(stopped));
    if (!started) {
        screen.stop();
        return std::move(started).error();
    }
    screen.capture_ = std::move(*started);
    return screen;
}

Screen& Screen::operator=(Screen&& other) noexcept {
    if (this != &other) {
        stop();
        flags_ = std::move(other.flags_);
        capture_ = std::move(other.capture_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Screen::stop() {
    if (capture_) {
        std::move(*capture_).stop();
        capture_.reset();
    }
    if (flags_) flags_->stop.store(true, std::memory_order_relaxed);
    if (!thread_.joinable()) return;
    thread_.join();
    if (flags_->panicked.load()) log::warn(targets::capture, "the screen thread panicked");
}

}  // namespace tarvex
