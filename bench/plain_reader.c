/* The floor that bench/listening measures the app against: a plain reader of the same two
 * streams, written as anyone would against libpulse, on the app's beat, and doing nothing with
 * what it reads. What the app costs above this is its own work (mixing, conversion, framing,
 * the connection, the window).
 *
 *     plain_reader PID [PORT]
 *
 * Records the monitor of every stream that process PID, or a process below it, plays (48 kHz
 * stereo float, as the app asks) and the server's default source (in its own format), each
 * with fragments of 100 ms, through libpulse as it comes (its own main loop, its shared
 * memory). Every 100 ms, on a grid of the monotonic clock as the app's beat is, it takes
 * whatever the server sent meanwhile. Prints "ready PID" once both record; ends when its
 * standard input closes. With PORT, it also writes to the loopback interface's PORT, once a beat,
 * as many bytes as the app sends a beat (two audio frames of 100 ms as WebSocket messages):
 * the floor of a reader that also sends what it read.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BEAT_NS 100000000LL
/* A 100 ms frame of 16 kHz 16-bit mono with its kind, and a masked binary message's header. */
#define SENT_PER_BEAT (2 * (8 + 1 + 3200))

static pa_mainloop* loop;
static pa_context* context;
static unsigned target;
static int pending, recording, failed;
static volatile float heard; /* what was read is looked at, so that the reads are real */
static char default_source[256];

static void die(const char* what) {
    fprintf(stderr, "plain_reader: %s\n", what);
    exit(1);
}

/* Whether process `pid` is `target` or below it. */
static int belongs(unsigned pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == target) return 1;
        char path[64], text[512];
        snprintf(path, sizeof path, "/proc/%u/stat", pid);
        FILE* f = fopen(path, "r");
        if (!f) return 0;
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = 0;
        const char* end = strrchr(text, ')');
        char state;
        if (!end || sscanf(end + 1, " %c %u", &state, &pid) != 2) return 0;
    }
    return 0;
}

static void on_read(pa_stream* s, size_t readable, void* user) {
    (void)user;
    const void* data;
    size_t n;
    while (readable > 0 && pa_stream_peek(s, &data, &n) >= 0 && n > 0) {
        if (data) heard += *(const float*)data;
        pa_stream_drop(s);
        readable -= n < readable ? n : readable;
    }
}

static void on_state(pa_stream* s, void* user) {
    (void)user;
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) ++recording;
    if (state == PA_STREAM_FAILED) failed = 1;
}

static void record(const char* device, const pa_sample_spec* format, const pa_channel_map* map, uint32_t monitored) {
    pa_stream* s = pa_stream_new(context, monitored == PA_INVALID_INDEX ? "microphone" : "call audio", format, map);
    if (!s) die("a stream could not be made");
    if (monitored != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, monitored);
    pa_stream_set_read_callback(s, on_read, NULL);
    pa_stream_set_state_callback(s, on_state, NULL);
    pa_buffer_attr attr;
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = (uint32_t)-1;
    attr.fragsize = (uint32_t)pa_usec_to_bytes(100000, format);
    if (pa_stream_connect_record(s, device, &attr, PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY) < 0)
        die("a stream could not be connected");
}

static void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* user) {
    (void)c;
    const uint32_t input = (uint32_t)(uintptr_t)user;
    if (eol) {
        --pending;
        return;
    }
    char device[16];
    snprintf(device, sizeof device, "%u", i->monitor_source);
    const pa_sample_spec format = {PA_SAMPLE_FLOAT32NE, 48000, 2};
    record(device, &format, NULL, input);
}

static void on_input(pa_context* c, const pa_sink_input_info* i, int eol, void* user) {
    int* found = user;
    if (eol) {
        --pending;
        return;
    }
    const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid || !belongs((unsigned)strtoul(pid, NULL, 10))) return;
    ++*found;
    ++pending;
    pa_operation_unref(pa_context_get_sink_info_by_index(c, i->sink, on_sink, (void*)(uintptr_t)i->index));
}

static void on_source(pa_context* c, const pa_source_info* i, int eol, void* user) {
    (void)c;
    (void)user;
    if (eol) {
        --pending;
        return;
    }
    record(i->name, &i->sample_spec, &i->channel_map, PA_INVALID_INDEX);
}

static void on_server(pa_context* c, const pa_server_info* i, void* user) {
    (void)user;
    --pending;
    if (!i->default_source_name) die("the server has no default source");
    snprintf(default_source, sizeof default_source, "%s", i->default_source_name);
    ++pending;
    pa_operation_unref(pa_context_get_source_info_by_name(c, default_source, on_source, NULL));
}

static void run_while(const int* flag) {
    while (*flag && !failed)
        if (pa_mainloop_iterate(loop, 1, NULL) < 0) die("the loop failed");
}

static int connect_to(const char* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)strtoul(port, NULL, 10));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&to, sizeof to) != 0) die("cannot connect to the port");
    return fd;
}

int main(int argc, char** argv) {
    if ((argc != 2 && argc != 3) || (target = (unsigned)strtoul(argv[1], NULL, 10)) == 0)
        die("usage: plain_reader PID [PORT]");
    const int out = argc == 3 ? connect_to(argv[2]) : -1;
    static char sent[SENT_PER_BEAT];
    loop = pa_mainloop_new();
    context = pa_context_new(pa_mainloop_get_api(loop), "plain reader");
    if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) die("no sound server");
    for (int ready = 0; !ready;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(state)) die("the sound server refused the connection");
        ready = state == PA_CONTEXT_READY;
        if (!ready && pa_mainloop_iterate(loop, 1, NULL) < 0) die("the loop failed");
    }

    int found = 0;
    pending = 2;
    pa_operation_unref(pa_context_get_server_info(context, on_server, NULL));
    pa_operation_unref(pa_context_get_sink_input_info_list(context, on_input, &found));
    run_while(&pending);
    if (!found) die("the process plays nothing");
    while (recording < found + 1) {
        if (failed) die("a stream failed");
        if (pa_mainloop_iterate(loop, 1, NULL) < 0) die("the loop failed");
    }
    printf("ready %d\n", (int)getpid());
    fflush(stdout);

    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long next = ((long long)now.tv_sec * 1000000000LL + now.tv_nsec) / BEAT_NS * BEAT_NS + BEAT_NS;
    for (;;) {
        int ran;
        while ((ran = pa_mainloop_iterate(loop, 0, NULL)) > 0) {}
        if (ran < 0 || failed) die("recording failed");
        if (out >= 0 && send(out, sent, sizeof sent, MSG_NOSIGNAL) != (ssize_t)sizeof sent) die("sending failed");
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long t = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
        if (next < t) next = t / BEAT_NS * BEAT_NS + BEAT_NS;
        struct pollfd in = {0, POLLIN, 0};
        const int got = poll(&in, 1, (int)((next - t + 999999) / 1000000));
        if (got > 0) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0) break;
        }
        next += BEAT_NS;
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return 0;
}
