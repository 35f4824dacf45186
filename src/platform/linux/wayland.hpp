// The Wayland side of a desktop session: whether there is one, and the native windows that its
// compositor tells of, where it tells of them. Sway's IPC and KWin's scripting interface give
// each window's process; the foreign-toplevel protocol of other wlroots compositors gives titles
// and app ids only. GNOME tells of none, and nothing is guessed there.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/detect.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::wayland {

// Whether the desktop runs a Wayland session (WAYLAND_DISPLAY is set, or the login says so). Its
// apps may then show native Wayland windows, which the X server does not know of.
bool session();

// What a compositor tells is kept within bounds: far beyond a real session, well within memory.
inline constexpr std::size_t max_windows = 4096;
inline constexpr std::size_t max_title_bytes = 16 * 1024;
// The largest answer read from sway's IPC.
inline constexpr std::size_t max_tree_bytes = 32 * 1024 * 1024;

// What was left out of, or cut from, one listing, for one warning.
struct Cuts {
    std::size_t windows = 0;  // beyond max_windows
    std::size_t long_titles = 0;
    std::size_t invalid_titles = 0;
    bool any() const { return windows + long_titles + invalid_titles > 0; }
    std::string text() const;
};

// A title as a compositor sent it: cut to max_title_bytes at a character's edge, and none at all
// when it is not UTF-8 (titles travel to the server as JSON).
std::optional<std::string> bounded_title(std::string_view raw, Cuts& cuts);

// The native windows in sway's tree (the answer to its IPC's GET_TREE): views of any shell but
// XWayland, whose windows the X server lists.
Result<std::vector<Window>> sway_windows(std::string_view tree, Cuts& cuts);

// The compositor's native windows by the deadline, from the first source that answers: sway's
// IPC where SWAYSOCK names it, KWin's scripting interface where KWin is on the session bus, else
// the foreign-toplevel protocol. None where none answers,
// outside a Wayland session, and on GNOME. A compositor that fails or goes away is told once as
// a warning, and again once after it answered again. One listing at a time.
class Compositor {
public:
    std::vector<Window> windows(std::chrono::steady_clock::time_point deadline);

private:
    bool failing_ = false;
    std::string cuts_told_;
};

}  // namespace tarvex::platform::linux::wayland
