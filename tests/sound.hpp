// What the sound tests share: a sound server of a test's own, which the test may change, end and
// start again without disturbing any other test, and the measures of what was heard.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "support.hpp"

namespace tarvex::testing {

// The microphone's tone (a sine source inside the sound server, at half of full scale) and the call's
// (the tone player, also at half of full scale): far enough apart for a Goertzel filter, and
// neither fills a 100 ms frame with whole periods, so that a frame sent twice breaks the tone.
inline constexpr double mic_hz = 883;
inline constexpr double call_hz = 445;

// The sound server's clients that this process holds, by their index there.
inline std::set<std::string> own_sound_clients() {
    std::set<std::string> own;
    FILE* out = ::popen("pactl list clients 2>/dev/null", "r");
    if (!out) return own;
    const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    std::string client;
    char line[1024];
    while (std::fgets(line, sizeof line, out)) {
        const std::string text = line;
        if (text.rfind("Client #", 0) == 0) client = text.substr(8, text.find_first_of("\r\n") - 8);
        else if (text.find(pid) != std::string::npos) own.insert(client);
    }
    ::pclose(out);
    return own;
}

// A sound server of the test's own, as the test run's is: a PulseAudio, or a PipeWire with its
// PulseAudio server where the run is on PipeWire (TARVEX_TEST_SOUND, which scripts/test sets; a
// machine without PulseAudio's daemon has only PipeWire). Either has a null sink "speakers" (the
// default sink) and a source "mic" (the default source) that plays the microphone's tone, and
// listens on a socket in a folder of its own.
class PrivatePulse {
public:
    PrivatePulse() {
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        if (!pipewire_)
            write_file(dir_ / "pulse.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                              socket().string() + "\n" + "load-module module-null-sink sink_name=speakers\n" +
                                              "load-module " + mic_module() + "\n" + "set-default-sink speakers\n" +
                                              "set-default-source mic\n");
        start();
    }
    ~PrivatePulse() { stop(); }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // Whether the test run's sound servers are PipeWire's.
    static bool on_pipewire() {
        const char* chosen = std::getenv("TARVEX_TEST_SOUND");
        if (chosen && *chosen) return std::string_view(chosen) == "pipewire";
        return !std::filesystem::exists("/usr/bin/pulseaudio");
    }

    // The address for PULSE_SERVER.
    std::string server() const { return "unix:" + socket().string(); }
    bool up() const { return pid_ > 0 && std::filesystem::exists(socket()); }

    // Starts the server and waits (at most 30 s) for its socket and its devices.
    void start() {
        std::filesystem::remove(socket());
        // A server named here would count as one that runs already, and the test run's own
        // holds the sound server's name on the session bus: this one goes without that bus.
        std::vector<std::string> env{"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("PULSE_SERVER=") && !std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=") &&
                !std::string_view(*e).starts_with("DISPLAY=") && !std::string_view(*e).starts_with("HOME=") &&
                !std::string_view(*e).starts_with("XDG_RUNTIME_DIR="))
                env.emplace_back(*e);
        const std::string launcher = std::string(TARVEX_SOURCE_DIR) + "/scripts/lib/private-pipewire";
        const std::vector<std::string> args =
            pipewire_ ? std::vector<std::string>{launcher, (dir_ / "run").string(), (dir_ / "home").string(), dir_.path().string()}
                      : std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                                 "--use-pid-file=no", "--system=false", "-F", (dir_ / "pulse.pa").string()};
        pid_ = spawn(args, env, (dir_ / "sound.log").string());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(socket()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (pipewire_) {
            pactl({"load-module", "module-null-sink", "sink_name=speakers"});
            pactl({"set-default-sink", "speakers"});
            plug_mic();
        }
        // The socket is there a moment before the devices are.
        while (pactl({"get-default-source"}).out.find("mic") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            if (pipewire_) pactl({"set-default-source", "mic"});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Ends it at once, as a crash does.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // Runs pactl against this server.
    Ran pactl(const std::vector<std::string>& args) const {
        return run_program("/usr/bin/pactl", args, {{"PULSE_SERVER", server()}, {"HOME", (dir_ / "home").string()}});
    }

    // The index of the first line of "pactl list short …" whose text holds `part`; -1 when none.
    long find(const std::string& what, const std::string& part) const {
        std::istringstream lines(pactl({"list", "short", what}).out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(part) != std::string::npos) return std::stol(line);
        return -1;
    }

    // Loads a source that hears nothing, of the shape that `args` give ("format=…", "rate=…",
    // "channels=…"); PipeWire's PulseAudio server makes it as a virtual source.
    Ran load_null_source(const std::string& name, const std::vector<std::string>& args) const {
        std::vector<std::string> all = pipewire_ ? std::vector<std::string>{"load-module", "module-null-sink",
                                                                            "media.class=Audio/Source/Virtual", "sink_name=" + name}
                                                 : std::vector<std::string>{"load-module", "module-null-source", "source_name=" + name};
        all.insert(all.end(), args.begin(), args.end());
        return pactl(all);
    }

    // The microphone unplugged and plugged in again.
    bool unplug_mic() {
        if (!pipewire_) {
            const long module = find("modules", "module-sine-source");
            return module >= 0 && pactl({"unload-module", std::to_string(module)}).code == 0;
        }
        if (find("sources", "\tmic\t") < 0) return false;
        pw_cli({"destroy", "mic"});
        return wait_for_mic(false);
    }
    bool plug_mic() {
        if (!pipewire_)
            return pactl({"load-module", "module-sine-source", "source_name=mic", "frequency=" + std::to_string(int(mic_hz)),
                          "rate=44100"}).code == 0;
        // PipeWire's PulseAudio server has no sine source: the microphone is PipeWire's own test
        // tone, made inside the server as PulseAudio's is, so that it never misses a cycle of the
        // graph however busy the machine. It outlives pw-cli and never suspends. It is made as the
        // graph asks (not live, set before anyone can find it: a live one runs on a timer of its
        // own, against the graph's), so it has no clock: it joins the group of the server's
        // stand-in driver. The frequency is a float, which the property's number (SPA_PROP_frequency)
        // gets and its name does not; the adapter around the tone applies the volume as well, so
        // √½ twice is half of full scale.
        if (find("sources", "\tmic\t") >= 0) return false;
        char props[96];
        std::snprintf(props, sizeof props, "{ live: false, 0x10002: %.1f, volume: %.8f }", mic_hz, std::sqrt(0.5));
        pw_cli({"create-node", "adapter",
                std::string("{ factory.name=audiotestsrc library.name=audiotestsrc/libspa-audiotestsrc node.name=mic "
                            "node.description=Microphone media.class=Audio/Source node.group=pipewire.dummy "
                            "object.linger=true session.suspend-timeout-seconds=0 node.param.Props=") +
                    props + " }"});
        return wait_for_mic(true);
    }

    // The environment for a program that is to use this server (and nothing else of the test run).
    std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", server()}}; }

private:
    static std::string mic_module() {
        return "module-sine-source source_name=mic frequency=" + std::to_string(int(mic_hz)) + " rate=44100";
    }
    std::filesystem::path socket() const { return dir_ / "run" / (pipewire_ ? "pulse/native" : "native"); }

    // Waits (at most 30 s) until the microphone is there, or gone.
    bool wait_for_mic(bool there) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((find("sources", "\tmic\t") >= 0) != there && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return (find("sources", "\tmic\t") >= 0) == there;
    }
    // Runs pw-cli against this server (on PipeWire).
    Ran pw_cli(const std::vector<std::string>& args) const {
        const std::string run = (dir_ / "run").string();
        return run_program("/usr/bin/pw-cli", args,
                           {{"XDG_RUNTIME_DIR", run}, {"PIPEWIRE_RUNTIME_DIR", run}, {"HOME", (dir_ / "home").string()}});
    }

    // Starts a program with its output into `log`, no input, in a process group of its own.
    // Everything is made before the fork.
    static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(null, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid > 0) ::setpgid(pid, pid);
        ::close(out);
        ::close(null);
        return pid;
    }

    TempDir dir_;
    bool pipewire_ = on_pipewire();
    pid_t pid_ = 0;
};

// Points this process, and the helpers it starts, at another sound server while it lives.
class UsingServer {
public:
    explicit UsingServer(const std::string& server) {
        if (const char* was = std::getenv("PULSE_SERVER")) saved_ = was;
        ::setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~UsingServer() {
        if (saved_) ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
    }
    UsingServer(const UsingServer&) = delete;
    UsingServer& operator=(const UsingServer&) = delete;

private:
    std::optional<std::string> saved_;
};

// The power of one frequency in the samples, relative to their whole power: near 1 for a pure
// tone of that frequency, near 0 for anything else.
inline double share_of(std::span<const float> x, double hz, double rate) {
    if (x.empty()) return 0;
    const double w = 2 * std::numbers::pi * hz / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (float v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return energy > 0 ? 2 * power / (double(x.size()) * energy) : 0;
}

inline double rms(std::span<const float> x) {
    double energy = 0;
    for (float v : x) energy += double(v) * v;
    return x.empty() ? 0 : std::sqrt(energy / double(x.size()));
}

// A test against a PulseAudio of its own, which this process and the helpers it starts use,
// with the server's default microphone.
class OnOwnSoundServer : public Logged {
protected:
    void SetUp() override {
        Logged::SetUp();
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio (PULSE_SERVER is not set)";
        ASSERT_TRUE(pulse.up());
        platform::choose_microphone(std::nullopt);
    }

    PrivatePulse pulse;
    UsingServer using_it{pulse.server()};
};

// What a capture's sink received, mixed down to one channel, and what its stop callback heard.
class Recorded {
public:
    AudioCallback sink() {
        return [this](const Samples& s) {
            std::lock_guard lock(mutex_);
            rate_ = s.rate;
            for (std::size_t i = 0; s.channels > 0 && i + s.channels <= s.data.size(); i += s.channels) {
                float sum = 0;
                for (std::size_t c = 0; c < s.channels; ++c) sum += s.data[i + c];
                samples_.push_back(sum / float(s.channels));
            }
            changed_.notify_all();
        };
    }
    StopCallback stopped() {
        return [this](std::string reason) {
            std::lock_guard lock(mutex_);
            stops_.push_back(std::move(reason));
            changed_.notify_all();
        };
    }
    // Waits (at most 30 s) until `seconds` more of sound than `from` samples have come.
    bool wait_for(double seconds, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return rate_ > 0 && samples_.size() >= from + static_cast<std::size_t>(seconds * rate_);
        });
    }
    bool wait_for_stop() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !stops_.empty(); });
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::uint32_t rate() const {
        std::lock_guard lock(mutex_);
        return rate_;
    }
    std::vector<std::string> stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    // The samples from `from` on, in blocks of a tenth of a second (a partial last one left out).
    std::vector<std::vector<float>> blocks(std::size_t from = 0) const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<float>> out;
        const std::size_t n = std::max<std::size_t>(rate_ / 10, 1);
        for (std::size_t i = from; i + n <= samples_.size(); i += n)
            out.emplace_back(samples_.begin() + static_cast<std::ptrdiff_t>(i), samples_.begin() + static_cast<std::ptrdiff_t>(i + n));
        return out;
    }

    // The loudness (root mean square) of the loudest tenth of a second from `from` on.
    double loudest(std::size_t from = 0) const {
        double most = 0;
        for (const auto& block : blocks(from)) most = std::max(most, rms(block));
        return most;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::uint32_t rate_ = 0;
    std::vector<std::string> stops_;
};

// One audio frame as the server receives it: the source byte, then signed 16-bit samples.
struct AudioFrame {
    std::uint8_t source = 0;
    std::vector<float> samples;  // scaled to -1 … 1

    static AudioFrame of(const std::string& bytes) {
        AudioFrame f;
        if (bytes.empty()) return f;
        f.source = static_cast<std::uint8_t>(bytes[0]);
        for (std::size_t i = 1; i + 1 < bytes.size(); i += 2) {
            const auto lo = static_cast<std::uint8_t>(bytes[i]), hi = static_cast<std::uint8_t>(bytes[i + 1]);
            f.samples.push_back(static_cast<float>(static_cast<std::int16_t>(lo | hi << 8)) / 32768.0f);
        }
        return f;
    }
};

}  // namespace tarvex::testing
