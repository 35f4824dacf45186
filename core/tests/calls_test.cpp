/*
 * Tests for the call-app matcher. app_for turns a process name and an optional window title into a
 * key that outlives the title. names_call says whether a window is the call itself. label and
 * app_label give the texts shown for a key. apps() is the table whose rows tie each key to its
 * names, web views, meeting titles and listen flag. The last test walks that table through
 * app_for, so every key the matcher can give must have a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calls.hpp"

namespace {

using tarvex::calls::app_for;

// One row: the process name, the window title if there is one, and the expected key, where nullopt
// means the window belongs to no call app.
struct Case {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> key;
};

// The title becomes a string_view into the row, and the returned key is copied into a std::string,
// so EXPECT_EQ compares text rather than view pointers. A failure prints both inputs.
void check(const Case& c) {
    const auto got = app_for(c.name, c.title ? std::optional<std::string_view>(*c.title) : std::nullopt);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.key)
        << "name '" << c.name << "' title " << testing::PrintToString(c.title);
}

// A shorthand for rows that have no window title.
const std::optional<std::string> none;

// Names are trimmed, ASCII letters fold, and one ".exe" suffix is removed, so "Zoom.EXE" gives
// zoom while "zoom.us" gives no key. For an app that is not a browser, the title is ignored.
TEST(AppFor, NamesWithAFixedKey) {
    const Case cases[] = {
        {" US.Zoom.XOS ", none, "zoom"},
        {"Zoom.EXE", none, "zoom"},
        {"zoom.us", none, std::nullopt},
        {"zoom", "Google Meet", "zoom"},  // the title counts only for browsers
        {"CptHost", none, "zoom"},
        {"us.zoom.zoom", none, "zoom"},
        {"MSTeams.exe", none, "teams"},
        {"ms-teams", none, "teams"},
        {"com.microsoft.teams2", none, "teams"},
        {"teams-for-linux", none, "teams"},
        {"atmgr", none, "webex"},
        {"cisco-systems.spark", none, "webex"},
        {"com.webex.meetingmanager", none, "webex"},
        {"com.tinyspeck.slackmacgap", none, "slack"},
        {"com.slack.Slack", none, "slack"},
        {"discord", none, "discord"},
        {"com.hnc.Discord", none, "discord"},
        {"com.discordapp.Discord", none, "discord"},
        {"com.apple.FaceTime", none, "facetime"},
        {"\xE2\x80\x83" "slack\xC2\xA0", none, "slack"},  // Unicode white space around the name
    };
    for (const auto& c : cases) check(c);
}

// Blank names, a bare suffix and partial names give no key, and so do 200 letters and a non-ASCII
// letter. "zoom.exe.exe" shows that only one suffix comes off. The last row checks the longest
// known name with its suffix, which must still match.
TEST(AppFor, NamesThatAreNoCall) {
    const Case cases[] = {
        {"", none, std::nullopt},
        {" \t\n", none, std::nullopt},
        {".exe", none, std::nullopt},
        {".EXE", "Zoom Meeting", std::nullopt},
        {"zoomx", none, std::nullopt},
        {"xzoom", none, std::nullopt},
        {"com.google", none, std::nullopt},
        {"com.google.chrome.helper", "Meet - abc", std::nullopt},
        {"pulseaudio", none, std::nullopt},
        {"zoom.exe.exe", none, std::nullopt},
        {"Z\xC3\x96OM", none, std::nullopt},  // only ASCII letters fold
        {std::string(200, 'a'), none, std::nullopt},
        {"company.thebrowser.browser.exe", none, "browser"},  // the longest name, with its suffix
    };
    for (const auto& c : cases) check(c);
}

// A browser's key comes from its title, and "browser" is the answer when the title names no call
// site. Per these rows, "Meet - " or "Meet – " counts only at the start, in any case. A title
// naming both Zoom and Teams gives teams, and "Google Meet" beats a later "zoom".
TEST(AppFor, BrowsersGoByTheTitle) {
    const Case cases[] = {
        {"com.google.chrome", "Meet \xE2\x80\x93 abc-defg-hij", "meet"},
        {"com.google.chrome", "Meet - abc-defg-hij", "meet"},
        {"com.google.chrome", none, "browser"},
        {"com.google.chrome", "", "browser"},
        {"com.microsoft.edgemac", "Weekly sync | Microsoft Teams", "teams"},
        {"com.apple.safari", "Zoom Meeting", "zoom"},
        {"com.apple.safari", "Webex | Weekly sync", "webex"},
        {"com.apple.safari", "Inbox", "browser"},
        {"chrome", "Zoom | Microsoft Teams", "teams"},
        {"chrome", "Chat | Teams", "teams"},
        {"chrome", "Google Meet \xE2\x80\x93 zoom sync", "meet"},
        {"chrome", "meet", "browser"},
        {"chrome", "Meet -abc", "browser"},
        {"chrome", "Team meet - abc", "browser"},  // "meet - " counts only at the start
        {"chrome", "MEET - ABC", "meet"},
        {"chrome.exe", "Inbox", "browser"},
        {"firefox-esr", "Meet \xE2\x80\x93 abc", "meet"},
        {"chromium", "Zoom", "zoom"},
        {"Google-Chrome", "Inbox", "browser"},
        {"org.chromium.Chromium", none, "browser"},
        {"com.microsoft.Edge", none, "browser"},
        {"vivaldi-bin", none, "browser"},
        {"brave-browser", none, "browser"},
        {"microsoft-edge", none, "browser"},
        {"chromium-browser", none, "browser"},
        {"app.zen-browser.zen", none, "browser"},
        {"company.thebrowser.Browser", none, "browser"},
    };
    for (const auto& c : cases) check(c);
}

// The web view gives teams only when its title names Teams, in any case. Otherwise it gives no key
// at all, not "browser".
TEST(AppFor, TheEmbeddedWebViewIsTeamsOnlyByItsTitle) {
    const Case cases[] = {
        {"msedgewebview2", "Microsoft Teams", "teams"},
        {"msedgewebview2.exe", "chat - TEAMS", "teams"},
        {"msedgewebview2", "Outlook", std::nullopt},
        {"msedgewebview2", none, std::nullopt},
        {"msedgewebview2", "", std::nullopt},
    };
    for (const auto& c : cases) check(c);
}

// The title buffer is overwritten before the key is read, which would expose a key that points
// into the caller's title.
TEST(AppFor, KeysAreStaticText) {
    std::string title = "Zoom Meeting";
    const auto key = app_for("chrome", std::optional<std::string_view>(title));
    title.assign(title.size(), 'x');
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "zoom");
}

// Only the meeting window counts, after trimming and case folding. A longer title such as "Zoom
// Meeting chat" does not match, and neither does another app's meeting title.
TEST(NamesCall, TheWindowThatShowsTheCall) {
    const struct {
        std::string name, title;
        bool names;
    } cases[] = {
        // A fixed app: only its meeting window, not its main one nor another app's meeting.
        {"zoom", "Zoom Meeting", true},
        {"us.zoom.zoom", "  zoom meeting\t", true},
        {"zoom", "Zoom Webinar", true},
        {"zoom", "Zoom", false},
        {"zoom", "Zoom Workplace", false},
        {"zoom", "Zoom Meeting chat", false},
        {"zoom", "", false},
        {"teams-for-linux", "Zoom Meeting", false},
        {"slack", "Huddle", false},  // an app whose meeting window has no title of its own
        // A browser: any page of a known call site; its own meeting window title too.
        {"chrome", "Meet - abc-defg-hij", true},
        {"firefox-esr", "Zoom Meeting", true},
        {"chrome", "Inbox", false},
        // The web view: its app's page.
        {"msedgewebview2", "Microsoft Teams", true},
        {"msedgewebview2", "Outlook", false},
        // No call app at all.
        {"gedit", "Zoom Meeting", false},
        {"", "Zoom Meeting", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvex::calls::names_call(c.name, c.title), c.names) << c.name << " / " << c.title;
}

// label answers only for exact table keys, so case or a trailing space gives nullopt. app_label
// falls back to "Computer audio" for "system" and to "Call" for anything else.
TEST(CallApps, LabelsForEveryKeyAndNoneElse) {
    const struct {
        std::string_view key;
        std::optional<std::string_view> label;
        std::string_view shown;
    } cases[] = {
        {"zoom", "Zoom", "Zoom"},
        {"meet", "Google Meet", "Google Meet"},
        {"teams", "Microsoft Teams", "Microsoft Teams"},
        {"webex", "Webex", "Webex"},
        {"slack", "Slack", "Slack"},
        {"discord", "Discord", "Discord"},
        {"facetime", "FaceTime", "FaceTime"},
        {"browser", "Browser", "Browser"},
        // The whole computer is no call app: texts about a call leave it out.
        {"system", std::nullopt, "Computer audio"},
        {"skype", std::nullopt, "Call"},
        {"Zoom", std::nullopt, "Call"},
        {"zoom ", std::nullopt, "Call"},
        {"", std::nullopt, "Call"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvex::calls::label(c.key), c.label) << c.key;
        EXPECT_EQ(tarvex::calls::app_label(c.key), c.shown) << c.key;
    }
}

// Whatever the matcher answers is a row: it has a label, and --listen takes it exactly when the
// row says so.
TEST(CallApps, EveryKeyTheMatcherGivesHasARow) {
    // The seed titles plus every app's own meeting titles reach each title-driven branch of
    // app_for.
    std::vector<std::optional<std::string_view>> titles{std::nullopt, "", "Inbox", "Meet - a", "Google Meet",
                                                        "Microsoft Teams", "x | Teams", "Zoom", "Webex"};
    for (const auto& app : tarvex::calls::apps())
        for (std::string_view meeting : app.meeting_titles) titles.push_back(meeting);
    std::set<std::string_view> answered;
    for (const auto& app : tarvex::calls::apps()) {
        // Web view names are tried alongside the app names, because some keys, such as teams
        // through the web view, depend on them.
        std::vector<std::string_view> names(app.names.begin(), app.names.end());
        names.insert(names.end(), app.web_views.begin(), app.web_views.end());
        for (std::string_view name : names)
            for (const auto& title : titles)
                if (const auto key = app_for(name, title)) answered.insert(*key);
    }
    // Meet is known only from a browser's title, so it must have been reached that way.
    EXPECT_EQ(answered, (std::set<std::string_view>{"zoom", "meet", "teams", "webex", "slack", "discord", "facetime",
                                                    "browser"}));
    // Each key the matcher answered needs a table row with a non-empty label, and listens_to must
    // agree with that row's listen flag.
    for (std::string_view key : answered) {
        const auto row = std::find_if(tarvex::calls::apps().begin(), tarvex::calls::apps().end(),
                                      [&](const auto& app) { return app.key == key; });
        ASSERT_NE(row, tarvex::calls::apps().end()) << key;
        EXPECT_FALSE(row->label.empty()) << key;
        EXPECT_EQ(tarvex::calls::listens_to(key), row->listen) << key;
    }
    // The whole computer is taken as well, and nothing beside the rows.
    EXPECT_TRUE(tarvex::calls::listens_to("system"));
    EXPECT_FALSE(tarvex::calls::listens_to("skype"));
    EXPECT_FALSE(tarvex::calls::listens_to("Zoom"));
    // The listen keys come out in this fixed order and leave out facetime and system.
    EXPECT_EQ(tarvex::calls::listen_keys(), "zoom, teams, meet, webex, slack, discord, browser");
}

}  // namespace
