// What reaches the server while listening, checked by its sound: the app runs headless against
// a scripted server and a PulseAudio of the test's own, whose microphone is a sine source and
// whose speakers play the tone player's tone. Each test then unplugs, restarts or leaves alone
// that sound server and checks every audio frame the server received.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "runtime.hpp"
#include "app_server.hpp"
#include "child.hpp"
#include "helper_process.hpp"
#include "links.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* welcome =
    R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}]})";
constexpr const char* mic_off = R"("t":"capturing","mic":false,"system":true)";
constexpr const char* both_off = R"("t":"capturing","mic":false,"system":false)";
constexpr const char* both_on = R"("t":"capturing","mic":true,"system":true)";

// The frames of one source, in the order they came, from `from` on.
std::vector<AudioFrame> frames_of(const std::vector<std::string>& binary, std::uint8_t source, std::size_t from = 0) {
    std::vector<AudioFrame> out;
    for (std::size_t i = from; i < binary.size(); ++i)
        if (auto f = AudioFrame::of(binary[i]); f.source == source && !f.samples.empty()) out.push_back(std::move(f));
    return out;
}

std::size_t count_of(const std::vector<std::string>& binary, std::uint8_t source, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < binary.size(); ++i) n += !binary[i].empty() && binary[i][0] == char(source);
    return n;
}

// The index of the first text message that holds `part`, from `from` on; -1 when none does.
long index_of(const std::vector<std::string>& texts, const std::string& part, std::size_t from = 0) {
    for (std::size_t i = from; i < texts.size(); ++i)
        if (texts[i].find(part) != std::string::npos) return static_cast<long>(i);
    return -1;
}

// Every frame carries its own source's tone and not the other's, at half of full scale.
void expect_tone(const std::vector<AudioFrame>& frames, double hz, double other_hz, const std::string& what) {
    ASSERT_FALSE(frames.empty()) << what;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& x = frames[i].samples;
        EXPECT_GT(share_of(x, hz, 16000), 0.9) << what << ", frame " << i;
        EXPECT_LT(share_of(x, other_hz, 16000), 0.01) << what << ", frame " << i << ": another source's sound";
        EXPECT_NEAR(rms(x), 0.5 / std::sqrt(2.0), 0.05) << what << ", frame " << i;
    }
}

// Frames that follow one another carry one unbroken tone: a frame lost, sent twice or cut
// short shows as a jump of the sine's phase where two frames meet. For a pure tone
// x[n] = 2 cos(w) x[n-1] − x[n-2] holds across every boundary.
void expect_unbroken(const std::vector<AudioFrame>& frames, double hz, const std::string& what) {
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / 16000);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto& a = frames[i - 1].samples;
        const auto& b = frames[i].samples;
        ASSERT_GE(a.size(), 2u);
        ASSERT_GE(b.size(), 2u);
        const double jump0 = b[0] - (c * a[a.size() - 1] - a[a.size() - 2]);
        const double jump1 = b[1] - (c * b[0] - a[a.size() - 1]);
        EXPECT_LT(std::abs(jump0) + std::abs(jump1), 0.02) << what << ": a break before frame " << i;
    }
}

// Messages as large as the server may send (16 MiB), in the shapes slowest to read: a long
// project list (the meeting's project first) and long texts, in a kind this app does not know.
std::vector<std::string> large_messages() {
    const std::size_t size = (std::size_t{16} << 20) - 64;
    std::string projects = R"({"t":"projects","projects":[{"id":"p1","name":"Sales"})";
    for (std::size_t i = 2;; ++i) {
        const std::string next = R"(,{"id":"p)" + std::to_string(i) + R"(","name":"A project of ours"})";
        if (projects.size() + next.size() + 2 > size) break;
        projects += next;
    }
    projects += "]}";
    return {std::move(projects), R"({"t":"someday","text":")" + std::string(size - 40, 'x') + "\"}",
            R"({"t":"someday","text":")" + std::string(size - 40, 'y') + "\"}"};
}

class ListeningSound : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs PulseAudio (scripts/test starts one)";
        ASSERT_TRUE(pulse.up());
    }

    // The call's tone: a player that is nobody's child, as the whole computer is listened to.
    std::unique_ptr<HelperProcess> play() {
        auto tone = std::make_unique<HelperProcess>(
            "tone_player", std::vector<std::string>{"--detach", "--frequency", std::to_string(int(call_hz))});
        EXPECT_TRUE(tone->ok());
        return tone;
    }

    // The app, headless, listening to the whole computer once the server confirms the meeting.
    std::unique_ptr<Child> listen() {
        auto place = links::place(server.address());
        EXPECT_TRUE(place.ok());
        write_file(home / "config" / "tarvex-desktop" / "tokens.json",
                   "{\n  \"" + place->socket + "\": \"tok-kept\"\n}");
        std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_RUNTIME_DIR", (home / "run").string()},
                                               {"NO_COLOR", "1"},
                                               {"LANG", "en_US.UTF-8"},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"PULSE_SERVER", pulse.server()}};
        return std::make_unique<Child>(
            std::vector<std::string>{"--headless", "--server", server.address(), "--listen", "system", "--for", "3600"},
            env);
    }

    // Waits until the server has `n` more frames of each source than `from` of them.
    bool heard(std::size_t n, std::size_t from = 0) {
        return server.wait_until([&](const auto&, const auto& binary) {
            return count_of(binary, 0, from) >= n && count_of(binary, 1, from) >= n;
        });
    }
    bool told(const std::string& part, std::size_t from = 0) {
        return server.wait_until([&](const auto& texts, const auto&) { return index_of(texts, part, from) >= 0; });
    }

    void end(Child& app) {
        app.signal(SIGINT);
        EXPECT_EQ(app.exit_code(), 0) << app.output();
    }

    PrivatePulse pulse;
    UsingServer using_it{pulse.server()};  // the helpers started from here play into it
    TempDir home;
    ScriptedServer server{[started = std::to_string(app::wall_clock_now())](const std::string& got) -> std::vector<std::string> {
        if (got.find(R"("t":"hello")") != std::string::npos) return {welcome};
        if (got.find(R"("t":"meeting_start")") != std::string::npos)
            return {R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Call","startedAt":)" + started + "}}"};
        return {};
    }};
};

TEST_F(ListeningSound, EachSourceCarriesItsOwnSoundUnbrokenAtItsLevel) {
    auto tone = play();
    auto app = listen();
    ASSERT_TRUE(heard(40)) << app->output();  // four seconds of each
    end(*app);
    const auto binary = server.binary();
    // The first frames carry the start of the streams, fading in through the resampler.
    auto mic = frames_of(binary, 0), call = frames_of(binary, 1);
    mic.erase(mic.begin(), mic.begin() + 3);
    call.erase(call.begin(), call.begin() + 3);
    expect_tone(mic, mic_hz, call_hz, "the microphone");
    expect_tone(call, call_hz, mic_hz, "the computer's sound");
    expect_unbroken(mic, mic_hz, "the microphone");
    expect_unbroken(call, call_hz, "the computer's sound");
}

TEST_F(ListeningSound, AnUnpluggedMicrophoneSendsNothingElseAndComesBack) {
    auto tone = play();
    auto app = listen();
    ASSERT_TRUE(heard(10)) << app->output();
    ASSERT_TRUE(pulse.unplug_mic());
    // The server hears that the microphone is gone, and the app tries to open it again.
    ASSERT_TRUE(told(mic_off)) << app->output();
    ASSERT_TRUE(app->wait_for("INFO tarvex_desktop::capture: the microphone could not be opened again yet: there is no "
                              "microphone"))
        << app->output();
    ASSERT_TRUE(pulse.plug_mic());
    const auto off = static_cast<std::size_t>(index_of(server.received(), mic_off));
    ASSERT_TRUE(told(both_on, off)) << app->output();
    const std::size_t back = server.binary().size();
    ASSERT_TRUE(heard(10, back)) << app->output();
    end(*app);
    EXPECT_THAT(app->output(), HasSubstr("WARN tarvex_desktop::capture: Mic: The microphone stopped ("));
    // No frame sent as the microphone's ever carried the speakers' sound.
    auto mic = frames_of(server.binary(), 0);
    mic.erase(mic.begin(), mic.begin() + 3);
    for (std::size_t i = 0; i < mic.size(); ++i)
        EXPECT_LT(share_of(mic[i].samples, call_hz, 16000), 0.01) << "frame " << i << " of the microphone";
    expect_tone(frames_of(server.binary(), 1, back), call_hz, mic_hz, "the computer's sound");
}

TEST_F(ListeningSound, BothSourcesComeBackAfterTheSoundServerRestarted) {
    auto tone = play();
    auto app = listen();
    ASSERT_TRUE(heard(10)) << app->output();
    pulse.stop();
    tone.reset();  // it ended with the server
    ASSERT_TRUE(told(both_off)) << app->output();
    pulse.start();
    ASSERT_TRUE(pulse.up());
    tone = play();
    const auto off = static_cast<std::size_t>(index_of(server.received(), both_off));
    ASSERT_TRUE(told(both_on, off)) << app->output();
    const std::size_t back = server.binary().size();
    ASSERT_TRUE(heard(20, back)) << app->output();
    end(*app);
    EXPECT_THAT(app->output(), ::testing::Not(HasSubstr("Neither the microphone")));
    auto mic = frames_of(server.binary(), 0, back), call = frames_of(server.binary(), 1, back);
    mic.erase(mic.begin(), mic.begin() + 3);
    call.erase(call.begin(), call.begin() + 3);
    expect_tone(mic, mic_hz, call_hz, "the microphone after the restart");
    expect_tone(call, call_hz, mic_hz, "the computer's sound after the restart");
    // The session went on: it ended only at the interrupt.
    EXPECT_EQ(index_of(server.received(), R"("t":"meeting_end")", off), index_of(server.received(), R"("t":"meeting_end")"));
}

// Large messages from the server are read while the audio goes on: no frame is lost. Read where
// the frames are sent, each holds them all back for as long as it takes (more than a second
// under the sanitizers), and on a busy machine longer than their queue lasts.
TEST_F(ListeningSound, LargeServerMessagesHoldUpNoFrame) {
    auto tone = play();
    auto app = listen();
    ASSERT_TRUE(heard(10)) << app->output();
    const std::size_t back = server.binary().size();
    for (std::string& message : large_messages()) server.send(std::move(message));
    // The meeting ends once the messages before it were read: they were, in order.
    server.send(R"({"t":"meeting_ended","meetingId":"m1","reason":""})");
    ASSERT_EQ(app->exit_code(), 0) << app->output();
    EXPECT_THAT(app->output(), HasSubstr("\nStopped listening: The meeting ended in Corvale.\n"));
    EXPECT_THAT(app->output(), ::testing::Not(HasSubstr("dropped")));
    EXPECT_THAT(app->output(), ::testing::Not(HasSubstr("a message from the server could not be read")));

    // Frames went on while the messages were read, and every one of them reached the server.
    ASSERT_GT(server.binary().size(), back + 10) << "nothing was heard while the messages were read";
    auto mic = frames_of(server.binary(), 0), call = frames_of(server.binary(), 1);
    mic.erase(mic.begin(), mic.begin() + 3);
    call.erase(call.begin(), call.begin() + 3);
    expect_unbroken(mic, mic_hz, "the microphone");
    expect_unbroken(call, call_hz, "the computer's sound");
}

}  // namespace
}  // namespace tarvex::testing
