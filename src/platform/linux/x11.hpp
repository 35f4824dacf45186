// Asking the X server for its windows, through XCB.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "linux/detect.hpp"

namespace tarvex::platform::linux::x11 {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
// What XCB hands over to be freed.
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// The end of a wait for one reply: the reply; or the server's refusal, with its error code; or
// nothing, the connection broken or the deadline passed (late).
struct Waited {
    Reply<void> reply;
    std::uint8_t refused = 0;
    bool late = false;
};
Waited wait_for_reply(xcb_connection_t* c, unsigned int sequence, std::chrono::steady_clock::time_point deadline);

// A connection to the X server kept between listings of windows while it works: made when
// first needed, and made anew only after it broke or a listing ran late (the replies still due
// then go with it). One listing at a time.
class Display {
public:
    Display() = default;
    ~Display() { reset(); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // The connection, made when there is none; it may be broken.
    xcb_connection_t* get(int& screen);
    void reset();

private:
    xcb_connection_t* c_ = nullptr;
    int screen_ = 0;
};

// The top-level windows of the default screen, topmost first: the window manager's stacking
// list, or without one (no window manager) the root window's children. Empty, with a DEBUG
// line, when the X server cannot be reached or does not answer by the deadline.
std::vector<Window> windows(Display& display, std::chrono::steady_clock::time_point deadline);
// The same through a connection of its own.
std::vector<Window> windows(std::chrono::steady_clock::time_point deadline);

// A text property as it is stored.
struct Text {
    enum class Kind { Utf8, Latin1, Other } kind = Kind::Other;
    std::string bytes;
};

// The window's title: _NET_WM_NAME when it is UTF-8, else WM_NAME (Latin-1 as STRING, or plain
// ASCII in any other form). Titles travel to the server as JSON, so nothing that is not valid
// UTF-8 is ever a title.
std::optional<std::string> title_of(const std::optional<Text>& net_wm_name, const std::optional<Text>& wm_name);

}  // namespace tarvex::platform::linux::x11
