/*
 * Lists the native windows of a Wayland compositor from one of three sources, tried in order:
 * sway's IPC (a GET_TREE request over a Unix socket, with the JSON answer walked as a tree), KWin,
 * and the foreign-toplevel protocol over a Wayland connection. Every wait for a socket or the
 * display goes through poll and ends by the one deadline given to Compositor::windows. Cuts counts
 * what each listing dropped or trimmed. Compositor keeps failing_ and cuts_told_ across calls, so
 * a failure, a recovery or a new set of cuts is logged once when it changes.
 */
#include "linux/wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foreign-toplevel-client.h"
#include "linux/kwin.hpp"
#include "log.hpp"
#include "text.hpp"

namespace tarvex::platform::linux::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// Deeper trees than this are not real (sway nests outputs, workspaces and containers).
constexpr int max_depth = 64;

// Rounds the time left up to whole milliseconds and clamps it to 0..60000 so it fits poll's int
// timeout. For example, 0.3 ms left becomes 1, so a last short wait still happens, and a passed
// deadline gives 0.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until the deadline: false when it passed or the wait failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out again on each pass, so a wait cut short by EINTR never runs past
    // the deadline. A poll that times out loops once more, finds 0 ms left and returns false.
    for (;;) {
        const int left = ms_left(deadline);
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Closes the descriptor on every return path of ask_sway; -1 means it holds none.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- sway's IPC ----

constexpr char ipc_magic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The message type put in the request's header, and the type the answer's header must carry back.
constexpr std::uint32_t get_tree = 4;

// The tree, as sway answers GET_TREE on `path`.
Result<std::string> ask_sway(const std::string& path, Clock::time_point deadline) {
    // The socket is non-blocking, so connect, send and recv never block on their own; every wait
    // goes through wait_for and its deadline.
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return Error(fmt::format("no socket ({})", std::strerror(errno)));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed sockaddr_un already holds.
    if (path.size() >= sizeof a.sun_path) return Error("SWAYSOCK is longer than a socket's path can be");
    std::memcpy(a.sun_path, path.data(), path.size());
    // A non-blocking connect may still be in progress; the POLLOUT wait before the first send
    // waits for it to finish.
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        return Error(fmt::format("cannot connect to {} ({})", path, std::strerror(errno)));

    // 14 bytes: the 6 magic bytes, then the payload length 0 and the type as two native-endian
    // 32-bit words.
    char request[14];
    std::memcpy(request, ipc_magic, 6);
    const std::uint32_t header[2] = {0, get_tree};
    std::memcpy(request + 6, header, 8);
    for (std::size_t sent = 0; sent < sizeof request;) {
        if (!wait_for(s.fd, POLLOUT, deadline)) return Error("sway did not take the question in time");
        // The loop resends whatever a partial send left over. MSG_NOSIGNAL turns a closed peer
        // into an error here instead of a SIGPIPE.
        const ssize_t n = ::send(s.fd, request + sent, sizeof request - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Error(fmt::format("sway went away ({})", std::strerror(errno)));
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::string got;
    // want starts at the header's size and grows by the length the header declares. For example, a
    // declared 5000 makes it 5014.
    std::size_t want = 14;
    while (got.size() < want) {
        if (!wait_for(s.fd, POLLIN, deadline)) return Error("sway did not answer in time");
        char buffer[65536];
        // Reads never go past want, so got reaches exactly 14 bytes once, and the header check
        // below runs only that one time.
        const ssize_t n = ::recv(s.fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
        if (n == 0) return Error("sway closed the connection");
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return Error(fmt::format("sway went away ({})", std::strerror(errno)));
        }
        got.append(buffer, static_cast<std::size_t>(n));
        if (want == 14 && got.size() == 14) {
            std::uint32_t told[2];
            std::memcpy(told, got.data() + 6, 8);
            if (std::memcmp(got.data(), ipc_magic, 6) != 0 || told[1] != get_tree)
                return Error("sway's answer is not one of its IPC");
            // The declared length is checked before want grows, so memory stays within
            // max_tree_bytes.
            if (told[0] > max_tree_bytes)
                return Error(fmt::format("sway's window tree is {} bytes, beyond the {} read", told[0], max_tree_bytes));
            want += told[0];
        }
    }
    return got.substr(14);
}

// ---- the foreign-toplevel protocol ----

struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    std::string title, app_id;
    bool has_title = false;
    bool minimized = false;
};

// State shared by the registry, manager and handle listeners. Each Toplevel's address is handed to
// libwayland as listener data, and the unique_ptr keeps that address stable while the vector
// grows. left_out counts the handles refused past max_windows.
struct Toplevels {
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    std::vector<std::unique_ptr<Toplevel>> list;
    std::size_t left_out = 0;
    bool synced = false;
    bool finished = false;
};

// Titles longer than this are kept no longer than this while they arrive.
std::string capped(const char* text) {
    // strnlen scans at most max_title_bytes + 4 bytes. An overlong title therefore still arrives
    // over the limit, so bounded_title counts it and can read the byte at the cut.
    const std::size_t n = ::strnlen(text, max_title_bytes + 4);
    return std::string(text, n);
}

const zwlr_foreign_toplevel_handle_v1_listener handle_listener = {
    .title = [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
        auto* t = static_cast<Toplevel*>(data);
        t->title = capped(title);
        t->has_title = true;
    },
    .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
        static_cast<Toplevel*>(data)->app_id = capped(app_id);
    },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state = [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        // Each state event carries the whole set of states, so minimized is cleared first and set
        // again only if it is listed.
        t->minimized = false;
        const auto* s = static_cast<const std::uint32_t*>(states->data);
        // The array's size is in bytes, while its items are 32-bit states.
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) t->minimized = true;
    },
    .done = [](void*, zwlr_foreign_toplevel_handle_v1*) {},
    // A window closed while it was listed is left out, as one without an app id is.
    .closed = [](void* data, zwlr_foreign_toplevel_handle_v1*) { static_cast<Toplevel*>(data)->app_id.clear(); },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const zwlr_foreign_toplevel_manager_v1_listener manager_listener = {
    .toplevel = [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* all = static_cast<Toplevels*>(data);
        // Handles past max_windows are destroyed at once, so no listener is ever attached to them;
        // they are only counted.
        if (all->list.size() >= max_windows) {
            ++all->left_out;
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
            return;
        }
        auto t = std::make_unique<Toplevel>();
        t->handle = handle;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handle_listener, t.get());
        all->list.push_back(std::move(t));
    },
    .finished = [](void* data, zwlr_foreign_toplevel_manager_v1*) { static_cast<Toplevels*>(data)->finished = true; },
};

const wl_registry_listener registry_listener = {
    .global = [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto* all = static_cast<Toplevels*>(data);
        // Only the first manager global is bound, at the compositor's version but no higher than
        // 3.
        if (all->manager || std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0) return;
        all->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
        zwlr_foreign_toplevel_manager_v1_add_listener(all->manager, &manager_listener, all);
    },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

const wl_callback_listener sync_listener = {
    .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
};

// Dispatches the display's events until `done` or the deadline.
bool dispatch_until(wl_display* d, const bool& done, Clock::time_point deadline) {
    while (!done) {
        // Events already queued are dispatched until prepare_read succeeds. From then on, every
        // exit either cancels the read or reads, as libwayland requires.
        while (wl_display_prepare_read(d) != 0)
            if (wl_display_dispatch_pending(d) < 0) return false;
        // Dispatching the queued events may have finished the wait already.
        if (done) {
            wl_display_cancel_read(d);
            break;
        }
        // Sends the queued requests, such as the sync, before waiting. EAGAIN means the buffer is
        // full, and the wait goes ahead anyway.
        if (wl_display_flush(d) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(d);
            return false;
        }
        if (!wait_for(wl_display_get_fd(d), POLLIN, deadline)) {
            wl_display_cancel_read(d);
            return false;
        }
        if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) return false;
    }
    return true;
}

// One round trip: every event the compositor sent before it has been dispatched.
bool round_trip(wl_display* d, Clock::time_point deadline) {
    // done lives on this stack, and the callback is destroyed before returning, so the listener
    // never writes to it later.
    bool done = false;
    wl_callback* callback = wl_display_sync(d);
    wl_callback_add_listener(callback, &sync_listener, &done);
    const bool ok = dispatch_until(d, done, deadline);
    wl_callback_destroy(callback);
    return ok;
}

struct DisplayCloser {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

// The windows that the compositor's foreign-toplevel protocol tells of; none (and no error) when
// it does not offer the protocol.
Result<std::vector<Window>> toplevel_windows(Clock::time_point deadline, Cuts& cuts) {
    std::unique_ptr<wl_display, DisplayCloser> d(wl_display_connect(nullptr));
    if (!d) return Error(fmt::format("cannot connect to the compositor ({})", std::strerror(errno)));
    Toplevels all;
    wl_registry* registry = wl_display_get_registry(d.get());
    wl_registry_add_listener(registry, &registry_listener, &all);
    // The globals; then, once the manager is bound, every window's first state.
    const bool answered = round_trip(d.get(), deadline) && (!all.manager || round_trip(d.get(), deadline));
    const int error = wl_display_get_error(d.get());
    std::vector<Window> out;
    for (auto& t : all.list) {
        // Windows are kept only when both round trips answered without a protocol error. An empty
        // app_id drops both closed and unnamed windows. Every handle is destroyed either way.
        if (answered && !error && !t->app_id.empty()) {
            Window w;
            w.native = true;
            w.on_screen = !t->minimized;
            w.app_id = std::move(t->app_id);
            if (t->has_title) w.title = bounded_title(t->title, cuts);
            out.push_back(std::move(w));
        }
        zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    }
    cuts.windows += all.left_out;
    // Tells the compositor to stop sending, unless it already said it finished.
    if (all.manager && !all.finished) zwlr_foreign_toplevel_manager_v1_stop(all.manager);
    if (all.manager) zwlr_foreign_toplevel_manager_v1_destroy(all.manager);
    wl_registry_destroy(registry);
    if (error) return Error(fmt::format("the compositor closed the connection ({})", std::strerror(error)));
    if (!answered) return Error("the compositor did not answer in time");
    return out;
}

}  // namespace

bool session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY does not count; XDG_SESSION_TYPE must be exactly "wayland".
    return (display && *display) || (type && std::string_view(type) == "wayland");
}

std::string Cuts::text() const {
    std::vector<std::string> parts;
    // Only non-zero counts are joined, with ", ", so there is no cut the text is empty. For
    // example, windows 2 and long_titles 1 give "2 window(s) beyond 4096 left out, 1 title(s)
    // longer than 16 KiB cut".
    if (windows) parts.push_back(fmt::format("{} window(s) beyond {} left out", windows, max_windows));
    if (long_titles) parts.push_back(fmt::format("{} title(s) longer than {} KiB cut", long_titles, max_title_bytes / 1024));
    if (invalid_titles) parts.push_back(fmt::format("{} title(s) that are not UTF-8 left out", invalid_titles));
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::optional<std::string> bounded_title(std::string_view raw, Cuts& cuts) {
    // A cut title is counted as long even when it is then rejected as invalid.
    if (raw.size() > max_title_bytes) {
        ++cuts.long_titles;
        std::size_t end = max_title_bytes;
        // Back to the first byte of a character.
        while (end > 0 && (static_cast<unsigned char>(raw[end]) & 0xC0) == 0x80) --end;
        raw = raw.substr(0, end);
    }
    if (!text::valid_utf8(raw)) {
        ++cuts.invalid_titles;
        return std::nullopt;
    }
    return std::string(raw);
}

Result<std::vector<Window>> sway_windows(std::string_view tree, Cuts& cuts) {
    // Parses without exceptions; bad input gives a discarded value.
    const nlohmann::json root = nlohmann::json::parse(tree, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return Error("sway's window tree is not JSON");
    std::vector<Window> out;
    // A depth-first walk with its own stack. Children are pushed in reverse, so each array is
    // visited in order, and "nodes" before "floating_nodes".
    std::vector<std::pair<const nlohmann::json*, int>> left{{&root, 0}};
    while (!left.empty()) {
        const auto [node, depth] = left.back();
        left.pop_back();
        const auto pid = node->find("pid");
        const auto shell = node->find("shell");
        // Only a node with a pid from 1 to 2^32-1 and a shell other than xwayland is listed. Other
        // nodes are still walked for their children.
        if (pid != node->end() && pid->is_number_unsigned() && pid->get<std::uint64_t>() > 0 &&
            pid->get<std::uint64_t>() <= 0xffffffffu && !(shell != node->end() && *shell == "xwayland")) {
            if (out.size() >= max_windows) {
                ++cuts.windows;
            } else {
                Window w;
                w.native = true;
                w.owner_pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
                const auto visible = node->find("visible");
                // A missing or non-boolean "visible" counts as on screen.
                w.on_screen = visible == node->end() || !visible->is_boolean() || visible->get<bool>();
                if (const auto name = node->find("name"); name != node->end() && name->is_string())
                    w.title = bounded_title(name->get_ref<const std::string&>(), cuts);
                if (const auto id = node->find("app_id"); id != node->end() && id->is_string())
                    w.app_id = id->get<std::string>().substr(0, max_title_bytes);
                if (const auto rect = node->find("rect"); rect != node->end() && rect->is_object()) {
                    w.width = rect->value("width", 0.0);
                    w.height = rect->value("height", 0.0);
                }
                out.push_back(std::move(w));
            }
        }
        // A node at max_depth is itself listed, but its children are not walked.
        if (depth >= max_depth) continue;
        for (const char* children : {"floating_nodes", "nodes"}) {
            const auto it = node->find(children);
            if (it == node->end() || !it->is_array()) continue;
            for (auto child = it->rbegin(); child != it->rend(); ++child)
                if (child->is_object()) left.emplace_back(&*child, depth + 1);
        }
    }
    return out;
}

std::vector<Window> Compositor::windows(Clock::time_point deadline) {
    if (!session()) return {};
    Cuts cuts;
    // got starts as an error, so each later source is tried only while nothing has succeeded.
    Result<std::vector<Window>> got = Error("not asked");
    std::string why;
    if (const char* sway = std::getenv("SWAYSOCK"); sway && *sway) {
        auto tree = ask_sway(sway, deadline);
        if (tree) got = sway_windows(*tree, cuts);
        else got = std::move(tree).error();
        if (!got) why = fmt::format("sway: {}; ", got.error().text());
    }
    // KDE Plasma's KWin, where it is on the session bus.
    if (!got && why.empty()) {
        if (auto kwin = kwin::windows(deadline, cuts)) {
            got = std::move(*kwin);
            if (!got) why = fmt::format("KWin: {}; ", got.error().text());
        }
    }
    // Another wlroots compositor, or a sway whose IPC failed: the protocol has no processes,
    // and the app ids stand in for them.
    if (!got) {
        // Counts left over from a failed sway parse are cleared so they do not mix into this
        // listing.
        cuts = {};
        got = toplevel_windows(deadline, cuts);
    }
    if (!got) {
        // Warns only when moving from working to failing. failing_ stays true until a listing
        // succeeds, which logs the recovery once.
        if (!std::exchange(failing_, true))
            log::warn(targets::wayland, "the compositor's window list cannot be read ({}{}); native Wayland windows are not looked at until it answers",
                      why, got.error().text());
        return {};
    }
    if (std::exchange(failing_, false)) log::info(targets::wayland, "the compositor's window list can be read again");
    // Warns only when the cuts differ from the last ones warned about. A listing with no cuts
    // leaves cuts_told_ as it was, so the same cuts coming back later are not told again.
    if (cuts.any() && cuts.text() != cuts_told_) {
        cuts_told_ = cuts.text();
        log::warn(targets::wayland, "the compositor's window list was cut to what can be used: {}", text::visible(cuts_told_));
    }
    return std::move(got).value();
}

}  // namespace tarvex::platform::linux::wayland
