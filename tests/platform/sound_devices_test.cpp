// Sound devices as desktops have them, on a private sound server: microphones and outputs of
// other shapes than a headset's, devices suspended for a while, and a paused call stream that the
// user moves between outputs.
#include <pulse/pulseaudio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "linux/linux.hpp"
#include "linux/mic.hpp"
#include "sound.hpp"
#include "support.hpp"
#include "helper_process.hpp"

namespace tarvex::platform::linux {
namespace {

using SoundDevices = tarvex::testing::OnOwnSoundServer;

// A microphone of each shape opens and delivers its samples in its own shape.
TEST_F(SoundDevices, AMicrophoneOfAnyShapeOpens) {
    // The sample format, channel count and rate given to a null source.
    struct Shape {
        const char* format;
        int channels;
        int rate;
    };
    for (const Shape shape : {Shape{"s16le", 1, 16000}, Shape{"s24le", 2, 96000}, Shape{"float32le", 6, 48000},
                              Shape{"s16le", 7, 48000}, Shape{"s32le", 8, 48000}}) {
        SCOPED_TRACE(::testing::Message() << shape.format << " " << shape.channels << "ch " << shape.rate);
        // One name per channel count, so each shape gets a source with a name of its own.
        const std::string name = "in" + std::to_string(shape.channels);
        // The first line of out holds the module index, which is used below to unload it.
        const auto loaded = pulse.load_null_source(name, {"format=" + std::string(shape.format),
                                                          "channels=" + std::to_string(shape.channels),
                                                          "rate=" + std::to_string(shape.rate)});
        ASSERT_EQ(loaded.code, 0) << loaded.err;
        // mic::start opens the default source, so this makes the microphone the new one.
        ASSERT_EQ(pulse.pactl({"set-default-source", name}).code, 0);
        tarvex::testing::Recorded heard;
        auto mic = mic::start(heard.sink(), heard.stopped());
        EXPECT_TRUE(mic.ok()) << mic.error().text();
        if (mic.ok()) {
            EXPECT_TRUE(heard.wait_for(0.2));
            // The rate reported is the source's own rate, so the samples are delivered
            // unconverted.
            EXPECT_EQ(heard.rate(), static_cast<std::uint32_t>(shape.rate));
            mic->stop();
        }
        // The result is not checked; the next shape uses a different name anyway.
        pulse.pactl({"unload-module", loaded.out.substr(0, loaded.out.find('\n'))});
    }
}

// A microphone whose channels have no position (an audio interface's inputs, "aux0" and "aux1")
// still delivers its sound.
TEST_F(SoundDevices, AMicrophoneOfUnplacedChannelsIsHeard) {
    // module-pipe-source reads its samples from a FIFO kept in a temporary directory.
    const tarvex::testing::TempDir dir;
    const std::string fifo = (dir.path() / "in").string();
    const auto loaded = pulse.pactl({"load-module", "module-pipe-source", "source_name=interface", "file=" + fifo,
                                     "format=float32le", "rate=48000", "channels=2", "channel_map=aux0,aux1"});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    ASSERT_EQ(pulse.pactl({"set-default-source", "interface"}).code, 0);
    std::atomic<bool> done{false};
    // fopen on a FIFO blocks until the source opens it for reading. Each block is 480 frames of
    // two channels; at 48000 Hz that is 10 ms, matching the sleep.
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "wb");
        // If the open fails, no sound is written and the checks below fail.
        if (!f) return;
        double phase = 0;
        std::vector<float> block(2 * 480);
        while (!done) {
            for (std::size_t i = 0; i < block.size(); i += 2) {
                // Both channels carry the same sine at amplitude 0.5 and mic_hz.
                block[i] = block[i + 1] = static_cast<float>(0.5 * std::sin(phase));
                phase += 2 * M_PI * tarvex::testing::mic_hz / 48000;
            }
            // A short write, such as after the source closes the pipe, ends the loop.
            if (std::fwrite(block.data(), sizeof(float), block.size(), f) != block.size()) break;
            std::fflush(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fclose(f);
    });
    tarvex::testing::Recorded heard;
    auto mic = mic::start(heard.sink(), heard.stopped());
    EXPECT_TRUE(mic.ok()) << mic.error().text();
    if (mic.ok()) {
        EXPECT_TRUE(heard.wait_for(0.5));
        // Loudness is measured only on what arrives after the first wait, past any silence at the
        // start; 0.2 is well below the 0.5 written.
        const std::size_t from = heard.size();
        EXPECT_TRUE(heard.wait_for(0.5, from));
        EXPECT_GT(heard.loudest(from), 0.2);
        mic->stop();
    }
    // Set before unloading, so the writer ends on its next check or on a failed write, and join
    // returns.
    done = true;
    pulse.pactl({"unload-module", loaded.out.substr(0, loaded.out.find('\n'))});
    writer.join();
}

// The call plays on an output whose channels have no position (an audio interface's outputs):
// its sound is still heard.
TEST_F(SoundDevices, ACallOnAnOutputOfUnplacedChannelsIsHeard) {
    // The default sink is a null sink of two unplaced channels, so the tone player plays on it.
    ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=interface", "channels=2", "channel_map=aux0,aux1"}).code, 0);
    ASSERT_EQ(pulse.pactl({"set-default-sink", "interface"}).code, 0);
    testing::HelperProcess tone("tone_player", {});
    ASSERT_TRUE(tone.ok());
    tarvex::testing::Recorded heard;
    // A call for the tone player's process, with no title; call_audio captures what that process
    // plays.
    const Call call{"zoom", "tone_player", std::nullopt, tone.pid()};
    Linux platform;
    auto capture = platform.call_audio(&call, heard.sink(), heard.stopped());
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(heard.wait_for(0.5));
    const std::size_t from = heard.size();
    ASSERT_TRUE(heard.wait_for(0.5, from));
    EXPECT_GT(heard.loudest(from), 0.2);
    // stop is called on the moved-from capture.
    std::move(*capture).stop();
}

// A playback stream of this process, paused (corked) from its start, as a call app keeps one
// while nobody speaks.
class PausedStream {
public:
    // Every context and stream call is made under the loop's lock. The state callbacks signal the
    // loop, so each wait wakes on a state change and ends at READY or at a failed state.
    PausedStream() {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "paused player");
        // A lambda with no captures converts to the C callback; the loop is passed as its data.
        pa_context_set_state_callback(context_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop_);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream_ = pa_stream_new(context_, "paused", &format, nullptr);
        pa_stream_set_state_callback(stream_, [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
        // Corked from the start, the stream sends no data, yet it exists as a sink input.
        pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr);
        while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_READY)
            pa_threaded_mainloop_wait(loop_);
        // ready_ is false if the context or the stream failed to connect.
        ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
        // The sink-input index that pactl moves.
        index_ = pa_stream_get_index(stream_);
        pa_threaded_mainloop_unlock(loop_);
    }
    ~PausedStream() {
        // The loop thread is stopped first, so no callback runs while the stream and context are
        // torn down without the lock.
        pa_threaded_mainloop_stop(loop_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }
    std::uint32_t index() const { return index_; }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    std::uint32_t index_ = PA_INVALID_INDEX;
};

// The user switches the output back and forth while the call's stream is paused: the capture
// follows it and goes on.
TEST_F(SoundDevices, APausedCallStreamMovedBetweenOutputsKeepsTheCapture) {
    // The moves alternate between this sink and "speakers".
    ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=headset"}).code, 0);
    PausedStream paused;
    ASSERT_TRUE(paused.ready());
    tarvex::testing::Recorded heard;
    // The call is this test process, which owns the paused stream.
    const Call call{"zoom", "tarvex-tests", std::nullopt, static_cast<std::uint32_t>(::getpid())};
    Linux platform;
    auto capture = platform.call_audio(&call, heard.sink(), heard.stopped());
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // i = 0 moves to headset, 1 to speakers, and so on; six moves 400 ms apart end on
        // speakers.
        ASSERT_EQ(pulse.pactl({"move-sink-input", std::to_string(paused.index()), i % 2 ? "speakers" : "headset"}).code, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The message, and so front(), is evaluated only when the expectation fails, that is when
    // stops is not empty.
    EXPECT_TRUE(heard.stops().empty()) << heard.stops().front();
    std::move(*capture).stop();
}

// A device suspended for a moment and resumed: the sound comes back, nothing is stopped.
TEST_F(SoundDevices, ASuspendedDeviceResumesItsSound) {
    // The tone is at call_hz, which tells the call's sound apart from the microphone's.
    testing::HelperProcess tone("tone_player", {"--frequency", std::to_string(int(tarvex::testing::call_hz))});
    ASSERT_TRUE(tone.ok());
    tarvex::testing::Recorded mic_heard, call_heard;
    auto mic = mic::start(mic_heard.sink(), mic_heard.stopped());
    ASSERT_TRUE(mic.ok()) << mic.error().text();
    const Call call{"zoom", "tone_player", std::nullopt, tone.pid()};
    Linux platform;
    auto capture = platform.call_audio(&call, call_heard.sink(), call_heard.stopped());
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(mic_heard.wait_for(0.3));
    ASSERT_TRUE(call_heard.wait_for(0.3));
    // Both the microphone source and the speakers sink are suspended together for 500 ms.
    ASSERT_EQ(pulse.pactl({"suspend-source", "mic", "1"}).code, 0);
    ASSERT_EQ(pulse.pactl({"suspend-sink", "speakers", "1"}).code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(pulse.pactl({"suspend-source", "mic", "0"}).code, 0);
    ASSERT_EQ(pulse.pactl({"suspend-sink", "speakers", "0"}).code, 0);
    // Sizes taken after resuming, so the waits below need sound that arrives after it.
    const std::size_t m = mic_heard.size(), c = call_heard.size();
    EXPECT_TRUE(mic_heard.wait_for(0.5, m)) << "the microphone did not resume";
    EXPECT_TRUE(call_heard.wait_for(0.5, c)) << "the call's sound did not resume";
    EXPECT_TRUE(mic_heard.stops().empty());
    EXPECT_TRUE(call_heard.stops().empty());
    mic->stop();
    std::move(*capture).stop();
}

}  // namespace
}  // namespace tarvex::platform::linux
