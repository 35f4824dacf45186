#include "linux/mic.hpp"

#include <pulse/pulseaudio.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <mutex>
#include <sstream>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "helper_process.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace tarvex::platform::linux::mic {
namespace {

template <typename T>
std::vector<float> converted(Format format, std::initializer_list<T> values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    std::vector<float> out;
    convert(format, bytes, out);
    return out;
}

TEST(MicConvert, EachReadFormatByItsTable) {
    EXPECT_EQ(converted<std::uint8_t>(Format::U8, {128, 0, 255}), (std::vector<float>{0.0f, -1.0f, 0.9921875f}));
    EXPECT_EQ(converted<std::int8_t>(Format::I8, {-128, 64}), (std::vector<float>{-1.0f, 0.5f}));
    EXPECT_EQ(converted<std::int16_t>(Format::I16, {-32768, 16384, 0}), (std::vector<float>{-1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(converted<std::uint16_t>(Format::U16, {0, 32768, 49152}), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(converted<std::int32_t>(Format::I32, {2147483647, -2147483647 - 1}), (std::vector<float>{1.0f, -1.0f}));
    EXPECT_EQ(converted<std::uint32_t>(Format::U32, {0u, 4294967295u, 2147483648u}),
              (std::vector<float>{-1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(converted<float>(Format::F32, {0.25f, -3.0f}), (std::vector<float>{0.25f, -3.0f}));
    EXPECT_EQ(converted<double>(Format::F64, {1.5, 0.1}), (std::vector<float>{1.5f, 0.1f}));
}

TEST(MicConvert, TrailingBytesThatFillNoSampleAreIgnored) {
    const std::uint8_t bytes[] = {0x00, 0x40, 0x7f};  // one 16-bit sample and a stray byte
    std::vector<float> out{9.0f};                      // appended to, not replaced
    convert(Format::I16, bytes, out);
    EXPECT_EQ(out, (std::vector<float>{9.0f, 0.5f}));
}

TEST(MicFormats, NamesAndWhatIsRead) {
    EXPECT_EQ(description(48000, 1, Format::F32), "48000 Hz, 1 channel(s), f32");
    EXPECT_EQ(name_of(Format::I24), "i24");
    EXPECT_EQ(name_of(Format::DsdU32), "dsdu32");
    for (Format f : {Format::I24, Format::I64, Format::U24, Format::U64, Format::DsdU8, Format::DsdU16, Format::DsdU32})
        EXPECT_FALSE(readable(f)) << name_of(f);
    for (Format f : {Format::I8, Format::I16, Format::I32, Format::U8, Format::U16, Format::U32, Format::F32, Format::F64})
        EXPECT_TRUE(readable(f)) << name_of(f);
}

TEST(MicBlocks, EachBlockReachesTheSinkWithTheStreamsRateAndChannels) {
    std::vector<std::vector<float>> got;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> shapes;
    Blocks blocks([&](const Samples& s) {
        got.emplace_back(s.data.begin(), s.data.end());
        shapes.emplace_back(s.rate, s.channels);
    },
                  44100, 2, Format::I16);
    const std::int16_t first[] = {16384, -32768, 0, 8192};
    blocks(std::span(reinterpret_cast<const std::uint8_t*>(first), sizeof first));
    blocks({});  // an empty block is handed on as it is
    const std::int16_t second[] = {-16384, 0};
    blocks(std::span(reinterpret_cast<const std::uint8_t*>(second), sizeof second));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::vector<float>{0.5f, -1.0f, 0.0f, 0.25f}));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], (std::vector<float>{-0.5f, 0.0f}));  // the buffer is reused, not appended to
    for (const auto& shape : shapes) EXPECT_EQ(shape, (std::pair<std::uint32_t, std::uint16_t>{44100, 2}));
}

using MicErrors = tarvex::testing::Logged;

TEST_F(MicErrors, HarmlessKindsKeepTheMicrophoneAndTheFirstStoppingOneTellsTheOwnerOnce) {
    std::vector<std::string> told;
    OnStopSlot slot([&](std::string reason) { told.push_back(std::move(reason)); });
    on_error(slot, {ErrorKind::Xrun, std::nullopt});
    on_error(slot, {ErrorKind::Rerouted, std::nullopt});
    on_error(slot, {ErrorKind::RealtimeRefused, std::string("no rt")});
    EXPECT_TRUE(told.empty());
    // The owner (and so the user) hears the kind's words; the library's own are logged.
    on_error(slot, {ErrorKind::DeviceNotAvailable, std::string("Entity killed")});
    on_error(slot, {ErrorKind::HostNotAvailable, std::string("Connection terminated")});
    EXPECT_EQ(told, (std::vector<std::string>{
                        "The requested audio device is not available. It may have been disconnected."}));
    const std::string log = logged();
    EXPECT_NE(log.find("DEBUG tarvex_desktop::mic: microphone: A buffer underrun or overrun occurred.\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG tarvex_desktop::mic: microphone: no rt\n"), std::string::npos);
    EXPECT_NE(log.find(" WARN tarvex_desktop::mic: microphone: Entity killed\n"), std::string::npos);
    EXPECT_NE(log.find(" WARN tarvex_desktop::mic: microphone: Connection terminated\n"), std::string::npos);
}

TEST_F(MicErrors, TheTextIsTheMessageElseTheKindsDescription) {
    EXPECT_EQ((StreamError{ErrorKind::Xrun, std::nullopt}.text()), "A buffer underrun or overrun occurred.");
    EXPECT_EQ((StreamError{ErrorKind::Xrun, std::string("late")}.text()), "late");
    EXPECT_EQ(describe(ErrorKind::Other), "An error occurred.");
    int stopping = 0;
    for (int k = 0; k <= static_cast<int>(ErrorKind::Other); ++k) stopping += !harmless(static_cast<ErrorKind>(k));
    EXPECT_EQ(stopping, 11);
}

TEST_F(MicErrors, TheSoundServersErrorsReachTheUserInTheirKindsWordsAndTheLogInItsOwn) {
    struct Case {
        int code;
        ErrorKind kind;
    };
    for (const Case& c : {Case{PA_ERR_KILLED, ErrorKind::DeviceNotAvailable}, Case{PA_ERR_NOENTITY, ErrorKind::DeviceNotAvailable},
                          Case{PA_ERR_CONNECTIONREFUSED, ErrorKind::HostNotAvailable},
                          Case{PA_ERR_CONNECTIONTERMINATED, ErrorKind::HostNotAvailable},
                          Case{PA_ERR_ACCESS, ErrorKind::PermissionDenied}, Case{PA_ERR_BUSY, ErrorKind::DeviceBusy},
                          Case{PA_ERR_INTERNAL, ErrorKind::Backend}})
        EXPECT_EQ(kind_of(c.code), c.kind) << pa_strerror(c.code);
    EXPECT_EQ(sound_error("listing what can be captured", PA_ERR_CONNECTIONREFUSED).text(),
              "listing what can be captured: The requested audio host is not available. The subsystem or daemon may "
              "not be installed or running.");
    EXPECT_NE(logged().find(" WARN tarvex_desktop::platform::linux::pulse: listing what can be captured: Connection "
                            "refused (6)\n"),
              std::string::npos);
}

// ---- against the private PulseAudio of the test run ----

class MicSystem : public tarvex::testing::Logged {
protected:
    void SetUp() override {
        Logged::SetUp();
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio (PULSE_SERVER is not set)";
        platform::choose_microphone(std::nullopt);
    }
    void TearDown() override { platform::choose_microphone(std::nullopt); }
};

// The default source's format as "pactl list short sources" gives it ("s16le 2ch 44100Hz"), in
// the words of the microphone's log line, as read at the format the stream asks for.
std::string default_source_format() {
    const std::map<std::string, std::string> env{{"PULSE_SERVER", std::getenv("PULSE_SERVER")}};
    const auto name = tarvex::testing::run_program("/usr/bin/pactl", {"get-default-source"}, env).out;
    const std::string wanted = name.substr(0, name.find('\n'));
    std::istringstream lines(tarvex::testing::run_program("/usr/bin/pactl", {"list", "short", "sources"}, env).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, source, driver, format, channels, rate;
        if (!(fields >> index >> source >> driver >> format >> channels >> rate) || source != wanted) continue;
        const Format read = format == "u8"                                          ? Format::U8
                            : format.starts_with("s16") || format == "aLaw" || format == "uLaw" ? Format::I16
                            : format.starts_with("s32") || format.starts_with("s24") ? Format::I32
                                                                                     : Format::F32;
        return description(std::stoul(rate), static_cast<std::uint16_t>(std::stoul(channels)), read);
    }
    return {};
}

struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t samples = 0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;

    AudioCallback sink() {
        return [this](const Samples& s) {
            std::lock_guard lock(mutex);
            samples += s.data.size();
            rate = s.rate;
            channels = s.channels;
            arrived.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return samples >= n; });
    }
};

TEST_F(MicSystem, ListsTheInputsButNoMonitor) {
    // The test run's server has a null source ("Null Input") and a null sink, whose monitor
    // ("Monitor of Null Output") is no microphone.
    EXPECT_EQ(names(), (std::vector<std::string>{"Null Input"}));
}

// Listed again and again, through the one connection made for the first listing.
TEST_F(MicSystem, NamesListedAgainKeepTheirConnection) {
    Names names;
    EXPECT_EQ(names.list(), (std::vector<std::string>{"Null Input"}));
    const auto clients = tarvex::testing::own_sound_clients();
    EXPECT_EQ(clients.size(), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(names.list(), (std::vector<std::string>{"Null Input"})) << "listing " << i;
    EXPECT_EQ(tarvex::testing::own_sound_clients(), clients);
}

TEST_F(MicSystem, TheDefaultSourceDeliversItsSamplesUntilStopped) {
    Received received;
    int stops = 0;
    auto mic = start(received.sink(), [&](std::string) { ++stops; });
    ASSERT_TRUE(mic.ok()) << mic.error().text();
    // Half a second of sound at whatever the source's rate is.
    ASSERT_TRUE(received.wait_for(8000));
    EXPECT_TRUE(tarvex::testing::thread_names().contains("tarvex-audio"));
    {
        std::lock_guard lock(received.mutex);
        EXPECT_GT(received.rate, 0u);
        EXPECT_GT(received.channels, 0u);
    }
    mic->stop();
    std::size_t after;
    {
        std::lock_guard lock(received.mutex);
        after = received.samples;
    }
    mic->stop();  // a second stop does nothing
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.samples, after);
    EXPECT_EQ(stops, 0);
    // The test run's default source as its server describes it: PulseAudio's null source is
    // 16-bit stereo at 44.1 kHz, PipeWire's is float at 48 kHz.
    const std::string described = default_source_format();
    ASSERT_FALSE(described.empty());
    EXPECT_NE(logged().find(" INFO tarvex_desktop::mic: microphone open: " + described + "\n"), std::string::npos);
    EXPECT_EQ(logged().find("is not connected"), std::string::npos);
}

// The nice level of this process's thread `name`, once it has one; none if it has none.
std::optional<int> nice_of_thread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        if (!std::getline(comm, found) || found != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        // After the name, 16 fields (the state first) before the nice level.
        for (int i = 0; i < 16 && fields >> field;) ++i;
        int nice = 0;
        if (fields >> nice) return nice;
    }
    return std::nullopt;
}

// The server's main thread runs at nice -11 and wakes for every block given back: the thread
// that reads is brought to that level, so that it is not taken off its core for each.
TEST_F(MicSystem, TheSoundThreadIsRaisedToTheServersLevelWhileTheRestStays) {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    if (own != 0 || errno != 0) GTEST_SKIP() << "this test runs at nice " << own;
    // A thread of the test's own, to know whether this process may raise its threads itself.
    bool may = false;
    std::thread([&] {
        may = setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -11) == 0;
    }).join();
    if (!may) GTEST_SKIP() << "this process may not raise its threads (and the RealtimeKit path is tested apart)";
    Received received;
    auto mic = start(received.sink(), [](std::string) {});
    ASSERT_TRUE(mic.ok()) << mic.error().text();
    ASSERT_TRUE(received.wait_for(8000));
    // Raised beside the reading, by a thread of its own: soon, on a busy machine too.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (nice_of_thread("tarvex-audio") != -11 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(nice_of_thread("tarvex-audio"), std::optional<int>(-11));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0) << "the process's own thread";
    mic->stop();
}

TEST_F(MicSystem, AChosenMicrophoneThatIsNotThereGivesTheDefaultOne) {
    platform::choose_microphone(std::string("no such microphone"));
    Received received;
    auto mic = start(received.sink(), [](std::string) {});
    ASSERT_TRUE(mic.ok()) << mic.error().text();
    EXPECT_TRUE(received.wait_for(1));
    EXPECT_NE(logged().find(" INFO tarvex_desktop::mic: the microphone chosen (no such microphone) is not connected: the "
                            "default one is used\n"),
              std::string::npos);
}

TEST_F(MicSystem, AChosenMicrophoneIsFoundByItsDescription) {
    const auto listed = names();
    ASSERT_FALSE(listed.empty());
    platform::choose_microphone(listed.front());
    Received received;
    auto mic = start(received.sink(), [](std::string) {});
    ASSERT_TRUE(mic.ok()) << mic.error().text();
    EXPECT_TRUE(received.wait_for(1));
}

TEST(MicNoServer, AnUnreachableServerIsAnErrorAndNoNames) {
    const char* was = std::getenv("PULSE_SERVER");
    const std::string saved = was ? was : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/tarvex-no-pulse", 1);
    auto mic = start([](const Samples&) {}, [](std::string) { ADD_FAILURE() << "no stream, no stop"; });
    const auto listed = names();
    if (was) ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(mic.ok());
    EXPECT_EQ(mic.error().text().rfind("the microphone cannot be opened: ", 0), 0u) << mic.error().text();
    EXPECT_TRUE(listed.empty());
}

TEST(MicNoServer, AnOpeningThatTakesTooLongIsGivenUp) {
    // A server that takes the connection and never says a word.
    char dir[] = "/tmp/tarvex-mic.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/silent";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    const char* was = std::getenv("PULSE_SERVER");
    const std::string saved = was ? was : "";
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    auto mic = start([](const Samples&) {}, [](std::string) {}, std::chrono::milliseconds(300));
    if (was) ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(mic.ok());
    EXPECT_EQ(mic.error().text(), "the microphone did not open in 10 seconds");
    // The abandoned opening lets go of the server at once.
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    char byte;
    while (read(accepted, &byte, 1) > 0) {
    }
    close(accepted);
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace tarvex::mic

// ---- against a PulseAudio of the test's own, whose microphone plays a known tone ----

namespace tarvex::platform::linux::mic {
namespace {

using MicServer = tarvex::testing::OnOwnSoundServer;

TEST_F(MicServer, TheStreamIsNeverMovedAndEndsWithItsSource) {
    using tarvex::testing::call_hz, tarvex::testing::mic_hz, tarvex::testing::share_of;
    // The speakers play the call's tone: what a moved stream would pick up from their monitor.
    tarvex::testing::HelperProcess tone("tone_player", {"--frequency", std::to_string(int(call_hz))});
    ASSERT_TRUE(tone.ok());
    tarvex::testing::Recorded heard;
    auto mic = start(heard.sink(), heard.stopped());
    ASSERT_TRUE(mic.ok()) << mic.error().text();
    ASSERT_TRUE(heard.wait_for(0.5));

    const long stream = pulse.find("source-outputs", "");
    ASSERT_GE(stream, 0);
    EXPECT_NE(pulse.pactl({"move-source-output", std::to_string(stream), "speakers.monitor"}).code, 0);
    const std::size_t refused = heard.size();
    ASSERT_TRUE(heard.wait_for(0.5, refused));

    // Unplugged: the stream ends, and its owner hears it once.
    ASSERT_TRUE(pulse.unplug_mic());
    ASSERT_TRUE(heard.wait_for_stop());
    EXPECT_EQ(heard.stops().size(), 1u);
    EXPECT_NE(logged().find(" WARN tarvex_desktop::mic: microphone: "), std::string::npos);
    mic->stop();
    // Every block heard was the microphone's tone; none was the speakers'.
    const auto blocks = heard.blocks();
    ASSERT_GE(blocks.size(), 10u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_GT(share_of(blocks[i], mic_hz, heard.rate()), 0.9) << "block " << i;
        EXPECT_LT(share_of(blocks[i], call_hz, heard.rate()), 0.01) << "block " << i;
    }
}

}  // namespace
}  // namespace tarvex::mic
