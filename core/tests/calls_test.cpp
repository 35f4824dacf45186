#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "calls.hpp"

namespace {

using tarvex::calls::app_for;

struct Case {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> key;
};

void check(const Case& c) {
    const auto got = app_for(c.name, c.title ? std::optional<std::string_view>(*c.title) : std::nullopt);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.key)
        << "name '" << c.name << "' title " << testing::PrintToString(c.title);
}

const std::optional<std::string> none;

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

TEST(AppFor, KeysAreStaticText) {
    std::string title = "Zoom Meeting";
    const auto key = app_for("chrome", std::optional<std::string_view>(title));
    title.assign(title.size(), 'x');
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "zoom");
}

}  // namespace
