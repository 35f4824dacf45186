#include "capture.hpp"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <system_error>

#include "log.hpp"
#include "thread.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char panic_text[] = "Something went wrong while capturing; try listening again.";

std::string hint(const std::string& error, std::string_view pane) {
    return fmt::format("{}. Allow Corvale in the system's settings (Privacy & Security \xE2\x80\xBA {}) and listen again.",
                       error, pane);
}

// What is said about each source when it stopped by itself and is opened again.
struct Wording {
    std::string_view stopped;   // the problem at the stop, with the reason
    std::string_view not_yet;   // the INFO line after a failed try, with the error
    std::string_view given_up;  // the problem after the last try, with the error
};

Wording wording(CaptureSource source, bool whole_computer) {
    switch (source) {
        case CaptureSource::Mic:
            return {"The microphone stopped ({}); Corvale is trying to open it again.",
                    "the microphone could not be opened again yet: {}", "The microphone could not be opened again: {}"};
        case CaptureSource::CallAudio:
            if (whole_computer)
                return {"The computer's audio stopped ({}); Corvale is trying to capture it again.",
                        "the computer's audio could not be captured again yet: {}",
                        "The computer's audio could not be captured again: {}"};
            return {"The call's audio stopped ({}); Corvale is trying to capture it again.",
                    "the call's audio could not be captured again yet: {}",
                    "The call's audio could not be captured again: {}"};
        case CaptureSource::Screen: break;
    }
    return {"The capture of the call's window stopped ({}); Corvale is trying to capture it again.",
            "the call's window could not be captured again yet: {}", "The call's window could not be captured again: {}"};
}

class CaptureThread {
public:
    CaptureThread(queue::Sender<CaptureCommand> sender, std::shared_ptr<const Platform> platform, AudioSender audio,
                  CapturesSender captures, EventSender events, CaptureSettings settings)
        : sender_(std::move(sender)),
          platform_(std::move(platform)),
          audio_(std::move(audio)),
          captures_(std::move(captures)),
          events_(std::move(events)),
          settings_(std::move(settings)) {}

    void run(queue::Receiver<CaptureCommand>& commands) {
        for (;;) {
            std::optional<CaptureCommand> command;
            if (const auto due = next_retry()) {
                const auto left = std::max(Clock::duration::zero(), *due - Clock::now());
                command = commands.receive_for(left);
                if (!command && !commands.done()) {
                    guarded([&] { retry_step(); });
                    continue;
                }
            } else {
                command = commands.receive();
            }
            // Every sender gone: only possible once the thread's own is dropped, which it never
            // is before the end; taken as a quit all the same.
            if (!command) command = CaptureCommand{CaptureCommand::Quit{}};
            const bool quit = command->is<CaptureCommand::Quit>();
            guarded([&] { handle(*command); });
            if (quit) return;
        }
    }

private:
    struct Retry {
        Clock::time_point due;
        std::uint32_t attempt;
    };
    static constexpr std::size_t sources = 3;
    static std::size_t index(CaptureSource source) { return static_cast<std::size_t>(source); }

    template <typename F>
    void guarded(F&& step) {
        try {
            step();
        } catch (...) {
            log::error(targets::capture, "a capture panicked");
            problem(CaptureSource::CallAudio, panic_text);
            tell_capturing();
        }
    }

    void handle(const CaptureCommand& command) {
        std::visit([&](const auto& c) { on(c); }, command.v);
    }

    void on(const CaptureCommand::Start& c) {
        stop_all();
        session_ = c.session;
        call_ = c.call;
        Permissions now = platform_->permissions();
        if (now.microphone == Permission::NotAsked || now.screen == Permission::NotAsked ||
            now.system_audio == Permission::NotAsked || now.microphone == Permission::Denied) {
            platform_->request_permissions();
            now = platform_->permissions();
        }
        if (now.microphone == Permission::Denied) {
            problem(CaptureSource::Mic, hint("Corvale may not use the microphone", "Microphone"));
        } else if (auto opened = open_mic(); !opened) {
            const std::string error = opened.error().text();
            problem(CaptureSource::Mic,
                    platform_->permissions().microphone == Permission::Denied ? hint(error, "Microphone") : error);
        }

        if (auto started = open_call_audio(); !started) {
            const std::string error = started.error().text();
            problem(CaptureSource::CallAudio, platform_->permissions().system_audio == Permission::Denied
                                                  ? hint(error, "Screen & System Audio Recording")
                                                  : error);
        }
        if (c.screen && c.call) start_screen(*c.call);
        tell_capturing();
    }

    void on(const CaptureCommand::StartScreen& c) {
        if (c.session != session_ || screen_ || !(mic_on_ || audio_on_)) return;
        retries_[index(CaptureSource::Screen)].reset();
        start_screen(c.call);
        tell_capturing();
    }

    void on(const CaptureCommand::StopScreen& c) {
        if (c.session != session_) return;
        retries_[index(CaptureSource::Screen)].reset();
        if (screen_) {
            screen_->stop();
            screen_.reset();
        }
        screen_on_ = false;
        tell_capturing();
    }

    void on(const CaptureCommand::Stop&) { stop_all(); }

    // A capture that stopped by itself is stopped for good here, the server hears what is left,
    // and it is opened again on the microphone's schedule.
    void on(const CaptureCommand::Lost& c) {
        if (c.session != session_ || !running(c.source)) return;
        close(c.source);
        problem(c.source, fmt::format(fmt::runtime(wording(c.source, !call_).stopped), c.reason));
        retries_[index(c.source)] = Retry{Clock::now() + settings_.retry_after, 1};
        tell_capturing();
    }

    void on(const CaptureCommand::Quit&) { stop_all(); }

    std::optional<Clock::time_point> next_retry() const {
        std::optional<Clock::time_point> due;
        for (const auto& r : retries_)
            if (r && (!due || r->due < *due)) due = r->due;
        return due;
    }

    // Every reopening that is due, one after the other.
    void retry_step() {
        for (std::size_t i = 0; i < sources; ++i) {
            if (!retries_[i] || retries_[i]->due > Clock::now()) continue;
            const Retry retry = *retries_[i];
            retries_[i].reset();
            const auto source = static_cast<CaptureSource>(i);
            auto opened = reopen(source);
            if (opened) {
                tell_capturing();
                continue;
            }
            const Wording words = wording(source, !call_);
            if (retry.attempt >= settings_.tries) {
                problem(source, fmt::format(fmt::runtime(words.given_up), opened.error().text()));
                // Nothing more is being opened: the session may have nothing left.
                tell_capturing();
            } else {
                log::info(targets::capture, fmt::runtime(words.not_yet), opened.error().text());
                retries_[i] = Retry{Clock::now() + settings_.retry_after, retry.attempt + 1};
            }
        }
    }

    Result<void> reopen(CaptureSource source) {
        switch (source) {
            case CaptureSource::Mic: return open_mic();
            case CaptureSource::CallAudio: return open_call_audio();
            case CaptureSource::Screen: break;
        }
        if (!call_) return Error("there is no call to see");
        return open_screen(*call_);
    }

    bool running(CaptureSource source) const {
        switch (source) {
            case CaptureSource::Mic: return mic_.has_value();
            case CaptureSource::CallAudio: return call_audio_.has_value();
            case CaptureSource::Screen: break;
        }
        return screen_.has_value();
    }

    // Stops one capture and clears its flag.
    void close(CaptureSource source) {
        switch (source) {
            case CaptureSource::Mic:
                if (mic_) std::move(*mic_).stop();
                mic_.reset();
                mic_on_ = false;
                return;
            case CaptureSource::CallAudio:
                if (call_audio_) std::move(*call_audio_).stop();
                call_audio_.reset();
                audio_on_ = false;
                return;
            case CaptureSource::Screen: break;
        }
        if (screen_) screen_->stop();
        screen_.reset();
        screen_on_ = false;
    }

    void stop_all() {
        for (auto& r : retries_) r.reset();
        const bool ran = mic_ || call_audio_ || screen_;
        // In this order: the microphone, the call's audio, the window.
        for (auto source : {CaptureSource::Mic, CaptureSource::CallAudio, CaptureSource::Screen}) close(source);
        if (ran) {
            // The connection ends the session's stream at these. They never wait for room: the
            // connection may be held up in a send for seconds, and the oldest frame of a session
            // that is over is worth less than this thread's next command.
            (void)audio_.send_over({});
            (void)captures_.send_over(ClientMessage{ClientMessage::Ping{}});
            // The frames and sound buffers just freed can be megabytes that the allocator would
            // keep for the next session; the app may not listen again for hours.
            ::malloc_trim(0);
        }
    }

    // The stop callback of a capture started now: it tells this thread, for this session.
    StopCallback lost(CaptureSource source) const {
        return [sender = sender_, source, session = session_](std::string reason) {
            (void)sender.try_send(CaptureCommand{CaptureCommand::Lost{source, std::move(reason), session}});
        };
    }

    Result<void> open_mic() {
        auto opened = TRY(platform_->microphone(AudioSink::make(0, audio_), lost(CaptureSource::Mic)));
        mic_ = std::move(opened);
        mic_on_ = true;
        return {};
    }

    Result<void> open_call_audio() {
        auto started = TRY(platform_->call_audio(call_ ? &*call_ : nullptr, AudioSink::make(1, audio_),
                                                 lost(CaptureSource::CallAudio)));
        call_audio_ = std::move(started);
        audio_on_ = true;
        return {};
    }

    Result<void> open_screen(const Call& call) {
        auto started = TRY(Screen::start(platform_, call, captures_, lost(CaptureSource::Screen)));
        screen_ = std::move(started);
        screen_on_ = true;
        return {};
    }

    void start_screen(const Call& call) {
        auto started = open_screen(call);
        if (started) return;
        const std::string error = started.error().text();
        problem(CaptureSource::Screen,
                platform_->permissions().screen == Permission::Denied ? hint(error, "Screen Recording") : error);
    }

    void tell_capturing() {
        // While the microphone or the sound is being opened again, the session has not lost it.
        const bool reopening = retries_[index(CaptureSource::Mic)] || retries_[index(CaptureSource::CallAudio)];
        (void)events_.try_send(Event{Event::Capturing{session_, mic_on_, audio_on_, screen_on_, reopening}});
    }

    void problem(CaptureSource source, std::string text) {
        log::warn(targets::capture, "{}: {}", to_string(source), text);
        (void)events_.try_send(Event{Event::CaptureFailed{session_, source, std::move(text)}});
    }

    queue::Sender<CaptureCommand> sender_;
    std::optional<Capture> mic_;
    std::array<std::optional<Retry>, sources> retries_;  // by CaptureSource
    std::shared_ptr<const Platform> platform_;
    AudioSender audio_;
    CapturesSender captures_;
    EventSender events_;
    CaptureSettings settings_;
    std::uint64_t session_ = 0;
    std::optional<Call> call_;  // the session's; none: the whole computer
    std::optional<Capture> call_audio_;
    std::optional<Screen> screen_;
    bool mic_on_ = false, audio_on_ = false, screen_on_ = false;
};

}  // namespace

// ---- the audio sink ----

AudioCallback AudioSink::make(std::uint8_t source, AudioSender audio) {
    return [sink = std::make_shared<AudioSink>(source, std::move(audio))](const Samples& samples) { (*sink)(samples); };
}

void AudioSink::operator()(const Samples& samples) {
    if (samples.rate == 0 || samples.channels == 0) return;
    auto frames = converter_.push(samples.data, samples.rate, samples.channels);
    if (!frames) {
        // A rate no converter takes: refused, and said once.
        if (!refused_) log::warn(targets::capture, "audio of channel {} refused: {}", source_, frames.error().text());
        refused_ = true;
        return;
    }
    for (auto& frame : *frames) {
        if (audio_.try_send(std::move(frame)) != queue::Sent::Full) continue;
        ++dropped_;
        if (dropped_ == 1 || dropped_ % 100 == 0)
            log::warn(targets::capture, "{} audio frame(s) of channel {} dropped: the connection is too slow", dropped_, source_);
    }
}

// ---- settings ----

CaptureSettings CaptureSettings::standard() { return {}; }

// ---- the handle ----

Result<Captures> Captures::spawn(std::shared_ptr<const Platform> platform, AudioSender audio, CapturesSender captures,
                                 EventSender events, CaptureSettings settings) {
    auto [sender, receiver] = queue::unbounded<CaptureCommand>();
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = TRY(tarvex::spawn("tarvex-capture", [panicked,
                                                      state = std::make_unique<CaptureThread>(sender, std::move(platform), std::move(audio),
                                                                                              std::move(captures), std::move(events),
                                                                                              std::move(settings)),
                                                      receiver = std::move(receiver)]() mutable {
        try {
            state->run(receiver);
        } catch (...) {
            // Only what the guard of each step does not cover: the waits themselves.
            panicked->store(true);
        }
    }));
    return Captures(std::move(sender), std::move(thread), std::move(panicked));
}

Captures::~Captures() {
    // The thread ends only on Quit; without one it is left to run.
    if (thread_.joinable()) thread_.detach();
}

void Captures::send(CaptureCommand command) const {
    if (!commands_.send(std::move(command))) log::error(targets::capture, "the capture thread is gone");
}

void Captures::shutdown() && {
    (void)commands_.send(CaptureCommand{CaptureCommand::Quit{}});
    if (!thread_.joinable()) return;
    thread_.join();
    if (panicked_ && panicked_->load()) log::error(targets::capture, "the capture thread panicked");
}

}  // namespace tarvex
