// The capture thread with a scripted platform: what it starts and
// stops for each command, the events it answers with, the end markers, the microphone's
// reopening, and the sinks that feed the connection's queues.
#include "capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_platform.hpp"
#include "helper_process.hpp"
#include "jpeg_decode.hpp"
#include "private_wayland.hpp"
#include "private_x.hpp"
#include "support.hpp"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
constexpr auto patience = 10s;

const Call zoom{"zoom", "zoom", std::string("Zoom Meeting"), 4242};

// How often a record of that level and text was logged to the capture's target.
std::size_t count(const std::string& logged, std::string_view level, std::string_view message) {
    const std::string record = fmt::format("{} tarvex_desktop::capture: {}\n", level, message);
    std::size_t n = 0;
    for (auto at = logged.find(record); at != std::string::npos; at = logged.find(record, at + 1)) ++n;
    return n;
}

class CaptureThreadTest : public testing::Logged {
protected:
    void SetUp() override {
        Logged::SetUp();
        spawn();
    }
    void TearDown() override {
        if (captures_) {
            // Room for the end markers, so that the quit never waits for it.
            while (screens.try_receive()) {
            }
            std::move(*captures_).shutdown();
        }
    }

    void spawn() {
        CaptureSettings settings;
        settings.retry_after = 20ms;
        auto [audio_tx, audio_rx] = queue::bounded<std::vector<std::uint8_t>>(64);
        auto [captures_tx, captures_rx] = queue::bounded<ClientMessage>(2);
        auto [events_tx, events_rx] = queue::unbounded<Event>();
        audio = std::move(audio_rx);
        screens = std::move(captures_rx);
        screens_in = captures_tx;
        audio_in_ = audio_tx;
        events = std::move(events_rx);
        auto spawned = Captures::spawn(platform, std::move(audio_tx), std::move(captures_tx), std::move(events_tx),
                                       std::move(settings));
        ASSERT_TRUE(spawned.ok());
        captures_.emplace(std::move(*spawned));
    }

    void send(CaptureCommand::Start c) { captures_->send(CaptureCommand{std::move(c)}); }
    void send(CaptureCommand::StartScreen c) { captures_->send(CaptureCommand{std::move(c)}); }
    void send(CaptureCommand::StopScreen c) { captures_->send(CaptureCommand{c}); }
    void send(CaptureCommand::Stop c) { captures_->send(CaptureCommand{c}); }
    void send(CaptureCommand::Lost c) { captures_->send(CaptureCommand{std::move(c)}); }

    Event next() {
        auto e = events.receive_for(patience);
        EXPECT_TRUE(e) << "no event came";
        return e ? std::move(*e) : Event{Event::Tick{}};
    }
    void expect_capturing(std::uint64_t session, bool mic, bool audio_on, bool screen, bool reopening = false) {
        const Event e = next();
        ASSERT_TRUE(e.is<Event::Capturing>()) << "another event came";
        EXPECT_EQ(*e.get<Event::Capturing>(), (Event::Capturing{session, mic, audio_on, screen, reopening}));
    }
    void expect_failed(std::uint64_t session, CaptureSource source, const std::string& text) {
        const Event e = next();
        ASSERT_TRUE(e.is<Event::CaptureFailed>()) << "another event came";
        EXPECT_EQ(*e.get<Event::CaptureFailed>(), (Event::CaptureFailed{session, source, text}));
    }
    // Everything sent before has been handled once this returns: StopScreen of the current
    // session always answers, and answers nothing else.
    void fence(std::uint64_t session) {
        send(CaptureCommand::StopScreen{session});
        const Event e = next();
        ASSERT_TRUE(e.is<Event::Capturing>()) << "another event came";
        EXPECT_EQ(e.get<Event::Capturing>()->session, session);
        EXPECT_FALSE(e.get<Event::Capturing>()->screen);
    }

    // What the end markers left: empty audio buffers and "ping"s; fails on anything else.
    std::pair<int, int> markers() {
        int buffers = 0, pings = 0;
        while (auto b = audio.try_receive()) {
            EXPECT_TRUE(b->empty()) << "an audio frame among the markers";
            ++buffers;
        }
        while (auto m = screens.try_receive()) {
            EXPECT_TRUE(m->is<ClientMessage::Ping>()) << "a capture among the markers";
            ++pings;
        }
        return {buffers, pings};
    }

    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    queue::Receiver<std::vector<std::uint8_t>> audio;
    queue::Receiver<ClientMessage> screens;
    queue::Sender<ClientMessage> screens_in;  // the test's own way into the captures queue
    queue::Sender<std::vector<std::uint8_t>> audio_in_;  // and into the audio queue
    const queue::Sender<std::vector<std::uint8_t>>& audio_in() const { return audio_in_; }
    queue::Receiver<Event> events;
    std::optional<Captures> captures_;
};

TEST_F(CaptureThreadTest, StartStartsAllThreeAndTellsOnce) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    EXPECT_EQ(platform->audio_starts(), (std::vector<std::optional<Call>>{zoom}));
    EXPECT_EQ(platform->frame_starts(), (std::vector<Call>{zoom}));
    EXPECT_EQ(platform->frames_running(), 1);
    EXPECT_EQ(platform->mic_running(), 1);
    EXPECT_EQ(platform->permission_requests(), 0);  // all granted: nothing to ask
    const auto threads = testing::thread_names();
    EXPECT_TRUE(threads.contains("tarvex-capture"));
    EXPECT_TRUE(threads.contains("tarvex-screen"));
}

TEST_F(CaptureThreadTest, StopWhenNothingRunsLeavesNoMarkersAndSaysNothing) {
    send(CaptureCommand::Stop{});
    fence(0);  // the only event is the fence's
    EXPECT_EQ(markers(), (std::pair<int, int>{0, 0}));

    // Nor after a Start whose captures all failed.
    platform->fail_mic(1, "no mic");
    platform->fail_audio(Error("no sound"));
    send(CaptureCommand::Start{zoom, 3, false});
    expect_failed(3, CaptureSource::Mic, "no mic");
    expect_failed(3, CaptureSource::CallAudio, "no sound");
    expect_capturing(3, false, false, false);
    send(CaptureCommand::Stop{});
    fence(3);
    EXPECT_EQ(markers(), (std::pair<int, int>{0, 0}));
}

TEST_F(CaptureThreadTest, StopAfterAStartStopsEverythingWithOneMarkerEachAndNoEvent) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    send(CaptureCommand::Stop{});
    fence(7);
    EXPECT_EQ(markers(), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(platform->audio_running(), 0);
    EXPECT_EQ(platform->frames_running(), 0);
    EXPECT_EQ(platform->mic_stops(), 1);
    // What the system still delivers reaches no sink: the stopped captures let theirs go.
    const float data[2] = {0.5f, -0.5f};
    EXPECT_FALSE(platform->push_samples(Samples{data, 48000, 2}));
    EXPECT_FALSE(platform->push_frame(*Frame::of(2, 1, std::vector<std::uint8_t>(8))));
    EXPECT_EQ(markers(), (std::pair<int, int>{0, 0}));
}

TEST_F(CaptureThreadTest, TheEndMarkersDoNotWaitForAConnectionThatIsHeldUp) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    // The connection reads nothing: both queues are full.
    while (audio.try_receive()) {
    }
    while (audio_in().try_send({1, 2, 3}) == queue::Sent::Ok) {
    }
    while (screens_in.try_send(ClientMessage{ClientMessage::Capture{"image/jpeg", "x", 1, 1}}) == queue::Sent::Ok) {
    }
    send(CaptureCommand::Stop{});
    // The thread answers its next command without anyone having made room.
    fence(7);
    std::vector<std::uint8_t> last;
    while (auto frame = audio.try_receive()) last = std::move(*frame);
    EXPECT_TRUE(last.empty()) << "the last audio item is the marker";
    std::optional<ClientMessage> last_capture;
    while (auto m = screens.try_receive()) last_capture = std::move(*m);
    ASSERT_TRUE(last_capture);
    EXPECT_TRUE(last_capture->is<ClientMessage::Ping>());
}

TEST_F(CaptureThreadTest, ASecondStartStopsTheFirstAndStartsAnewUnderItsSession) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    send(CaptureCommand::Start{std::nullopt, 8, false});
    expect_capturing(8, true, true, false);
    fence(8);
    EXPECT_EQ(markers(), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(platform->audio_starts(), (std::vector<std::optional<Call>>{zoom, std::nullopt}));
    EXPECT_EQ(platform->audio_running(), 1);
    EXPECT_EQ(platform->frames_running(), 0);
}

TEST_F(CaptureThreadTest, ADeniedMicrophoneIsAskedForThenSkipped) {
    platform->set_permissions({Permission::Denied, Permission::Granted, Permission::Granted});
    send(CaptureCommand::Start{zoom, 5, false});
    expect_failed(5, CaptureSource::Mic,
                  "Corvale may not use the microphone. Allow Corvale in the system's settings (Privacy & Security "
                  "\xE2\x80\xBA Microphone) and listen again.");
    expect_capturing(5, false, true, false);
    EXPECT_EQ(platform->permission_requests(), 1);
    EXPECT_EQ(platform->mic_tries(), 0);
}

TEST_F(CaptureThreadTest, FailuresWhileAPermissionIsDeniedCarryTheHint) {
    // Not asked yet: asked for, and then refused.
    platform->set_permissions({Permission::Granted, Permission::NotAsked, Permission::NotAsked},
                              Permissions{Permission::Granted, Permission::Denied, Permission::Denied});
    platform->fail_audio(Error("no sound"));
    platform->fail_frames(Error("no window"));
    send(CaptureCommand::Start{zoom, 5, true});
    expect_failed(5, CaptureSource::CallAudio,
                  "no sound. Allow Corvale in the system's settings (Privacy & Security \xE2\x80\xBA Screen & System "
                  "Audio Recording) and listen again.");
    expect_failed(5, CaptureSource::Screen,
                  "no window. Allow Corvale in the system's settings (Privacy & Security \xE2\x80\xBA Screen "
                  "Recording) and listen again.");
    expect_capturing(5, true, false, false);
    EXPECT_EQ(platform->permission_requests(), 1);
}

TEST_F(CaptureThreadTest, FailuresAreReportedAndTheRestStillStarts) {
    platform->fail_audio(Error("PulseAudio did not answer in time").context("starting to capture the call's audio"));
    platform->fail_frames(Error("Zoom has no window on screen to capture"));
    send(CaptureCommand::Start{zoom, 9, true});
    expect_failed(9, CaptureSource::CallAudio, "starting to capture the call's audio: PulseAudio did not answer in time");
    expect_failed(9, CaptureSource::Screen, "Zoom has no window on screen to capture");
    expect_capturing(9, true, false, false);
    EXPECT_EQ(platform->frames_running(), 0);  // no screen thread is left either
}

TEST_F(CaptureThreadTest, WithoutACallNoWindowIsCaptured) {
    send(CaptureCommand::Start{std::nullopt, 2, true});
    expect_capturing(2, true, true, false);
    EXPECT_EQ(platform->audio_starts(), (std::vector<std::optional<Call>>{std::nullopt}));
    EXPECT_TRUE(platform->frame_starts().empty());
}

TEST_F(CaptureThreadTest, StartScreenOnlyForTheCurrentSessionWhileListeningWithoutAWindow) {
    // Nothing on yet.
    send(CaptureCommand::StartScreen{zoom, 0});
    fence(0);
    EXPECT_TRUE(platform->frame_starts().empty());

    send(CaptureCommand::Start{zoom, 4, true});
    expect_capturing(4, true, true, true);
    send(CaptureCommand::StartScreen{zoom, 4});  // a window capture runs already
    send(CaptureCommand::StartScreen{zoom, 3});  // another session
    send(CaptureCommand::StopScreen{3});          // another session
    fence(4);                                     // stops the window
    EXPECT_EQ(platform->frame_starts().size(), 1u);
    EXPECT_EQ(platform->frames_running(), 0);

    send(CaptureCommand::StartScreen{zoom, 4});
    expect_capturing(4, true, true, true);
    EXPECT_EQ(platform->frames_running(), 1);
}

TEST_F(CaptureThreadTest, StopScreenTellsEvenWhenNoWindowRan) {
    send(CaptureCommand::Start{zoom, 4, false});
    expect_capturing(4, true, true, false);
    send(CaptureCommand::StopScreen{4});
    expect_capturing(4, true, true, false);
    EXPECT_TRUE(platform->frame_starts().empty());
}

TEST_F(CaptureThreadTest, AStoppedMicrophoneIsReopened) {
    send(CaptureCommand::Start{zoom, 6, false});
    expect_capturing(6, true, true, false);
    platform->fail_mic(1, "busy");
    EXPECT_TRUE(platform->lose_mic("The requested audio device is not available. It may have been disconnected."));
    expect_failed(6, CaptureSource::Mic,
                  "The microphone stopped (The requested audio device is not available. It may have been "
                  "disconnected.); Corvale is trying to open it again.");
    expect_capturing(6, false, true, false, true);
    expect_capturing(6, true, true, false);  // the second try opened it
    EXPECT_EQ(platform->mic_tries(), 3);
    EXPECT_EQ(platform->mic_stops(), 1);
}

TEST_F(CaptureThreadTest, AMicrophoneThatCannotBeReopenedIsTriedFiveTimes) {
    send(CaptureCommand::Start{zoom, 6, false});
    expect_capturing(6, true, true, false);
    platform->fail_mic(5, "there is no microphone");
    EXPECT_TRUE(platform->lose_mic("gone"));
    expect_failed(6, CaptureSource::Mic, "The microphone stopped (gone); Corvale is trying to open it again.");
    expect_capturing(6, false, true, false, true);
    expect_failed(6, CaptureSource::Mic, "The microphone could not be opened again: there is no microphone");
    expect_capturing(6, false, true, false);  // no longer being opened
    EXPECT_EQ(platform->mic_tries(), 6);
    const std::string log = logged();
    EXPECT_EQ(count(log, "INFO", "the microphone could not be opened again yet: there is no microphone"), 4u);
    EXPECT_EQ(count(log, "WARN", "Mic: The microphone could not be opened again: there is no microphone"), 1u);
    // No sixth try: it would come 20 ms after the fifth.
    EXPECT_FALSE(events.receive_for(300ms));
    EXPECT_EQ(platform->mic_tries(), 6);
}

TEST_F(CaptureThreadTest, MicStoppedOfAnotherSessionOrWithoutAMicrophoneIsIgnored) {
    platform->fail_mic(1, "no mic");
    send(CaptureCommand::Start{zoom, 6, false});
    expect_failed(6, CaptureSource::Mic, "no mic");
    expect_capturing(6, false, true, false);
    send(CaptureCommand::Lost{CaptureSource::Mic, "gone", 6});  // no microphone runs
    send(CaptureCommand::Lost{CaptureSource::Screen, "gone", 6});  // no window is captured
    send(CaptureCommand::Start{zoom, 7, false});
    expect_capturing(7, true, true, false);
    for (auto source : {CaptureSource::Mic, CaptureSource::CallAudio})
        send(CaptureCommand::Lost{source, "gone", 6});  // an earlier session
    fence(7);
    EXPECT_EQ(platform->mic_stops(), 0);
    EXPECT_EQ(platform->audio_stops(), 1);  // session 6's, at the Start of 7
}

TEST_F(CaptureThreadTest, TheCallsSoundAndWindowAreOpenedAgainWhenTheyStopByThemselves) {
    send(CaptureCommand::Start{zoom, 6, true});
    expect_capturing(6, true, true, true);
    // The sound server went away and came back.
    ASSERT_TRUE(platform->lose_audio("Connection terminated"));
    expect_failed(6, CaptureSource::CallAudio,
                  "The call's audio stopped (Connection terminated); Corvale is trying to capture it again.");
    expect_capturing(6, true, false, true, true);
    expect_capturing(6, true, true, true);  // found again, for the same call
    EXPECT_EQ(platform->audio_starts(), (std::vector<std::optional<Call>>{zoom, zoom}));
    EXPECT_EQ(platform->audio_running(), 1);
    EXPECT_EQ(platform->audio_stops(), 1);

    // The window, in the same way; its absence alone is never a reason to stop listening.
    ASSERT_TRUE(platform->lose_frames("the window was closed"));
    expect_failed(6, CaptureSource::Screen,
                  "The capture of the call's window stopped (the window was closed); Corvale is trying to capture it "
                  "again.");
    expect_capturing(6, true, true, false);
    expect_capturing(6, true, true, true);
    EXPECT_EQ(platform->frame_starts(), (std::vector<Call>{zoom, zoom}));
    EXPECT_EQ(platform->frames_running(), 1);
}

TEST_F(CaptureThreadTest, WithBothSoundsLostTheSessionWaitsForThemUntilTheLastTry) {
    send(CaptureCommand::Start{std::nullopt, 6, false});
    expect_capturing(6, true, true, false);
    platform->fail_mic(5, "there is no microphone");
    platform->fail_audio(Error("Connection refused"));
    EXPECT_TRUE(platform->lose_mic("Connection terminated"));
    expect_failed(6, CaptureSource::Mic, "The microphone stopped (Connection terminated); Corvale is trying to open it again.");
    expect_capturing(6, false, true, false, true);
    ASSERT_TRUE(platform->lose_audio("Connection terminated"));
    expect_failed(6, CaptureSource::CallAudio,
                  "The computer's audio stopped (Connection terminated); Corvale is trying to capture it again.");
    expect_capturing(6, false, false, false, true);
    // Each is given up after its fifth try; only then is nothing left.
    std::vector<Event::Capturing> told;
    int given_up = 0;
    while (given_up < 2) {
        const Event e = next();
        if (const auto* c = e.get<Event::Capturing>()) told.push_back(*c);
        else if (const auto* f = e.get<Event::CaptureFailed>()) given_up += f->message.find(" could not be ") != std::string::npos;
        else ADD_FAILURE() << "another event came";
        if (HasFailure()) return;
    }
    expect_capturing(6, false, false, false);
    for (const auto& c : told) EXPECT_TRUE(c.reopening);
    EXPECT_EQ(count(logged(), "WARN",
                    "CallAudio: The computer's audio could not be captured again: Connection refused"),
              1u);
}

TEST_F(CaptureThreadTest, AStartCancelsAPendingReopening) {
    send(CaptureCommand::Start{zoom, 6, false});
    expect_capturing(6, true, true, false);
    EXPECT_TRUE(platform->lose_mic("gone"));
    send(CaptureCommand::Start{zoom, 7, false});
    // The reopening would have come 20 ms after the stop, unless the Start came first and
    // cancelled it: either way the session 7 opening is the last.
    Event e = next();
    while (e.is<Event::CaptureFailed>() || (e.is<Event::Capturing>() && e.get<Event::Capturing>()->session == 6)) e = next();
    ASSERT_TRUE(e.is<Event::Capturing>());
    EXPECT_EQ(*e.get<Event::Capturing>(), (Event::Capturing{7, true, true, false}));
    const int tries = platform->mic_tries();
    EXPECT_FALSE(events.receive_for(300ms));
    EXPECT_EQ(platform->mic_tries(), tries);
}

TEST_F(CaptureThreadTest, APanicIsReportedAndTheThreadGoesOn) {
    platform->explode_mic();
    send(CaptureCommand::Start{zoom, 6, false});
    expect_failed(6, CaptureSource::CallAudio, "Something went wrong while capturing; try listening again.");
    expect_capturing(6, false, false, false);
    EXPECT_EQ(count(logged(), "ERROR", "a capture panicked"), 1u);
    send(CaptureCommand::Start{zoom, 7, false});
    expect_capturing(7, true, true, false);
}

TEST_F(CaptureThreadTest, ShutdownStopsEverythingWithTheMarkers) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    std::move(*captures_).shutdown();
    captures_.reset();
    EXPECT_EQ(markers(), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(platform->audio_running(), 0);
    EXPECT_EQ(platform->frames_running(), 0);
    EXPECT_EQ(platform->mic_stops(), 1);
    EXPECT_TRUE(events.done());  // the thread let go of its sender
}

TEST_F(CaptureThreadTest, TheCallsSoundReachesTheAudioQueueAsFramesOfSourceOne) {
    send(CaptureCommand::Start{zoom, 7, false});
    expect_capturing(7, true, true, false);
    // A loud 16 kHz block of two chunks.
    std::vector<float> tone(2 * audio::chunk_length);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.3f);
    ASSERT_TRUE(platform->push_samples(Samples{tone, 16000, 1}));
    auto frame = audio.receive_for(patience);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), audio::frame_bytes);
    EXPECT_EQ((*frame)[0], 1);
}

// ---- the audio sink on its own ----

using AudioSinkTest = testing::Logged;

TEST_F(AudioSinkTest, DropsWhatFindsTheQueueFullAndCountsIt) {
    auto [tx, rx] = queue::bounded<std::vector<std::uint8_t>>(1);
    AudioSink sink(0, std::move(tx));
    std::vector<float> tone(audio::chunk_length * 3);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.3f);
    sink(Samples{tone, 16000, 1});
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(sink.dropped(), 2u);
    EXPECT_EQ((*rx.try_receive())[0], 0);
}

TEST_F(AudioSinkTest, SaysSoAtTheFirstDroppedFrameAndEveryHundredth) {
    auto [tx, rx] = queue::bounded<std::vector<std::uint8_t>>(1);
    AudioSink sink(1, std::move(tx));
    std::vector<float> tone(audio::chunk_length * 201);  // 201 frames: one queued, 200 dropped
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.3f);
    sink(Samples{tone, 16000, 1});
    ASSERT_EQ(sink.dropped(), 200u);
    const std::string log = logged();
    for (int n : {1, 100, 200})
        EXPECT_EQ(count(log, "WARN", fmt::format("{} audio frame(s) of channel 1 dropped: the connection is too slow", n)), 1u) << n;
    for (int n : {2, 99, 101, 199})
        EXPECT_EQ(count(log, "WARN", fmt::format("{} audio frame(s) of channel 1 dropped: the connection is too slow", n)), 0u) << n;
}

TEST_F(AudioSinkTest, IgnoresEmptyShapesAndRefusedRatesAndAClosedQueue) {
    auto [tx, rx] = queue::bounded<std::vector<std::uint8_t>>(64);
    AudioSink sink(1, tx);
    std::vector<float> tone(audio::chunk_length * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.3f);
    sink(Samples{tone, 0, 1});
    sink(Samples{tone, 16000, 0});
    sink(Samples{tone, 768001, 1});
    EXPECT_EQ(rx.size(), 0u);
    rx.close();
    sink(Samples{tone, 16000, 1});
    EXPECT_EQ(sink.dropped(), 0u);  // a closed queue is no slow connection
}

// ---- the screen thread ----

Frame grey(std::uint32_t width, std::uint32_t height, std::uint8_t level) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, level);
    return *Frame::of(width, height, std::move(pixels));
}

TEST_F(CaptureThreadTest, AStillWindowBecomesACaptureMessage) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    ASSERT_TRUE(platform->push_frame(*Frame::of(0, 0, {})));  // not whole: skipped
    // Once the window has been still for 1.5 s its picture is sent. The sink drops a frame
    // that finds the last one still waiting, so the same picture is offered until then.
    std::optional<ClientMessage> message;
    for (auto until = std::chrono::steady_clock::now() + patience; !message && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(platform->push_frame(grey(64, 36, 128)));
        message = screens.receive_for(100ms);
    }
    ASSERT_TRUE(message);
    const auto* capture = message->get<ClientMessage::Capture>();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->media_type, "image/jpeg");
    EXPECT_EQ(capture->width, 64u);
    EXPECT_EQ(capture->height, 36u);
    const std::string log = logged();
    EXPECT_EQ(count(log, "DEBUG", "a frame that is not whole: Frame(0x0)"), 1u);
    EXPECT_EQ(count(log, "DEBUG", "a capture of the call's window (64\xC3\x97" "36)"), 1u);
}

TEST_F(CaptureThreadTest, AWindowThatSendsOneFrameIsLookedAtAgainUntilItIsSent) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    ASSERT_TRUE(platform->push_frame(grey(96, 54, 200)));  // and nothing after it
    auto message = screens.receive_for(patience);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->is<ClientMessage::Capture>());
    EXPECT_EQ(message->get<ClientMessage::Capture>()->width, 96u);
}

// A grey frame whose pixels tell when the last frame showing them is gone, as a window
// capture's memory goes back to it for its next read.
Frame watched_grey(std::uint32_t width, std::uint32_t height, std::uint8_t level,
                   const std::shared_ptr<std::atomic<bool>>& let_go) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{width} * height * 4, level);
    const std::size_t size = pixels->size();
    std::shared_ptr<const std::uint8_t> lent(pixels->data(), [pixels, let_go](const std::uint8_t*) { let_go->store(true); });
    return *Frame::of(width, height, std::move(lent), size);
}

TEST_F(CaptureThreadTest, AFrameIsLetGoOnceItCanNeverBeSentAndKeptUntilThen) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    const auto wait_for = [](const std::atomic<bool>& flag) {
        for (auto until = std::chrono::steady_clock::now() + patience; !flag && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        return flag.load();
    };
    // Not sent yet: held through the 1.5 s of settling, then sent, then let go with no frame
    // after it, so that the window's next read needs no second picture.
    auto first = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(platform->push_frame(watched_grey(96, 54, 200, first)));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(*first) << "a frame still to be sent was let go";
    auto message = screens.receive_for(patience);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->is<ClientMessage::Capture>());
    EXPECT_TRUE(wait_for(*first)) << "a frame that was sent is still held";
    // The same picture again can never be sent: let go at once, and nothing is sent.
    auto again = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(platform->push_frame(watched_grey(96, 54, 201, again)));
    EXPECT_TRUE(wait_for(*again)) << "a frame like the one sent is still held";
    EXPECT_FALSE(screens.receive_for(100ms));
}

TEST_F(CaptureThreadTest, AFullCapturesQueueDropsCapturesAndTheStopsMarkerTakesTheOldestsPlace) {
    send(CaptureCommand::Start{zoom, 7, true});
    expect_capturing(7, true, true, true);
    // The connection takes nothing: the queue holds its two messages already.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(screens_in.try_send(ClientMessage{ClientMessage::Ping{}}), queue::Sent::Ok);
    const std::string dropped = "a capture was dropped: the connection is busy";
    for (auto until = std::chrono::steady_clock::now() + patience;
         count(logged(), "DEBUG", dropped) == 0 && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(platform->push_frame(grey(64, 36, 90)));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(count(logged(), "DEBUG", dropped), 1u);
    // Room again: the window's next change is sent (the watcher counts the dropped capture as
    // sent, so it waits for a change and its shortest interval, some 10 s).
    EXPECT_EQ(markers(), (std::pair<int, int>{0, 2}));
    std::optional<ClientMessage> message;
    for (auto until = std::chrono::steady_clock::now() + 6 * patience;
         !message && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(platform->push_frame(grey(64, 36, 200)));
        message = screens.receive_for(100ms);
    }
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->is<ClientMessage::Capture>());

    // The stop's marker is not dropped, and the thread does not wait for room: the marker takes
    // the oldest message's place.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(screens_in.try_send(ClientMessage{ClientMessage::Ping{}}), queue::Sent::Ok);
    send(CaptureCommand::Stop{});
    send(CaptureCommand::StopScreen{7});
    expect_capturing(7, false, false, false);  // the StopScreen, with nobody taking from the queue
    EXPECT_EQ(markers(), (std::pair<int, int>{1, 2}));
}

// ---- with the system's captures: the test run's X server ----

TEST(CaptureWithTheSystem, TheCallsWindowIsSentInItsColours) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY is not set)";
    testing::HelperProcess app("fake_call_app", {"--no-record", "--colour", "3366cc", "--window", "The call", "320", "240"});
    ASSERT_TRUE(app.ok());
    auto [audio_tx, audio_rx] = queue::bounded<std::vector<std::uint8_t>>(64);
    auto [captures_tx, captures_rx] = queue::bounded<ClientMessage>(2);
    auto [events_tx, events_rx] = queue::unbounded<Event>();
    auto captures = Captures::spawn(this_computer(), std::move(audio_tx), std::move(captures_tx), std::move(events_tx));
    ASSERT_TRUE(captures.ok());
    captures->send(CaptureCommand{CaptureCommand::Start{Call{"zoom", "fake_call_app", std::string("The call"), app.pid()}, 1, true}});
    auto message = captures_rx.receive_for(30s);
    std::move(*captures).shutdown();
    ASSERT_TRUE(message);
    const auto* capture = message->get<ClientMessage::Capture>();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->width, 320u);
    EXPECT_EQ(capture->height, 240u);
    const auto jpeg = testing::base64_decode(capture->data);
    ASSERT_TRUE(jpeg);
    const auto picture = testing::decode(*jpeg);
    ASSERT_EQ(picture.error, "");
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    // Red, green, blue of every pixel, within what the JPEG's rounding allows.
    std::size_t off = 0;
    for (std::size_t i = 0; i < picture.rgb.size(); i += 3)
        off += std::abs(picture.rgb[i] - 0x33) > 4 || std::abs(picture.rgb[i + 1] - 0x66) > 4 ||
               std::abs(picture.rgb[i + 2] - 0xcc) > 4;
    EXPECT_EQ(off, 0u);
}

// The system's window capture; everything else scripted, so that the X server alone is at stake.
class SystemWindow final : public Platform {
public:
    std::vector<Call> calls() const override { return fake_.calls(); }
    Permissions permissions() const override { return fake_.permissions(); }
    void request_permissions() const override { fake_.request_permissions(); }
    Result<Capture> call_audio(const Call* call, AudioCallback sink, StopCallback stopped) const override {
        return fake_.call_audio(call, std::move(sink), std::move(stopped));
    }
    Result<Capture> call_frames(const Call& call, FrameCallback sink, StopCallback stopped) const override {
        return system_->call_frames(call, std::move(sink), std::move(stopped));
    }
    Result<Capture> microphone(AudioCallback sink, StopCallback stopped) const override {
        return fake_.microphone(std::move(sink), std::move(stopped));
    }
    std::vector<std::string> microphones() const override { return fake_.microphones(); }

private:
    FakePlatform fake_;
    std::shared_ptr<Platform> system_ = this_computer();
};

// The capture thread of a headless run, capturing this process's window through the X server
// that DISPLAY names; `started` once it said that it captures and sent its first look.
struct HeadlessWindowCapture {
    HeadlessWindowCapture() {
        auto [audio_tx, audio_rx] = queue::bounded<std::vector<std::uint8_t>>(64);
        auto [captures_tx, captures_rx] = queue::bounded<ClientMessage>(2);
        auto [events_tx, events_rx] = queue::unbounded<Event>();
        audio.emplace(std::move(audio_rx));
        looks.emplace(std::move(captures_rx));
        events.emplace(std::move(events_rx));
        auto spawned = Captures::spawn(std::make_shared<SystemWindow>(), std::move(audio_tx), std::move(captures_tx),
                                       std::move(events_tx));
        if (!spawned.ok()) return;
        captures.emplace(std::move(spawned).value());
        captures->send(
            CaptureCommand{CaptureCommand::Start{Call{"zoom", "app_tests", std::nullopt, std::uint32_t(::getpid())}, 1, true}});
        const Event e = next(30s);
        started = e.is<Event::Capturing>() && *e.get<Event::Capturing>() == Event::Capturing{1, true, true, true, false} &&
                  looks->receive_for(30s).has_value();
    }
    ~HeadlessWindowCapture() {
        if (!captures) return;
        while (looks->try_receive()) {
        }
        std::move(*captures).shutdown();
    }
    HeadlessWindowCapture(const HeadlessWindowCapture&) = delete;
    HeadlessWindowCapture& operator=(const HeadlessWindowCapture&) = delete;

    Event next(std::chrono::seconds within) {
        auto e = events->receive_for(within);
        EXPECT_TRUE(e) << "no event came";
        return e ? std::move(*e) : Event{Event::Tick{}};
    }

    std::optional<queue::Receiver<std::vector<std::uint8_t>>> audio;
    std::optional<queue::Receiver<ClientMessage>> looks;
    std::optional<queue::Receiver<Event>> events;
    std::optional<Captures> captures;
    bool started = false;
};

const Event::CaptureFailed display_lost_told{
    1, CaptureSource::Screen,
    "The capture of the call's window stopped (the X server closed the connection); Corvale is trying to capture it again."};

// A run whose X server is killed while it listens (headless, so nothing else notices): the
// window's capture says so within about two seconds, the session goes on without the screen,
// and once a server is back on that display the window is captured again on the schedule
// every lost source keeps.
TEST(CaptureWithTheSystem, ALostDisplayIsToldAndTheWindowIsCapturedAgainOnceOneIsBack) {
    testing::PrivateX x("640x480x24");
    ASSERT_TRUE(x.running());
    testing::ScopedEnv display("DISPLAY", x.display());
    auto window = std::make_unique<testing::OwnWindow>(x.display(), 320, 240, 0x3366cc);
    ASSERT_TRUE(window->ok());

    HeadlessWindowCapture run;
    // A look at the window was read before the server goes.
    ASSERT_TRUE(run.started);

    x.kill();
    const auto killed = std::chrono::steady_clock::now();
    Event e = run.next(20s);
    const auto told = std::chrono::steady_clock::now() - killed;
    ASSERT_TRUE(e.is<Event::CaptureFailed>());
    EXPECT_EQ(*e.get<Event::CaptureFailed>(), display_lost_told);
    EXPECT_LT(told, 4s);
    e = run.next(10s);
    ASSERT_TRUE(e.is<Event::Capturing>());
    EXPECT_EQ(*e.get<Event::Capturing>(), (Event::Capturing{1, true, true, false, false}));

    // Back within the tries (two seconds apart, five of them), with the call's window again.
    ASSERT_TRUE(x.restart());
    window = std::make_unique<testing::OwnWindow>(x.display(), 320, 240, 0x3366cc);
    ASSERT_TRUE(window->ok());
    e = run.next(20s);
    ASSERT_TRUE(e.is<Event::Capturing>()) << "the window was given up";
    EXPECT_EQ(*e.get<Event::Capturing>(), (Event::Capturing{1, true, true, true, false}));
}

// The same run in a Wayland session whose compositor (and with it XWayland, the X server the
// window is captured from) goes away: the capture says so, and the run goes on without it.
TEST(CaptureWithTheSystem, ALostXWaylandIsToldAsALostDisplay) {
    testing::PrivateWayland session(true);
    if (!session.why_not().empty()) GTEST_SKIP() << "no Wayland session with XWayland here: " << session.why_not();
    testing::ScopedEnv display("DISPLAY", session.x_display());
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", session.socket());
    auto window = std::make_unique<testing::OwnWindow>(session.x_display(), 320, 240, 0x3366cc);
    ASSERT_TRUE(window->ok());

    HeadlessWindowCapture run;
    ASSERT_TRUE(run.started);

    session.kill();
    Event e = run.next(20s);
    ASSERT_TRUE(e.is<Event::CaptureFailed>());
    EXPECT_EQ(*e.get<Event::CaptureFailed>(), display_lost_told);
    e = run.next(10s);
    ASSERT_TRUE(e.is<Event::Capturing>());
    EXPECT_EQ(*e.get<Event::Capturing>(), (Event::Capturing{1, true, true, false, false}));
}

}  // namespace
}  // namespace tarvex
