// The call apps this version knows, and which of them, if any, a process that records from a
// microphone belongs to.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::calls {

// One call app. Everything said about call apps (which processes are one, what they are called,
// which of their windows is the meeting, what --listen takes) comes from these rows, so that a
// new app is one row.
struct App {
    std::string_view key;    // what the server, the settings and --listen call it
    std::string_view label;  // what the user is shown
    // Process names (bundle ids, executables without ".exe", Linux application ids), lower case.
    std::span<const std::string_view> names;
    // Embedded web views that host this app among others: theirs when their title holds the key.
    std::span<const std::string_view> web_views;
    // Titles of the app's own meeting window (compared without case or surrounding white space),
    // where it shows the meeting apart from a larger main window.
    std::span<const std::string_view> meeting_titles;
    bool listen = false;  // --listen accepts the key
    // The help and --listen's error name the key: not an app that has no Linux version, which
    // --listen still takes (settings and scripts written elsewhere keep working).
    bool offered = true;
};

// Every call app, in the order the help and its errors name them. "browser" stands for a browser
// that records while its title names no known call site; its names go by the title instead.
std::span<const App> apps();

// The call-app key for a process name (a bundle id or an executable name) and, for browsers and
// the embedded web view, the title of its window; nothing when the process is no call app.
// The key points at static storage.
std::optional<std::string_view> app_for(std::string_view name, std::optional<std::string_view> title);

// Whether a window of process `name` with this title is its call's own: a browser's page of a
// known call site, the web view's page of its app, a fixed app's meeting window.
bool names_call(std::string_view name, std::string_view title);

// The label of a call app's key, for texts about a call; nothing for "system" and for keys this
// version does not know, which such texts leave out rather than speak of a "Call call".
std::optional<std::string_view> label(std::string_view key);

// The display label of any key --listen or a call may carry ("zoom" → "Zoom", "system" →
// "Computer audio", else "Call").
std::string_view app_label(std::string_view key);

// What --listen takes: a key of an app that accepts it, or "system" for the whole computer.
inline constexpr std::string_view system_key = "system";
bool listens_to(std::string_view key);
// The keys --listen takes besides "system", as the help and its error list them ("zoom, teams, …").
std::string listen_keys();

}  // namespace tarvex::calls
