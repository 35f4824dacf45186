#include "capture.hpp"

#include <malloc.h>
#include <pthread.h>

#include <system_error>

#include "log.hpp"

namespace tarvex {

namespace {

constexpr std::string_view target = "tarvex_desktop::capture";
using Clock = std::chrono::steady_clock;

constexpr char panic_text[] = "Something went wrong while capturing; try listening again.";

std::string hint(const std::string& error, std::string_view pane) {
    return fmt::format("{}. Allow Corvale in the system's settings (Privacy & Security \xE2\x80\xBA {}) and listen again.",
                       error, pane);
}

// The microphone as a capture: its stop closes it.
class OpenMic final : public Capture::Running {
public:
    explicit OpenMic(mic::Mic mic) : mic_(std::move(mic)) {}
    void stop() override { mic_.stop(); }

private:
    mic::Mic mic_;
};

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
            if (retry_) {
                const auto left = std::max(Clock::duration::zero(), retry_->due - Clock::now());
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

    template <typename F>
    void guarded(F&& step) {
        try {
            step();
        } catch (...) {
            log::error(target, "a capture panicked");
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
        Permissions now = platform_->permissions();
        if (now.microphone == Permission::NotAsked || now.screen == Permission::NotAsked ||
            now.system_audio == Permission::NotAsked || now.microphone == Permission::Denied) {
            platform_->request_permissions();
            now = platform_->permissions();
        }
        if (now.microphone == Permission::Denied) {
            problem(CaptureSource::Mic, hint("Corvale may not use the microphone", "Microphone"));
        } else if (auto opened = open_mic()) {
            mic_ = std::move(*opened);
            mic_on_ = true;
        } else {
            const std::string error = opened.error().text();
            problem(CaptureSource::Mic,
                    platform_->permissions().microphone == Permission::Denied ? hint(error, "Microphone") : error);
        }

        const Call* call = c.call ? &*c.call : nullptr;
        if (auto started = platform_->call_audio(call, AudioSink::make(1, audio_))) {
            call_audio_ = std::move(*started);
            audio_on_ = true;
        } else {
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
        start_screen(c.call);
        tell_capturing();
    }

    void on(const CaptureCommand::StopScreen& c) {
        if (c.session != session_) return;
        if (screen_) {
            screen_->stop();
            screen_.reset();
        }
        screen_on_ = false;
        tell_capturing();
    }

    void on(const CaptureCommand::Stop&) { stop_all(); }

    void on(const CaptureCommand::MicStopped& c) {
        if (c.session != session_ || !mic_) return;
        std::move(*mic_).stop();
        mic_.reset();
        mic_on_ = false;
        problem(CaptureSource::Mic,
                fmt::format("The microphone stopped ({}); Corvale is trying to open it again.", c.reason));
        tell_capturing();
        retry_ = Retry{Clock::now() + settings_.retry_after, 1};
    }

    void on(const CaptureCommand::Quit&) { stop_all(); }

    void retry_step() {
        const Retry retry = *retry_;
        retry_.reset();
        if (auto opened = open_mic()) {
            mic_ = std::move(*opened);
            mic_on_ = true;
            tell_capturing();
            return;
        }
        else if (retry.attempt >= settings_.tries) {
            problem(CaptureSource::Mic, fmt::format("The microphone could not be opened again: {}", opened.error().text()));
        } else {
            log::info(target, "the microphone could not be opened again yet: {}", opened.error().text());
            retry_ = Retry{Clock::now() + settings_.retry_after, retry.attempt + 1};
        }
    }

    void stop_all() {
        retry_.reset();
        const bool ran = mic_ || call_audio_ || screen_;
        if (mic_) {
            std::move(*mic_).stop();
            mic_.reset();
        }
        if (call_audio_) {
            std::move(*call_audio_).stop();
            call_audio_.reset();
        }
        if (screen_) {
            screen_->stop();
            screen_.reset();
        }
        mic_on_ = audio_on_ = screen_on_ = false;
        if (ran) {
            // The connection ends the session's stream at these; they wait for room.
            (void)audio_.send({});
            (void)captures_.send(ClientMessage{ClientMessage::Ping{}});
            // The frames and sound buffers just freed can be megabytes that the allocator would
            // keep for the next session; the app may not listen again for hours.
            ::malloc_trim(0);
        }
    }

    Result<Capture> open_mic() {
        const std::uint64_t session = session_;
        mic::OnStop on_stop = [sender = sender_, session](std::string reason) {
            (void)sender.try_send(CaptureCommand{CaptureCommand::MicStopped{std::move(reason), session}});
        };
        return settings_.open_mic(AudioSink::make(0, audio_), std::move(on_stop));
    }

    void start_screen(const Call& call) {
        auto started = Screen::start(platform_, call, captures_);
        if (started) {
            screen_ = std::move(*started);
            screen_on_ = true;
            return;
        }
        const std::string error = started.error().text();
        problem(CaptureSource::Screen,
                platform_->permissions().screen == Permission::Denied ? hint(error, "Screen Recording") : error);
    }

    void tell_capturing() {
        (void)events_.try_send(Event{Event::Capturing{session_, mic_on_, audio_on_, screen_on_}});
    }

    void problem(CaptureSource source, std::string text) {
        log::warn(target, "{}: {}", to_string(source), text);
        (void)events_.try_send(Event{Event::CaptureFailed{session_, source, std::move(text)}});
    }

    queue::Sender<CaptureCommand> sender_;
    std::optional<Capture> mic_;
    std::optional<Retry> retry_;
    std::shared_ptr<const Platform> platform_;
    AudioSender audio_;
    CapturesSender captures_;
    EventSender events_;
    CaptureSettings settings_;
    std::uint64_t session_ = 0;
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
        if (!refused_) log::warn(target, "audio of channel {} refused: {}", source_, frames.error().text());
        refused_ = true;
        return;
    }
    for (auto& frame : *frames) {
        if (audio_.try_send(std::move(frame)) != queue::Sent::Full) continue;
        ++dropped_;
        if (dropped_ == 1 || dropped_ % 100 == 0)
            log::warn(target, "{} audio frame(s) of channel {} dropped: the connection is too slow", dropped_, source_);
    }
}

// ---- settings ----

CaptureSettings CaptureSettings::standard() {
    CaptureSettings s;
    s.open_mic = [](AudioCallback sink, mic::OnStop on_stop) -> Result<Capture> {
        auto opened = mic::start(std::move(sink), std::move(on_stop));
        if (!opened) return std::move(opened).error();
        return Capture(std::make_unique<OpenMic>(std::move(*opened)));
    };
    return s;
}

// ---- the handle ----

Result<Captures> Captures::spawn(std::shared_ptr<const Platform> platform, AudioSender audio, CapturesSender captures,
                                 EventSender events, CaptureSettings settings) {
    auto [sender, receiver] = queue::unbounded<CaptureCommand>();
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = std::thread([panicked, state = std::make_unique<CaptureThread>(sender, std::move(platform), std::move(audio),
                                                                      std::move(captures), std::move(events),
                                                                      std::move(settings)),
                              receiver = std::move(receiver)]() mutable {
            try {
                state->run(receiver);
            } catch (...) {
                // Only what the guard of each step does not cover: the waits themselves.
                panicked->store(true);
            }
        });
        // Named here, so that it carries its name before anyone can look.
        pthread_setname_np(thread.native_handle(), "tarvex-capture");
    } catch (const std::system_error& e) {
        return Error(e.what());
    }
    return Captures(std::move(sender), std::move(thread), std::move(panicked));
}

Captures::~Captures() {
    // The thread ends only on Quit; without one it is left to run.
    if (thread_.joinable()) thread_.detach();
}

void Captures::send(CaptureCommand command) const {
    if (!commands_.send(std::move(command))) log::error(target, "the capture thread is gone");
}

void Captures::shutdown() && {
    (void)commands_.send(CaptureCommand{CaptureCommand::Quit{}});
    if (!thread_.joinable()) return;
    thread_.join();
    if (panicked_ && panicked_->load()) log::error(target, "the capture thread panicked");
}

}  // namespace tarvex
