// The platform on a Linux desktop: PulseAudio for sound, X11 (or XWayland) for windows, and a
// Wayland compositor for the titles of native windows where it tells of them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform.hpp"

namespace tarvex::platform::linux {

class Linux final : public Platform {
public:
    // Making it asks nothing of the system and cannot fail.
    Linux();
    ~Linux() override;
    Linux(const Linux&) = delete;
    Linux& operator=(const Linux&) = delete;

    // Bounded: a listing that takes longer than `listing_bound` gives no calls.
    std::vector<Call> calls() const override;
    Result<std::vector<Call>> calls_or_why() const override;
    Permissions permissions() const override;
    void request_permissions() const override;
    Result<Capture> call_audio(const Call* call, AudioCallback sink, StopCallback stopped) const override;
    Result<Capture> call_frames(const Call& call, FrameCallback sink, StopCallback stopped) const override;
    Result<Capture> microphone(AudioCallback sink, StopCallback stopped) const override;
    // Through one connection to the sound server, kept from one listing to the next.
    std::vector<std::string> microphones() const override;

    static constexpr std::chrono::seconds listing_bound{2};

    struct Servers;

private:
    // Listings still running past their bound. While one hangs on a server that does not
    // answer, no further one is started: they would only pile up behind it.
    std::shared_ptr<std::atomic<int>> overdue_ = std::make_shared<std::atomic<int>>(0);
    // The sound server's and the X server's connections, kept from one listing to the next, and
    // the thread that lists.
    std::shared_ptr<Servers> servers_;
    struct Microphones;
    std::shared_ptr<Microphones> microphones_;
};

}  // namespace tarvex::platform::linux
