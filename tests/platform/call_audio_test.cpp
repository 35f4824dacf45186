// The call's sound: the mixer and the choice of streams on their own, then the capture against
// the test run's PulseAudio with a tone player standing in for the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "helper_process.hpp"
#include "sound.hpp"
#include "support.hpp"
#include "linux/linux.hpp"
#include "linux/mixer.hpp"
#include "linux/sink_inputs.hpp"

namespace tarvex::platform::linux {
namespace {

std::vector<float> mixed(Mixer& m) {
    const auto out = m.mix();
    return {out.begin(), out.end()};
}

TEST(Mixer, SumsTheFramesThatEveryInputHas) {
    Mixer m(2, 100);
    m.add(1);
    m.add(2);
    m.push(1, std::vector<float>{0.5f, 0.5f, 0.25f, -0.25f});
    m.push(2, std::vector<float>{0.25f, -1.0f});
    EXPECT_EQ(mixed(m), (std::vector<float>{0.75f, -0.5f}));  // input 2 has one frame only
    EXPECT_TRUE(mixed(m).empty());
    m.push(2, std::vector<float>{1.0f, 1.0f, 9.0f});  // a stray half frame is dropped
    EXPECT_EQ(mixed(m), (std::vector<float>{1.25f, 0.75f}));
}

TEST(Mixer, AnInputThatFallsBehindCountsAsSilence) {
    Mixer m(1, 3);
    m.add(1);
    m.add(2);  // paused: records nothing
    m.push(1, std::vector<float>{1, 2, 3});
    EXPECT_TRUE(mixed(m).empty());
    m.push(1, std::vector<float>{4, 5});
    // Five frames ahead with three allowed: the first two go out alone.
    EXPECT_EQ(mixed(m), (std::vector<float>{1, 2}));
    // From then on nobody waits for it: what the other records goes out as it comes, not
    // three frames late for as long as it stays paused.
    EXPECT_EQ(mixed(m), (std::vector<float>{3, 4, 5}));
    m.push(1, std::vector<float>{6});
    EXPECT_EQ(mixed(m), (std::vector<float>{6}));
    // Recording again, it is waited for again, from where the other stands.
    m.push(2, std::vector<float>{10, 10});
    EXPECT_TRUE(mixed(m).empty());
    m.push(1, std::vector<float>{7, 8});
    EXPECT_EQ(mixed(m), (std::vector<float>{17, 18}));
}

TEST(Mixer, OneInputPassesAsItIsAndRemovedOrUnknownInputsAreNotMixed) {
    Mixer m(2, 4800);
    m.push(7, std::vector<float>{1, 1});  // never added
    EXPECT_TRUE(mixed(m).empty());
    m.add(1);
    m.add(2);
    m.push(1, std::vector<float>{0.5f, -0.5f});
    m.push(2, std::vector<float>{3, 3, 3, 3});
    m.remove(2);  // its samples go with it
    EXPECT_FALSE(m.has(2));
    EXPECT_EQ(mixed(m), (std::vector<float>{0.5f, -0.5f}));
    // A long steady stream comes out whole and in order.
    std::vector<float> all, block(960);
    for (int b = 0; b < 50; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(b * 1000 + i);
        m.push(1, block);
        const auto out = m.mix();
        all.insert(all.end(), out.begin(), out.end());
    }
    ASSERT_EQ(all.size(), 50u * 960);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i / 960 * 1000 + i % 960)) << i;
}

TEST(Mixer, ALoneInputWithNothingWaitingIsItsOwnMixInPlace) {
    Mixer m(2, 4800);
    const std::vector<float> block{0.5f, -0.5f, 0.25f, 1.0f, 9.0f};  // and a stray half frame
    EXPECT_FALSE(m.alone(1, block)) << "an input never added";
    m.add(1);
    const auto own = m.alone(1, block);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->data(), block.data());
    EXPECT_EQ(std::vector<float>(own->begin(), own->end()), (std::vector<float>{0.5f, -0.5f, 0.25f, 1.0f}));
    EXPECT_TRUE(mixed(m).empty()) << "what went on alone is not mixed again";
    // Another input, or samples of its own still to mix: the mixer's way, and nothing taken.
    m.add(2);
    EXPECT_FALSE(m.alone(1, block));
    m.remove(2);
    m.push(1, std::vector<float>{3, 3});
    EXPECT_FALSE(m.alone(1, block));
    EXPECT_FALSE(m.alone(2, block));
    EXPECT_EQ(mixed(m), (std::vector<float>{3, 3}));
    EXPECT_TRUE(m.alone(1, block));
}

TEST(Mixer, AnInputThatRecordsAloneAgainIsWaitedForOnceAnotherComes) {
    Mixer m(1, 3);
    m.add(1);
    m.add(2);
    m.push(1, std::vector<float>{1, 2, 3, 4, 5});
    EXPECT_EQ(mixed(m), (std::vector<float>{1, 2}));  // input 2 fell behind
    m.remove(1);
    ASSERT_TRUE(m.alone(2, std::vector<float>{7}));  // it records again, alone
    m.add(1);
    m.push(1, std::vector<float>{8});
    EXPECT_TRUE(mixed(m).empty()) << "the input that recorded is waited for";
}

// 1 ← 10 ← 11 ← 12 (the call's tree), 1 ← 20 (another app), 1 ← 30 ← 31 (this app).
const Processes tree{{10, {1, "zoom"}}, {11, {10, "zoom"}}, {12, {11, "helper"}},
                     {20, {1, "music"}}, {30, {1, "tarvex"}}, {31, {30, "WebKitWebProcess"}}};

TEST(SinkInputs, ACallTakesItsOwnTreeAndTheComputerAllButThisApp) {
    const std::vector<SinkInput> inputs{{100, 10}, {101, 12}, {102, 20}, {103, 30}, {104, 31},
                                        {105, std::nullopt}, {106, 99}};
    struct Case {
        const char* name;
        Target target;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"the call's process and every descendant", {10, true}, {100, 101}},
        {"a helper of the call alone", {11, true}, {101}},
        {"the whole computer but this app", {30, false}, {100, 101, 102, 105, 106}},
        {"a call that plays nothing", {40, true}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(selected(inputs, c.target, tree), c.expected) << c.name;
}

TEST(SinkInputs, AStreamThatCarriesAVirtualSinksOutputIsNeverTaken) {
    // Module 7 made a remap sink and the stream (200) that carries its output on to the real
    // sink; module 8 made a stream of its own but no sink (a loopback from a source).
    const std::set<std::uint32_t> sink_modules{7};
    const std::vector<SinkInput> inputs{{200, std::nullopt, 7}, {201, std::nullopt, 8}, {202, 20, std::nullopt},
                                        {203, 10, 7}};
    EXPECT_EQ(selected(inputs, {30, false}, tree, sink_modules), (std::vector<std::uint32_t>{201, 202}));
    EXPECT_EQ(selected(inputs, {10, true}, tree, sink_modules), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(selected(inputs, {30, false}, tree), (std::vector<std::uint32_t>{200, 201, 202, 203}));
}

TEST(SinkInputs, TreesEndAtUnknownProcessesAndLoops) {
    EXPECT_TRUE(in_tree(12, 10, tree));
    EXPECT_FALSE(in_tree(10, 12, tree));  // an ancestor is not in a descendant's tree
    EXPECT_FALSE(in_tree(99, 10, tree));  // unknown: not the call's
    EXPECT_TRUE(in_tree(99, 99, tree));   // but itself
    const Processes loop{{5, {6, "a"}}, {6, {5, "b"}}};
    EXPECT_FALSE(in_tree(5, 7, loop));
    EXPECT_FALSE(wanted(std::nullopt, {10, true}, tree));
    EXPECT_TRUE(wanted(std::nullopt, {30, false}, tree));
}

// ---- against the test run's PulseAudio ----

struct Heard {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t frames = 0;  // frames with sound in them
    std::size_t blocks = 0;
    bool shape_ok = true;    // every block 48 kHz stereo

    AudioCallback sink() {
        return [this](const Samples& s) {
            std::lock_guard lock(mutex);
            ++blocks;
            shape_ok = shape_ok && s.rate == 48000 && s.channels == 2 && s.data.size() % 2 == 0;
            double energy = 0;
            for (float x : s.data) energy += double(x) * x;
            if (!s.data.empty() && std::sqrt(energy / s.data.size()) > 0.05) frames += s.data.size() / 2;
            arrived.notify_all();
        };
    }
    // Waits (at most 20 s) until at least `n` frames with sound came.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return frames >= n; });
    }
    std::size_t loud() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

class CallAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio (PULSE_SERVER is not set)";
    }
    static Call call_of(std::uint32_t pid) { return Call{"zoom", "tone_player", std::nullopt, pid}; }
    Linux platform;
};

TEST_F(CallAudio, TheCallsToneArrivesAt48kHzStereo) {
    testing::HelperProcess tone("tone_player", {});
    ASSERT_TRUE(tone.ok());
    Heard heard;
    const Call call = call_of(tone.pid());
    auto capture = platform.call_audio(&call, heard.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    EXPECT_TRUE(heard.wait_for(48000 / 2));  // half a second of tone
    EXPECT_TRUE(testing::thread_names().contains("tarvex-audio"));
    std::move(*capture).stop();
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(heard.shape_ok);
}

// A call app that plays and records at 10 ms makes the server hand every reader its data that
// often. Both sources are still read by one thread on a rhythm of its own, about ten times a
// second (bounded loosely here: on the server's pace each source's thread woke 100-250 times),
// and the sound keeps up with the clock: nothing is lost or doubled on the way.
TEST_F(CallAudio, BothSourcesAreReadByOneThreadOnTheAppsRhythmBesideACallAt10ms) {
    testing::HelperProcess tone("tone_player", {"--latency", "10"});
    testing::HelperProcess recorder("fake_call_app", {"--latency", "10"});
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(recorder.ok());
    testing::Recorded call, mic;
    const Call c = call_of(tone.pid());
    auto audio = platform.call_audio(&c, call.sink(), {});
    ASSERT_TRUE(audio.ok()) << audio.error().text();
    auto microphone = platform.microphone(mic.sink(), {});
    ASSERT_TRUE(microphone.ok()) << microphone.error().text();
    ASSERT_TRUE(call.wait_for(0.5));
    ASSERT_TRUE(mic.wait_for(0.5));

    const auto names = testing::thread_names();
    EXPECT_TRUE(names.contains("tarvex-audio"));
    EXPECT_FALSE(names.contains("tarvex-mic"));
    const std::uint64_t woken = testing::wake_ups("tarvex-audio");
    const std::size_t call_from = call.size(), mic_from = mic.size();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    EXPECT_LT(double(testing::wake_ups("tarvex-audio") - woken) / seconds, 30);
    // Within a quarter of a second over three: what a beat held back at either end.
    for (auto [heard, start] : {std::pair{&call, call_from}, std::pair{&mic, mic_from}}) {
        const double got = double(heard->size() - start) / heard->rate();
        EXPECT_NEAR(got, seconds, 0.25);
    }

    // With both stopped the thread ends: an app that is not listening does not wake for sound.
    std::move(*microphone).stop();
    EXPECT_TRUE(testing::thread_names().contains("tarvex-audio"));  // the call's sound still runs
    std::move(*audio).stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing::thread_names().contains("tarvex-audio") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(testing::thread_names().contains("tarvex-audio"));
}

TEST_F(CallAudio, OnlyTheCallsOwnSoundAndItsChildrensIsTaken) {
    // The tone comes from a child of the call's process; an unrelated process plays nothing.
    testing::HelperProcess tone("tone_player", {"--child"});
    testing::HelperProcess quiet("tone_player", {"--wait"});
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(quiet.ok());
    Heard heard_call, heard_other;
    const Call call = call_of(tone.pid()), other = call_of(quiet.pid());
    auto other_capture = platform.call_audio(&other, heard_other.sink(), {});
    auto capture = platform.call_audio(&call, heard_call.sink(), {});
    ASSERT_TRUE(other_capture.ok()) << other_capture.error().text();
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    EXPECT_TRUE(heard_call.wait_for(48000));
    EXPECT_EQ(heard_other.loud(), 0u);
}

TEST_F(CallAudio, AStreamThatStartsAfterTheCaptureIsFollowed) {
    testing::HelperProcess tone("tone_player", {"--wait"});
    ASSERT_TRUE(tone.ok());
    Heard heard;
    const Call call = call_of(tone.pid());
    auto capture = platform.call_audio(&call, heard.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    tone.say("play\n");
    EXPECT_TRUE(heard.wait_for(48000 / 2));
}

TEST_F(CallAudio, TheWholeComputerIsHeardWithoutACall) {
    // Sound of this process's own children would be this app's; the player is nobody's child.
    testing::HelperProcess tone("tone_player", {"--detach"});
    ASSERT_TRUE(tone.ok());
    Heard heard;
    auto capture = platform.call_audio(nullptr, heard.sink(), {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    EXPECT_TRUE(heard.wait_for(48000 / 2));
}

TEST_F(CallAudio, ACallWhoseProcessEndedIsNamedInTheError) {
    testing::HelperProcess tone("tone_player", {"--wait"});
    ASSERT_TRUE(tone.ok());
    const Call call = call_of(tone.pid());
    tone.end();
    auto capture = platform.call_audio(&call, [](const Samples&) {}, {});
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().text(), "Zoom is not running any more, or Linux does not let Corvale capture it");
}

TEST(CallAudioNoServer, AnUnreachableServerFailsTheStart) {
    const char* was = std::getenv("PULSE_SERVER");
    const std::string saved = was ? was : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/tarvex-no-pulse", 1);
    auto capture = Linux().call_audio(nullptr, [](const Samples&) {}, {});
    if (was) ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().text().rfind("listing what can be captured: ", 0), 0u) << capture.error().text();
}

}  // namespace
}  // namespace tarvex::platform::linux

// ---- against a PulseAudio of the test's own, which it changes and ends ----

namespace tarvex::platform::linux {
namespace {

class CallAudioServer : public tarvex::testing::OnOwnSoundServer {
protected:
    // The index of the first playing stream on the sink of that name.
    long input_on(const std::string& sink) const {
        const long index = pulse.find("sinks", "\t" + sink + "\t");
        std::istringstream lines(pulse.pactl({"list", "short", "sink-inputs"}).out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            long input = -1, on = -1;
            if (fields >> input >> on && on == index) return input;
        }
        return -1;
    }
};

TEST_F(CallAudioServer, ACallsStreamMovedToAnotherSinkIsFollowedWithoutWhatPlaysThere) {
    ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=other"}).code, 0);
    // Another app plays on the other sink already.
    testing::HelperProcess music("tone_player", {"--frequency", "660"});
    ASSERT_TRUE(music.ok());
    ASSERT_EQ(pulse.pactl({"move-sink-input", std::to_string(input_on("speakers")), "other"}).code, 0);
    testing::HelperProcess tone("tone_player", {"--frequency", std::to_string(int(testing::call_hz))});
    ASSERT_TRUE(tone.ok());

    testing::Recorded heard;
    const Call call{"zoom", "tone_player", std::nullopt, tone.pid()};
    auto capture = Linux().call_audio(&call, heard.sink(), heard.stopped());
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(heard.wait_for(0.5));
    ASSERT_EQ(pulse.pactl({"move-sink-input", std::to_string(input_on("speakers")), "other"}).code, 0);
    const std::size_t moved = heard.size();
    ASSERT_TRUE(heard.wait_for(1.0, moved)) << "the call was not followed to the other sink";
    std::move(*capture).stop();
    EXPECT_TRUE(heard.stops().empty());
    const auto blocks = heard.blocks();
    ASSERT_GT(blocks.size(), 10u);
    // Only the call's tone, before the move and after it; never the other app's.
    std::size_t toned = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_LT(testing::share_of(blocks[i], 660, heard.rate()), 0.01) << "block " << i;
        toned += testing::share_of(blocks[i], testing::call_hz, heard.rate()) > 0.9;
    }
    EXPECT_GT(toned, blocks.size() / 2);
}

// A remap sink in front of the speakers: what plays into it reaches them through a stream of
// the remap module, with no process. The whole computer is heard once, not twice.
TEST_F(CallAudioServer, TheWholeComputerThroughAVirtualSinkIsHeardOnce) {
    ASSERT_EQ(pulse.pactl({"load-module", "module-remap-sink", "sink_name=effects", "master=speakers"}).code, 0);
    ASSERT_EQ(pulse.pactl({"set-default-sink", "effects"}).code, 0);
    testing::HelperProcess tone("tone_player", {"--detach"});
    ASSERT_TRUE(tone.ok());
    testing::Recorded heard;
    auto capture = Linux().call_audio(nullptr, heard.sink(), heard.stopped());
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(heard.wait_for(1.0));
    const std::size_t from = heard.size();
    ASSERT_TRUE(heard.wait_for(1.0, from));
    // The tone plays at half of full scale: a sine of RMS 0.35 once, 0.71 when heard twice.
    for (const auto& block : heard.blocks(from)) EXPECT_NEAR(testing::rms(block), 0.354, 0.05);
    std::move(*capture).stop();
}

TEST_F(CallAudioServer, TheServerGoingAwayStopsTheCaptureOnceWithItsReason) {
    testing::HelperProcess tone("tone_player", {"--detach"});
    ASSERT_TRUE(tone.ok());
    testing::Recorded heard;
    auto capture = Linux().call_audio(nullptr, heard.sink(), heard.stopped());
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(heard.wait_for(0.2));
    pulse.stop();
    ASSERT_TRUE(heard.wait_for_stop());
    EXPECT_EQ(heard.stops(), (std::vector<std::string>{"The requested audio host is not available. The subsystem or daemon "
                                                        "may not be installed or running."}));
    EXPECT_NE(logged().find(" WARN tarvex_desktop::platform::linux::pulse: PulseAudio stopped capturing: Connection "
                            "terminated ("),
              std::string::npos);
    std::move(*capture).stop();  // still there until its owner stops it
    EXPECT_EQ(heard.stops().size(), 1u);
}

}  // namespace
}  // namespace tarvex::platform::linux
