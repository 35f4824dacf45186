// An X server of a test's own: at the depth the test asks for, and one that the test may kill
// and start again on the same display, as a desktop whose X server died and came back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tarvex::testing {

// The display that an X server started with "-displayfd N" says on that descriptor once it
// takes connections (waited for at most 20 s), as ":NUMBER"; empty when it said none. Closes `fd`.
inline std::string told_display(int fd) {
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (number.find('\n') == std::string::npos) return "";
    return ":" + number.substr(0, number.find('\n'));
}

class PrivateX {
public:
    // "WIDTHxHEIGHTxDEPTH", as Xvfb's -screen takes it. The server picks a free display.
    // On a display of its own choosing, far above those that servers picking the lowest free one
    // take: once it is killed, such a server could otherwise take its number before its restart.
    // `more`: further arguments, such as "-extension" "MIT-SHM" for a server without one.
    explicit PrivateX(std::string screen, std::vector<std::string> more = {}) : screen_(std::move(screen)), more_(std::move(more)) {
        for (int i = 0; i < 40; ++i) {
            const int n = 200 + static_cast<int>((static_cast<unsigned>(::getpid()) * 7u + static_cast<unsigned>(i)) % 700u);
            if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
            if (start(":" + std::to_string(n))) return;
        }
        start("");
    }
    ~PrivateX() { kill(); }
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    bool running() const { return pid_ > 0; }
    // ":N"; empty when it never started.
    const std::string& display() const { return display_; }

    // Hung, as a server stuck on its graphics: its connections stay open and nothing answers.
    void pause() const {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void resume() const {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    // Gone at once, as when it crashes: its clients learn it only from their connections.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // Started again on the display it had; false when it does not come up.
    bool restart() {
        kill();
        return start(display_);
    }

private:
    // Waits (at most 20 s) until the server says, on the descriptor it is given, that it takes
    // connections.
    bool start(const std::string& display) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"Xvfb"};
        if (!display.empty()) args.push_back(display);
        for (const char* a : {"-displayfd", "3", "-screen", "0", screen_.c_str(), "-nolisten", "tcp", "-noreset"})
            args.emplace_back(a);
        args.insert(args.end(), more_.begin(), more_.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            return false;
        }
        pid_ = pid;
        display_ = told_display(ready[0]);
        if (display_.empty()) {
            kill();
            return false;
        }
        return true;
    }

    std::string screen_;
    std::vector<std::string> more_;
    std::string display_;
    pid_t pid_ = 0;
};

// Where a window is and how it is made: its place on the screen, a border of its own colour, and
// a depth other than the screen's (32: a window with alpha, as compositing apps make), 0 for the
// screen's own.
struct WindowShape {
    std::int16_t x = 0, y = 0;
    std::uint16_t border = 0;
    std::uint8_t depth = 0;
};

// A window of this process (its _NET_WM_PID) on that display, all of one pixel value as the
// window's visual stores it, shown until the object goes or its server does.
class OwnWindow {
public:
    OwnWindow(const std::string& display, std::uint16_t width, std::uint16_t height, std::uint32_t pixel,
              WindowShape shape = {}) {
        int number = 0;
        c_ = xcb_connect(display.c_str(), &number);
        if (xcb_connection_has_error(c_)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < number; ++i) xcb_screen_next(&it);
        std::uint8_t depth = XCB_COPY_FROM_PARENT;
        xcb_visualid_t visual = it.data->root_visual;
        xcb_colormap_t colormap = XCB_NONE;
        if (shape.depth != 0) {
            // A visual of another depth needs a colormap and a border pixel of its own.
            visual = XCB_NONE;
            for (auto d = xcb_screen_allowed_depths_iterator(it.data); d.rem > 0 && !visual; xcb_depth_next(&d))
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0 && d.data->depth == shape.depth; xcb_visualtype_next(&v))
                    if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                        visual = v.data->visual_id;
                        break;
                    }
            if (!visual) return;
            depth = shape.depth;
            colormap = xcb_generate_id(c_);
            xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap, it.data->root, visual);
        }
        const xcb_window_t w = xcb_generate_id(c_);
        window_ = w;
        width_ = width;
        height_ = height;
        // A colour of its own (red at 24 and 32 bits): the border is never part of the picture.
        const std::uint32_t values[] = {pixel, 0xffff0000, colormap};
        xcb_create_window(c_, depth, w, it.data->root, shape.x, shape.y, width, height, shape.border,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | (colormap ? XCB_CW_COLORMAP : 0), values);
        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        const char* wm_pid = "_NET_WM_PID";
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(wm_pid)), wm_pid),
                                           nullptr);
        if (!atom) return;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        std::free(atom);
        xcb_map_window(c_, w);
        // A round trip: once it is answered, the window is shown.
        auto* focus = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        ok_ = focus != nullptr;
        std::free(focus);
    }
    ~OwnWindow() {
        if (c_) xcb_disconnect(c_);
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    bool ok() const { return ok_; }

    // Drawn over in stripes across, `rows` high, in the pixel values given in turn from the top.
    // A window that a capture redirects after it was drawn shows only its background, so a test
    // draws once the capture has started.
    void stripes(const std::vector<std::uint32_t>& pixels, std::uint16_t rows) {
        if (!ok_ || pixels.empty() || rows == 0) return;
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, window_, 0, nullptr);
        for (std::uint32_t y = 0, i = 0; y < height_; y += rows, ++i) {
            xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &pixels[i % pixels.size()]);
            const xcb_rectangle_t stripe{0, static_cast<std::int16_t>(y), width_, rows};
            xcb_poly_fill_rectangle(c_, window_, gc, 1, &stripe);
        }
        xcb_free_gc(c_, gc);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    std::uint16_t width_ = 0, height_ = 0;
    bool ok_ = false;
};

}  // namespace tarvex::testing
