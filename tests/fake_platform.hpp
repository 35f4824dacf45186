// A scriptable platform for tests: it reports the calls, permissions and microphones it is
// given, records what it is asked, and hands the sinks of its captures to the test, which plays
// the system's capture threads with push_samples, push_mic and push_frame.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace tarvex {

class FakePlatform final : public Platform {
public:
    // ---- scripting ----
    void set_calls(std::vector<Call> calls) {
        std::lock_guard lock(s_->mutex);
        s_->calls = std::move(calls);
    }
    // `after_request`: what the permissions become once request_permissions ran.
    void set_permissions(Permissions now, std::optional<Permissions> after_request = std::nullopt) {
        std::lock_guard lock(s_->mutex);
        s_->permissions = now;
        s_->after_request = after_request;
    }
    // Every later call_audio (call_frames) fails with this error, until it is cleared.
    void fail_audio(std::optional<Error> error) {
        std::lock_guard lock(s_->mutex);
        s_->audio_error = std::move(error);
    }
    void fail_frames(std::optional<Error> error) {
        std::lock_guard lock(s_->mutex);
        s_->frames_error = std::move(error);
    }
    // The next `n` openings of the microphone fail with `why`; later ones open.
    void fail_mic(int n, const std::string& why) {
        std::lock_guard lock(s_->mutex);
        for (int i = 0; i < n; ++i) s_->mic_script.push_back(Error(why));
    }
    // The next opening of the microphone throws, as a fault inside the system would.
    void explode_mic() {
        std::lock_guard lock(s_->mutex);
        s_->mic_explodes = true;
    }
    void set_microphones(std::vector<std::string> names) {
        std::lock_guard lock(s_->mutex);
        s_->microphones = std::move(names);
    }

    // ---- what it was asked ----
    int listings() const { return read(&State::listings); }
    int permission_requests() const { return read(&State::requests); }
    // The call of every call_audio, in order (none: the whole computer), failed ones included.
    std::vector<std::optional<Call>> audio_starts() const { return read(&State::audio_starts); }
    std::vector<Call> frame_starts() const { return read(&State::frame_starts); }
    // Captures started and not stopped yet.
    int audio_running() const { return running(Kind::Audio); }
    int frames_running() const { return running(Kind::Frames); }
    int audio_stops() const { return read(&State::audio_stops); }
    int frame_stops() const { return read(&State::frame_stops); }
    // Openings of the microphone asked for, failed ones included; those stopped.
    int mic_tries() const { return read(&State::mic_tries); }
    int mic_running() const { return running(Kind::Mic); }
    int mic_stops() const { return read(&State::mic_stops); }

    // ---- the system's side: feeds the newest running capture of that kind ----
    // False when no such capture runs. The sink is called under the platform's lock, so a
    // capture's stop waits for a sink call in progress, as the real ones do; a sink must
    // therefore not call the fake.
    bool push_samples(const Samples& samples) {
        std::lock_guard lock(s_->mutex);
        Sink* sink = newest(Kind::Audio);
        if (!sink) return false;
        sink->audio(samples);
        return true;
    }
    bool push_mic(const Samples& samples) {
        std::lock_guard lock(s_->mutex);
        Sink* sink = newest(Kind::Mic);
        if (!sink) return false;
        sink->audio(samples);
        return true;
    }
    bool push_frame(Frame frame) {
        std::lock_guard lock(s_->mutex);
        Sink* sink = newest(Kind::Frames);
        if (!sink) return false;
        sink->frames(std::move(frame));
        return true;
    }
    // The newest running capture of that kind stops by itself, as when its device or server
    // goes away: its stop callback is called (once). False when none runs or it was told before.
    bool lose_audio(std::string reason) { return lose(Kind::Audio, std::move(reason)); }
    bool lose_frames(std::string reason) { return lose(Kind::Frames, std::move(reason)); }
    bool lose_mic(std::string reason) { return lose(Kind::Mic, std::move(reason)); }

    // ---- Platform ----
    std::vector<Call> calls() const override {
        std::lock_guard lock(s_->mutex);
        ++s_->listings;
        return s_->calls;
    }
    Permissions permissions() const override { return read(&State::permissions); }
    void request_permissions() const override {
        std::lock_guard lock(s_->mutex);
        ++s_->requests;
        if (s_->after_request) s_->permissions = *s_->after_request;
    }
    Result<Capture> call_audio(const Call* call, AudioCallback sink, StopCallback stopped) const override {
        std::lock_guard lock(s_->mutex);
        s_->audio_starts.push_back(call ? std::optional<Call>(*call) : std::nullopt);
        if (s_->audio_error) return *s_->audio_error;
        return start(Sink{Kind::Audio, std::move(sink), {}, std::move(stopped)});
    }
    Result<Capture> call_frames(const Call& call, FrameCallback sink, StopCallback stopped) const override {
        std::lock_guard lock(s_->mutex);
        s_->frame_starts.push_back(call);
        if (s_->frames_error) return *s_->frames_error;
        return start(Sink{Kind::Frames, {}, std::move(sink), std::move(stopped)});
    }
    Result<Capture> microphone(AudioCallback sink, StopCallback stopped) const override {
        std::lock_guard lock(s_->mutex);
        ++s_->mic_tries;
        if (std::exchange(s_->mic_explodes, false)) throw std::runtime_error("boom");
        if (!s_->mic_script.empty()) {
            auto outcome = std::move(s_->mic_script.front());
            s_->mic_script.pop_front();
            if (outcome) return *outcome;
        }
        return start(Sink{Kind::Mic, std::move(sink), {}, std::move(stopped)});
    }
    std::vector<std::string> microphones() const override { return read(&State::microphones); }

private:
    enum class Kind { Audio, Frames, Mic };
    struct Sink {
        Kind kind;
        AudioCallback audio;
        FrameCallback frames;
        StopCallback stopped;
        bool live = true;
    };
    struct State {
        std::mutex mutex;
        std::vector<Call> calls;
        Permissions permissions{Permission::Granted, Permission::Granted, Permission::Granted};
        std::optional<Permissions> after_request;
        std::optional<Error> audio_error, frames_error;
        int listings = 0, requests = 0, audio_stops = 0, frame_stops = 0, mic_tries = 0, mic_stops = 0;
        std::deque<std::optional<Error>> mic_script;
        bool mic_explodes = false;
        std::vector<std::string> microphones;
        std::vector<std::optional<Call>> audio_starts;
        std::vector<Call> frame_starts;
        std::vector<std::unique_ptr<Sink>> sinks;  // in start order
    };

    class Running final : public Capture::Running {
    public:
        Running(std::shared_ptr<State> s, Sink* sink) : s_(std::move(s)), sink_(sink) {}
        void stop() override {
            AudioCallback audio;
            FrameCallback frames;
            StopCallback stopped;
            {
                std::lock_guard lock(s_->mutex);
                sink_->live = false;
                ++(sink_->kind == Kind::Audio ? s_->audio_stops
                   : sink_->kind == Kind::Mic ? s_->mic_stops
                                              : s_->frame_stops);
                audio = std::move(sink_->audio);
                frames = std::move(sink_->frames);
                stopped = std::move(sink_->stopped);
            }
            // The sinks are dropped when their capture ends, outside the lock.
        }

    private:
        std::shared_ptr<State> s_;
        Sink* sink_;
    };

    Capture start(Sink sink) const {
        s_->sinks.push_back(std::make_unique<Sink>(std::move(sink)));
        return Capture(std::make_unique<Running>(s_, s_->sinks.back().get()));
    }
    bool lose(Kind kind, std::string reason) {
        StopCallback stopped;
        {
            std::lock_guard lock(s_->mutex);
            Sink* sink = newest(kind);
            if (!sink) return false;
            stopped = std::move(sink->stopped);
        }
        if (!stopped) return false;
        stopped(std::move(reason));
        return true;
    }
    Sink* newest(Kind kind) const {
        for (auto it = s_->sinks.rbegin(); it != s_->sinks.rend(); ++it)
            if ((*it)->kind == kind && (*it)->live) return it->get();
        return nullptr;
    }
    int running(Kind kind) const {
        std::lock_guard lock(s_->mutex);
        int n = 0;
        for (const auto& sink : s_->sinks) n += sink->kind == kind && sink->live;
        return n;
    }
    template <typename T>
    T read(T State::*field) const {
        std::lock_guard lock(s_->mutex);
        return (*s_).*field;
    }

    std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tarvex
