// A stand-in for a call app's sound in the system tests: it plays a tone (440 Hz unless told
// otherwise) at half of full scale into the default PulseAudio sink until its standard input
// closes.
//
//   tone_player [--child | --detach] [--wait] [--frequency HZ] [--latency MS]
//
// --child: a child of it plays, as a browser's audio service does.
// --detach: a child of it plays and it ends at once, so that the player is nobody's child.
// --wait: it plays only once a line arrives on standard input.
// --latency MS: it asks the server for that latency, as a call app does (10-20 ms), so that the
// server renders its sink that often.
// Prints "ready PID" (the player's pid) once it plays or waits to play.
#include <pulse/pulseaudio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "tone_player: %s\n", what);
    std::exit(1);
}

struct Player {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    double phase = 0;
    double frequency = 440;
    unsigned latency_ms = 0;  // 0: the server's default
    bool ended = false;
    bool waiting = false;
    bool go = false;
};

void on_write(pa_stream* s, size_t bytes, void* user) {
    auto* p = static_cast<Player*>(user);
    std::vector<float> samples(bytes / sizeof(float));
    // Mono, at half of full scale.
    for (float& x : samples) {
        x = static_cast<float>(0.5 * std::sin(p->phase));
        p->phase += 2 * M_PI * p->frequency / 44100;
    }
    pa_stream_write(s, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

template <typename Done>
void run_until(pa_mainloop* loop, Done done) {
    while (!done())
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) die("the PulseAudio loop failed");
}

void play(Player& p, bool until_ready) {
    // 44.1 kHz mono, so that the capture's 48 kHz stereo is PulseAudio's conversion.
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 44100, 1};
    p.stream = pa_stream_new(p.context, "tone", &sample_format, nullptr);
    pa_stream_set_write_callback(p.stream, on_write, &p);
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // Unless told a latency, two seconds ahead: PulseAudio's own default, asked for so that
    // PipeWire's PulseAudio server (whose default is a fifth of a second) keeps as much, and the
    // tone stays unbroken while a busy machine keeps the player from the CPU.
    constexpr unsigned ahead_ms = 2000;
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes((p.latency_ms ? p.latency_ms : ahead_ms) * PA_USEC_PER_MSEC, &sample_format));
    const auto flags = p.latency_ms ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
    if (pa_stream_connect_playback(p.stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        die("no playback");
    if (!until_ready) return;
    run_until(p.loop, [&] {
        const auto state = pa_stream_get_state(p.stream);
        if (!PA_STREAM_IS_GOOD(state)) die("the playback failed");
        return state == PA_STREAM_READY;
    });
}

}  // namespace

int main(int argc, char** argv) {
    bool child = false, wait = false, as_child = false, detach = false;
    std::string frequency, latency;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frequency" && i + 1 < argc) frequency = argv[++i];
        else if (a == "--latency" && i + 1 < argc) latency = argv[++i];
        else if (a == "--child") child = true;
        else if (a == "--as-child") as_child = true;
        else if (a == "--detach") child = detach = true;
        else if (a == "--wait") wait = true;
        else die("unknown option");
    }

    if (child) {
        // The child plays and answers for both; this process only waits for it.
        pid_t pid = 0;
        char self[] = "/proc/self/exe";
        std::vector<char*> args{argv[0]};
        char wait_flag[] = "--wait", as_child_flag[] = "--as-child", frequency_flag[] = "--frequency",
             latency_flag[] = "--latency";
        if (!detach) args.push_back(as_child_flag);
        if (wait) args.push_back(wait_flag);
        if (!frequency.empty()) {
            args.push_back(frequency_flag);
            args.push_back(frequency.data());
        }
        if (!latency.empty()) {
            args.push_back(latency_flag);
            args.push_back(latency.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), environ) != 0) die("no child");
        if (!detach) waitpid(pid, nullptr, 0);
        return 0;
    }

    Player p;
    if (!frequency.empty()) p.frequency = std::atof(frequency.c_str());
    if (!latency.empty()) p.latency_ms = static_cast<unsigned>(std::atoi(latency.c_str()));
    p.loop = pa_mainloop_new();
    p.context = pa_context_new(pa_mainloop_get_api(p.loop), "tone player");
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) die("no PulseAudio");
    run_until(p.loop, [&] {
        const auto state = pa_context_get_state(p.context);
        if (!PA_CONTEXT_IS_GOOD(state)) die("PulseAudio refused the connection");
        return state == PA_CONTEXT_READY;
    });
    p.waiting = wait;
    if (!wait) play(p, true);
    std::printf("ready %d\n", static_cast<int>(as_child ? getppid() : getpid()));
    std::fflush(stdout);

    pa_mainloop_api* api = pa_mainloop_get_api(p.loop);
    api->io_new(
        api, 0, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP),
        [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* user) {
            auto* p = static_cast<Player*>(user);
            char buffer[256];
            if (read(fd, buffer, sizeof buffer) <= 0) {
                p->ended = true;
            } else if (p->waiting) {
                p->waiting = false;
                p->go = true;
            }
        },
        &p);
    run_until(p.loop, [&] {
        // Started here, not in the callback: the loop is not to be run from inside itself.
        if (p.go) {
            p.go = false;
            play(p, false);
        }
        return p.ended;
    });

    if (p.stream) {
        pa_stream_disconnect(p.stream);
        pa_stream_unref(p.stream);
    }
    pa_context_disconnect(p.context);
    pa_context_unref(p.context);
    pa_mainloop_free(p.loop);
    return 0;
}
