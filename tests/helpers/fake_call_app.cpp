// A stand-in for a call app in the system tests: it opens X windows with given titles and
// records from the default PulseAudio source, and optionally leaves the recording to a child
// of itself, as browsers do. Copied under names such as "zoom" or "chrome" so that /proc and
// PulseAudio name it so.
//
//   fake_call_app [--colour RRGGBB] [--window TITLE WIDTH HEIGHT]... [--no-pid] [--type ATOM] [--no-record]
//                 [--child] [--paint SECONDS] [--tone PLAYER] [--latency MS] [--wayland-window TITLE APP_ID]
//
// --paint SECONDS fills its windows with coloured bars that shift every SECONDS, as a call's
// picture changes; --tone PLAYER starts the tone player PLAYER as its child, so that the sound
// belongs to the app's own process tree. --latency MS: it records (and its tone player plays)
// with that latency asked of the server, as real call apps do (10-20 ms).
//
// --wayland-window TITLE APP_ID: also a native Wayland window (GTK's, on WAYLAND_DISPLAY) with that
// title and application id, as browsers and Electron apps show in a Wayland session.
//
// --colour: the windows given after it are painted all over in that colour (hex, as in CSS);
// the others in black.
// Prints "ready PID" (or "ready PID CHILD_PID") once its windows are mapped and its recording
// runs, and ends when its standard input closes.
#include <gtk/gtk.h>
#include <pulse/pulseaudio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct WindowWanted {
    std::string title;
    std::uint16_t width, height;
    std::uint32_t colour;  // 0xRRGGBB
};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fake_call_app: %s\n", what);
    std::exit(1);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!r) die("an atom could not be made");
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

struct Shown {
    xcb_connection_t* c = nullptr;
    std::vector<xcb_window_t> ids;
    std::vector<WindowWanted> wanted;
    xcb_gcontext_t gc = 0;
    unsigned step = 0;
};

Shown open_windows(const std::vector<WindowWanted>& windows_wanted, bool with_pid, const std::string& type) {
    Shown shown;
    int screen_number = 0;
    xcb_connection_t* c = shown.c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) die("no X server");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"),
                     net_wm_pid = atom(c, "_NET_WM_PID"), window_type = atom(c, "_NET_WM_WINDOW_TYPE");
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    for (const auto& wanted : windows_wanted) {
        const xcb_window_t w = xcb_generate_id(c);
        // The test run's X server is TrueColor at depth 24: a pixel is its 0xRRGGBB value.
        const std::uint32_t values[] = {wanted.colour, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, wanted.width, wanted.height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        const auto length = static_cast<std::uint32_t>(wanted.title.size());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8, length, wanted.title.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, length, wanted.title.data());
        if (with_pid) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        if (!type.empty()) {
            const xcb_atom_t t = atom(c, type.c_str());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, window_type, XCB_ATOM_ATOM, 32, 1, &t);
        }
        xcb_map_window(c, w);
        shown.ids.push_back(w);
        shown.wanted.push_back(wanted);
    }
    shown.gc = xcb_generate_id(c);
    xcb_create_gc(c, shown.gc, screen->root, 0, nullptr);
    // A round trip: once it is answered, every window above is mapped.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return shown;
}

// Sixteen upright bars; each step moves the colours one bar to the right.
void paint(Shown& shown) {
    static constexpr std::uint32_t colours[] = {0x1d3557, 0xe63946, 0xf1faee, 0x457b9d, 0xa8dadc};
    constexpr std::uint32_t bars = 16;
    for (std::size_t k = 0; k < shown.ids.size(); ++k) {
        const WindowWanted& want = shown.wanted[k];
        for (std::uint32_t i = 0; i < bars; ++i) {
            const std::uint32_t colour = colours[(i + shown.step) % std::size(colours)];
            xcb_change_gc(shown.c, shown.gc, XCB_GC_FOREGROUND, &colour);
            const auto x0 = static_cast<std::int16_t>(want.width * i / bars);
            const auto x1 = static_cast<std::int16_t>(want.width * (i + 1) / bars);
            const xcb_rectangle_t bar{x0, 0, static_cast<std::uint16_t>(x1 - x0), want.height};
            xcb_poly_fill_rectangle(shown.c, shown.ids[k], shown.gc, 1, &bar);
        }
    }
    xcb_flush(shown.c);
}

struct Recording {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
};

void on_read(pa_stream* s, size_t, void*) {
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0 && n > 0) pa_stream_drop(s);
}

void run_until(pa_mainloop* loop, const std::function<bool()>& done) {
    while (!done())
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) die("the PulseAudio loop failed");
}

void start_recording(Recording& r, unsigned latency_ms) {
    pa_context* c = r.context = pa_context_new(pa_mainloop_get_api(r.loop), "fake call app");
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) die("no PulseAudio");
    run_until(r.loop, [&] {
        const auto state = pa_context_get_state(c);
        if (!PA_CONTEXT_IS_GOOD(state)) die("PulseAudio refused the connection");
        return state == PA_CONTEXT_READY;
    });
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 1};
    r.stream = pa_stream_new(c, "call", &sample_format, nullptr);
    pa_stream_set_read_callback(r.stream, on_read, nullptr);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(latency_ms * PA_USEC_PER_MSEC, &sample_format));
    if (pa_stream_connect_record(r.stream, nullptr, latency_ms ? &attr : nullptr,
                                 latency_ms ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS) < 0)
        die("no recording");
    run_until(r.loop, [&] {
        const auto state = pa_stream_get_state(r.stream);
        if (!PA_STREAM_IS_GOOD(state)) die("the recording failed");
        return state == PA_STREAM_READY;
    });
}

}  // namespace

// A child that answers "ready" on its standard output and ends when its standard input closes.
struct Child {
    pid_t pid = 0;
    int in = -1;

    static Child start(const char* path, char* const* argv) {
        Child child;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) die("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&child.pid, path, &actions, nullptr, argv, environ) != 0) die("no child");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        child.in = in[1];
        char line[64] = {};
        if (read(out[0], line, sizeof line - 1) <= 0 || std::strncmp(line, "ready", 5) != 0) die("the child failed");
        close(out[0]);
        return child;
    }
    void end() {
        if (!pid) return;
        close(in);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
};

int main(int argc, char** argv) {
    std::vector<WindowWanted> windows;
    bool with_pid = true, record = true, child = false;
    std::string type, tone, latency, wayland_title, wayland_app_id;
    unsigned paint_every = 0, latency_ms = 0;
    std::uint32_t colour = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--window" && i + 3 < argc) {
            windows.push_back({argv[i + 1], static_cast<std::uint16_t>(std::atoi(argv[i + 2])),
                               static_cast<std::uint16_t>(std::atoi(argv[i + 3])), colour});
            i += 3;
        } else if (a == "--colour" && i + 1 < argc) {
            colour = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16)) & 0xffffff;
        } else if (a == "--type" && i + 1 < argc) {
            type = argv[++i];
        } else if (a == "--no-pid") {
            with_pid = false;
        } else if (a == "--no-record") {
            record = false;
        } else if (a == "--child") {
            child = true;
        } else if (a == "--paint" && i + 1 < argc) {
            paint_every = static_cast<unsigned>(std::atoi(argv[++i]));
            if (paint_every == 0) die("--paint takes a number of seconds above zero");
        } else if (a == "--latency" && i + 1 < argc) {
            latency = argv[++i];
            latency_ms = static_cast<unsigned>(std::atoi(latency.c_str()));
        } else if (a == "--wayland-window" && i + 2 < argc) {
            wayland_title = argv[i + 1];
            wayland_app_id = argv[i + 2];
            i += 2;
        } else if (a == "--tone" && i + 1 < argc) {
            tone = argv[++i];
        } else {
            die("unknown option");
        }
    }

    // The child records, the parent shows the windows: as a browser's audio service does.
    Child recorder;
    if (child) {
        char self[] = "/proc/self/exe";
        char* child_argv[] = {argv[0], nullptr};
        recorder = Child::start(self, child_argv);
        record = false;
    }
    Child player;
    if (!tone.empty()) {
        char latency_flag[] = "--latency";
        char* player_argv[] = {tone.data(), latency.empty() ? nullptr : latency_flag, latency.data(), nullptr};
        player = Child::start(tone.c_str(), player_argv);
    }

    Shown shown;
    if (!windows.empty()) shown = open_windows(windows, with_pid, type);
    Recording r;
    r.loop = pa_mainloop_new();
    if (record) start_recording(r, latency_ms);
    pa_mainloop_api* api = pa_mainloop_get_api(r.loop);

    if (paint_every != 0 && shown.c) {
        paint(shown);
        // A round trip: once it is answered, the windows are painted.
        std::free(xcb_get_input_focus_reply(shown.c, xcb_get_input_focus(shown.c), nullptr));
        // Exposed parts are painted again, as any app does.
        api->io_new(
            api, xcb_get_file_descriptor(shown.c), PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
                auto* s = static_cast<Shown*>(user);
                bool exposed = false;
                while (xcb_generic_event_t* e = xcb_poll_for_event(s->c)) {
                    exposed = exposed || (e->response_type & 0x7f) == XCB_EXPOSE;
                    std::free(e);
                }
                if (exposed) paint(*s);
            },
            &shown);
        struct Timer {
            Shown* shown;
            unsigned every;
        };
        static Timer timer{&shown, paint_every};
        timeval at{};
        api->time_new(
            api, pa_timeval_add(pa_gettimeofday(&at), pa_usec_t{paint_every} * PA_USEC_PER_SEC),
            [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* user) {
                auto* t = static_cast<Timer*>(user);
                ++t->shown->step;
                paint(*t->shown);
                timeval next{};
                a->time_restart(e, pa_timeval_add(pa_gettimeofday(&next), pa_usec_t{t->every} * PA_USEC_PER_SEC));
            },
            &timer);
    }

    if (!wayland_app_id.empty()) {
        g_set_prgname(wayland_app_id.c_str());
        gdk_set_allowed_backends("wayland");
        if (!gtk_init_check(nullptr, nullptr)) die("no Wayland compositor");
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), wayland_title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
        gtk_widget_show(window);
        // Shown once mapped and drawn; then GTK answers the compositor alongside the sound.
        for (int turns = 0; turns < 1000 && !gtk_widget_get_mapped(window); ++turns) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            usleep(10'000);
        }
        if (!gtk_widget_get_mapped(window)) die("the Wayland window was not shown");
        for (int turns = 0; turns < 50 && g_main_context_iteration(nullptr, FALSE); ++turns) {
        }
        timeval at{};
        api->time_new(
            api, pa_timeval_add(pa_gettimeofday(&at), 20 * PA_USEC_PER_MSEC),
            [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void*) {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                timeval next{};
                a->time_restart(e, pa_timeval_add(pa_gettimeofday(&next), 20 * PA_USEC_PER_MSEC));
            },
            nullptr);
    }

    if (recorder.pid) std::printf("ready %d %d\n", static_cast<int>(getpid()), static_cast<int>(recorder.pid));
    else std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    // Until standard input closes.
    bool ended = false;
    api->io_new(
        api, 0, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP),
        [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* user) {
            char buffer[256];
            if (read(fd, buffer, sizeof buffer) <= 0) *static_cast<bool*>(user) = true;
        },
        &ended);
    run_until(r.loop, [&] { return ended; });

    if (r.stream) {
        pa_stream_disconnect(r.stream);
        pa_stream_unref(r.stream);
    }
    if (r.context) {
        pa_context_disconnect(r.context);
        pa_context_unref(r.context);
    }
    pa_mainloop_free(r.loop);
    if (shown.c) xcb_disconnect(shown.c);
    recorder.end();
    player.end();
    return 0;
}
