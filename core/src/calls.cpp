/*
 * Maps a process name, and for some processes a window title, to a call app's key by searching one
 * constant table of rows. find trims the name, drops a ".exe" suffix in any case, lower-cases it
 * in a stack buffer and returns the first row whose names or web_views hold it, tagged Fixed,
 * Browser or WebView. app_for and names_call branch on that tag: fixed apps go by name (names_call
 * also wants a meeting title), browsers go by title through by_title, and web views need the row's
 * key in their title. label, app_label, listens_to and listen_keys read the same rows for texts
 * and --listen.
 */
#include "calls.hpp"

#include <array>
#include <string>

#include "text.hpp"

namespace tarvex::calls {

namespace {

// macOS bundle ids, Windows executables (without ".exe") and Linux executables and application
// ids share one list per app, since a name says which system it is from.
constexpr std::string_view zoom_names[] = {"zoom", "cpthost", "us.zoom.xos", "us.zoom.zoom"};
constexpr std::string_view zoom_meetings[] = {"zoom meeting", "zoom webinar"};
constexpr std::string_view teams_names[] = {"teams", "msteams", "ms-teams", "com.microsoft.teams",
                                            "com.microsoft.teams2", "teams-for-linux"};
constexpr std::string_view teams_web_views[] = {"msedgewebview2"};
constexpr std::string_view webex_names[] = {"webex",           "atmgr",          "webexhost",
                                            "ciscocollabhost", "cisco-systems.spark", "com.webex.meetingmanager"};
constexpr std::string_view slack_names[] = {"slack", "com.tinyspeck.slackmacgap", "com.slack.slack"};
constexpr std::string_view discord_names[] = {"discord", "com.hnc.discord", "com.discordapp.discord"};
constexpr std::string_view facetime_names[] = {"facetime", "com.apple.facetime"};
constexpr std::string_view browser_names[] = {
    "arc", "zen", "brave", "opera", "chrome", "msedge", "firefox", "vivaldi", "browser", "com.apple.safari",
    "com.google.chrome", "com.google.chrome.beta", "com.google.chrome.canary", "com.brave.browser",
    "org.mozilla.firefox", "com.vivaldi.vivaldi", "app.zen-browser.zen", "com.microsoft.edgemac",
    "com.operasoftware.opera", "company.thebrowser.browser", "firefox-esr", "chromium", "chromium-browser",
    "vivaldi-bin", "brave-browser", "microsoft-edge", "google-chrome", "org.chromium.chromium",
    "com.microsoft.edge",
};

constexpr std::string_view browser_key = "browser";

// Rows are searched in order and the first match wins. "meet" has no names, so find never returns
// it; only by_title gives its key. FaceTime's row is listened to but not offered, so listen_keys
// leaves it out.
constexpr App table[] = {
    {"zoom", "Zoom", zoom_names, {}, zoom_meetings, true},
    {"teams", "Microsoft Teams", teams_names, teams_web_views, {}, true},
    // Only a browser's title names Meet.
    {"meet", "Google Meet", {}, {}, {}, true},
    {"webex", "Webex", webex_names, {}, {}, true},
    {"slack", "Slack", slack_names, {}, {}, true},
    {"discord", "Discord", discord_names, {}, {}, true},
    {"facetime", "FaceTime", facetime_names, {}, {}, true, false},
    {browser_key, "Browser", browser_names, {}, {}, true},
};

// The length of the longest name in names or web_views, worked out at compile time; it sizes
// find's buffer, and a longer name cannot match any row.
constexpr std::size_t longest = [] {
    std::size_t n = 0;
    for (const App& app : table) {
        for (std::string_view name : app.names) n = name.size() > n ? name.size() : n;
        for (std::string_view name : app.web_views) n = name.size() > n ? name.size() : n;
    }
    return n;
}();

// The checks run in order, so a title holding both "zoom" and "google meet" gives "meet". A
// missing title is matched as empty and gives browser_key.
std::string_view by_title(std::optional<std::string_view> title) {
    const std::string t = text::ascii_lower(title.value_or(""));
    const std::string_view v = t;
    if (v.starts_with("meet - ") || v.starts_with("meet \xE2\x80\x93 ")) return "meet";
    if (v.find("google meet") != std::string_view::npos) return "meet";
    if (v.find("microsoft teams") != std::string_view::npos) return "teams";
    if (v.find("| teams") != std::string_view::npos) return "teams";
    if (v.find("zoom") != std::string_view::npos) return "zoom";
    if (v.find("webex") != std::string_view::npos) return "webex";
    return browser_key;
}

enum class Kind { Fixed, Browser, WebView };

struct Found {
    const App* app;
    Kind kind;
};

// The row that a process name belongs to, and how.
std::optional<Found> find(std::string_view name) {
    std::string_view trimmed = text::trim(name);
    // For example " Zoom.EXE " is trimmed to "Zoom.EXE", loses ".EXE", becomes "zoom" below and
    // matches the zoom row as Fixed.
    if (trimmed.size() >= 4 && text::ascii_iequals(trimmed.substr(trimmed.size() - 4), ".exe")) trimmed.remove_suffix(4);
    // A name longer than every known one is none; this also keeps the lower-case copy on the stack.
    if (trimmed.empty() || trimmed.size() > longest) return std::nullopt;
    std::array<char, longest> buffer{};
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        // Only ASCII letters are lowered; other bytes are kept and compared exactly against the
        // lower-case rows.
        buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lower(buffer.data(), trimmed.size());
    for (const App& app : table) {
        for (std::string_view n : app.names)
            if (n == lower) return Found{&app, app.key == browser_key ? Kind::Browser : Kind::Fixed};
        for (std::string_view n : app.web_views)
            if (n == lower) return Found{&app, Kind::WebView};
    }
    return std::nullopt;
}

bool web_view_shows(const App& app, std::string_view title) {
    // The title is lowered and the key is lower case, so "Chat | Microsoft Teams" contains "teams"
    // and counts as the teams app.
    return text::ascii_lower(title).find(app.key) != std::string::npos;
}

}  // namespace

std::span<const App> apps() { return table; }

std::optional<std::string_view> app_for(std::string_view name, std::optional<std::string_view> title) {
    const auto found = find(name);
    if (!found) return std::nullopt;
    switch (found->kind) {
        case Kind::Fixed:
            return found->app->key;
        case Kind::Browser:
            return by_title(title);
        case Kind::WebView:
            // A web view with no title belongs to no app.
            if (title && web_view_shows(*found->app, *title)) return found->app->key;
            return std::nullopt;
    }
    // Reached only if kind held a value outside the enum.
    return std::nullopt;
}

bool names_call(std::string_view name, std::string_view title) {
    const auto found = find(name);
    if (!found) return false;
    switch (found->kind) {
        case Kind::Fixed: {
            const std::string_view shown = text::trim(title);
            // Only the app's own meeting window counts, so an app with no meeting_titles never
            // names a call by this path.
            for (std::string_view meeting : found->app->meeting_titles)
                if (text::ascii_iequals(shown, meeting)) return true;
            return false;
        }
        case Kind::Browser:
            // A browser's window names a call when its title names a known call site rather than
            // falling back to browser_key.
            return by_title(title) != browser_key;
        case Kind::WebView:
            return web_view_shows(*found->app, title);
    }
    return false;
}

std::optional<std::string_view> label(std::string_view key) {
    for (const App& app : table)
        if (app.key == key) return app.label;
    return std::nullopt;
}

std::string_view app_label(std::string_view key) {
    // system_key has no row, so it is answered before the table is searched.
    if (key == system_key) return "Computer audio";
    return label(key).value_or("Call");
}

bool listens_to(std::string_view key) {
    if (key == system_key) return true;
    for (const App& app : table)
        if (app.listen && app.key == key) return true;
    return false;
}

std::string listen_keys() {
    std::string out;
    for (const App& app : table) {
        // With the rows above this gives "zoom, teams, meet, webex, slack, discord, browser":
        // facetime is skipped as not offered.
        if (!app.listen || !app.offered) continue;
        if (!out.empty()) out += ", ";
        out += app.key;
    }
    return out;
}

}  // namespace tarvex::calls
