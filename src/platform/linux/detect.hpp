// Finding the calls from what the sound server, /proc and the X server report. Everything here
// is pure: it reads its arguments only, so the listing's rules are tested on plain snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.hpp"

namespace tarvex::platform::linux {

// One recording stream of the sound server (a source-output).
struct Stream {
    std::optional<std::uint32_t> pid;  // the stream's process, else its client's
    std::string binary;                // the executable's base name as the stream reports it; may be empty
    bool monitor = false;              // it records a sink's monitor, not an input
    bool corked = false;               // paused
};

// One process as /proc shows it.
struct Process {
    std::uint32_t parent = 0;  // 0: unknown
    std::string name;          // the executable's base name; may be empty
};
using Processes = std::unordered_map<std::uint32_t, Process>;

// One window as the X server reports it, or as a Wayland compositor tells of a native one.
struct Window {
    std::uint32_t id = 0;  // the X window; 0 for a native Wayland window
    std::optional<std::string> title;
    std::int64_t layer = 0;  // 0: an ordinary (normal or dialog) window
    double width = 0;        // a native window's may be unknown: 0 × 0
    double height = 0;
    std::uint32_t owner_pid = 0;
    bool on_screen = false;
    bool native = false;  // a native Wayland window, which no X11 capture can read
    std::string app_id;   // a native window's application id (such as "firefox")
};

// A process recording from an input, traced to the app it belongs to.
struct Recorder {
    std::string name;  // the app's executable name, which call-app matching reads
    std::uint32_t pid = 0;
    friend bool operator==(const Recorder&, const Recorder&) = default;
};

// The apps that record from an input, each once, in the order of the streams; never `self`.
// Helper processes count as the topmost ancestor of the same name, WebKit's processes as their
// parent.
std::vector<Recorder> recorders(const std::vector<Stream>& streams, const Processes& processes, std::uint32_t self);

// The positions in `windows` of the process's windows that can be a call's window: ordinary,
// on screen, at least 100 × 100 (or a native window of unknown size), largest first (equal areas
// keep the list's order).
std::vector<std::size_t> windows_of(const std::vector<Window>& windows, std::uint32_t pid);

// The title that tells what a recorder's call is, from its candidate windows.
std::optional<std::string> title_for(const std::string& name, const std::vector<Window>& windows, std::uint32_t pid);

// The recorders that are calls, with their keys and titles, in the recorders' order.
std::vector<Call> calls_of(const std::vector<Recorder>& recorders, const std::vector<Window>& windows);

// Native windows whose compositor does not tell their process get it from their app id: the
// recorder whose executable is named as the app id, or as its last dot-separated part
// ("org.mozilla.firefox"), without regard to case. Windows still without a process are left out.
std::vector<Window> owned_by_app_id(std::vector<Window> native, const std::vector<Recorder>& recorders);

// Why the call's window cannot be captured when no X11 window of its app is on screen. In a
// Wayland session that is the rule for native Wayland windows, whose pictures Linux keeps from
// other apps: the text says so and how to run the app under XWayland.
std::string no_window_text(const Call& call, bool wayland_session);

}  // namespace tarvex::platform::linux
