// The listing's rules on plain snapshots of streams, processes and windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "linux/detect.hpp"
#include "linux/kwin.hpp"
#include "linux/proc.hpp"
#include "linux/pulse.hpp"
#include "support.hpp"
#include "linux/wayland.hpp"
#include "linux/x11.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::platform::linux;

constexpr std::uint32_t self = 900;

Stream recording(std::uint32_t pid, std::string binary = "") { return Stream{pid, std::move(binary), false, false}; }

// A process tree: init (1) > systemd (2) > the apps below.
Processes tree() {
    return {
        {2, {1, "systemd"}},
        // Chrome: main 10, zygote 11, its audio service 12 and a renderer 13.
        {10, {2, "chrome"}},
        {11, {10, "chrome"}},
        {12, {11, "chrome"}},
        {13, {11, "chrome"}},
        // A zoom started from a shell that zoom started: another name in between ends the walk.
        {20, {2, "zoom"}},
        {21, {20, "bash"}},
        {22, {21, "zoom"}},
        // WebKit's processes of a browser, and of this app.
        {30, {2, "epiphany"}},
        {31, {30, "WebKitWebProcess"}},
        {self, {2, "tarvex-desktop"}},
        {901, {self, "WebKitWebProcess"}},
        {902, {self, "tarvex-desktop"}},
        // A WebKit process whose parent is gone from the snapshot.
        {40, {39, "WebKitGPUProcess"}},
        // A damaged snapshot with a loop.
        {50, {51, "slack"}},
        {51, {50, "slack"}},
        // A process known only by its name in /proc.
        {60, {2, "teams-for-linux"}},
    };
}

TEST(Recorders, TraceHelpersToTheirApp) {
    struct Case {
        const char* what;
        std::vector<Stream> streams;
        std::vector<Recorder> want;
    } cases[] = {
        {"a renderer maps to the topmost chrome", {recording(13, "chrome")}, {{"chrome", 10}}},
        {"the main process is itself", {recording(10, "chrome")}, {{"chrome", 10}}},
        {"two helpers of one app give one", {recording(12, "chrome"), recording(13, "chrome"), recording(10, "chrome")},
         {{"chrome", 10}}},
        {"another name between ends the walk", {recording(22, "zoom")}, {{"zoom", 22}}},
        {"WebKit's process counts as its parent", {recording(31, "WebKitWebProcess")}, {{"epiphany", 30}}},
        {"WebKit in any case", {recording(31, "webkitwebprocess")}, {{"epiphany", 30}}},
        {"WebKit without a known parent keeps its own", {recording(40, "WebKitGPUProcess")},
         {{"WebKitGPUProcess", 40}}},
        {"a loop in the snapshot ends", {recording(50, "slack")}, {{"slack", 50}, }},
        {"the name comes from /proc when the stream has none", {recording(60)}, {{"teams-for-linux", 60}}},
        {"an unknown process keeps its pid", {recording(77, "zoom")}, {{"zoom", 77}}},
        {"order of the streams", {recording(20, "zoom"), recording(13, "chrome")}, {{"zoom", 20}, {"chrome", 10}}},
    };
    for (const auto& c : cases) EXPECT_EQ(recorders(c.streams, tree(), self), c.want) << c.what;
}

TEST(Recorders, LeaveOutWhatIsNoRecordingFromAnInput) {
    struct Case {
        const char* what;
        Stream stream;
    } cases[] = {
        {"a sink's monitor", Stream{20, "zoom", true, false}},
        {"a paused stream", Stream{20, "zoom", false, true}},
        {"no process id", Stream{std::nullopt, "zoom", false, false}},
        {"process id 0", Stream{0, "zoom", false, false}},
        {"no name anywhere", Stream{77, "", false, false}},
        {"this app", recording(self, "tarvex-desktop")},
        {"this app's web view", recording(901, "WebKitWebProcess")},
        {"this app's helper of the same name", recording(902, "tarvex-desktop")},
    };
    for (const auto& c : cases) EXPECT_EQ(recorders({c.stream}, tree(), self), std::vector<Recorder>{}) << c.what;
}

TEST(Recorders, AProcessIsConsideredOnceEvenWhenItIsNoCall) {
    // The first stream claims pid 10 under another name; the chrome helper mapping to it later
    // is not looked at again.
    const std::vector<Stream> streams{recording(10, "pw-record"), recording(13, "chrome")};
    EXPECT_EQ(recorders(streams, tree(), self), (std::vector<Recorder>{{"pw-record", 10}}));
}

Window window(std::uint32_t pid, double width, double height, std::optional<std::string> title = "t",
              std::int64_t layer = 0, bool on_screen = true) {
    return Window{0, std::move(title), layer, width, height, pid, on_screen};
}

// The server's answers as PulseAudio and PipeWire's PulseAudio server give them.
TEST(StreamsOf, ReadTheServersAnswers) {
    using Props = pulse::Answers::Props;
    constexpr auto none = pulse::Answers::none;
    struct Case {
        const char* what;
        pulse::Answers answers;
        std::vector<Stream> want;
    } cases[] = {
        {"PulseAudio: a recording from an input names its process",
         {{}, {}, {{3, 1, false, Props{42, "zoom", ""}}}, {}},
         {Stream{42, "zoom", false, false}}},
        {"a recording of a sink's monitor is a monitor",
         {{7}, {}, {{7, 1, false, Props{42, "zoom", ""}}}, {}},
         {Stream{42, "zoom", true, false}}},
        {"a native PipeWire client names its process only on its client",
         {{}, {{5, Props{77, "teams-for-linux", ""}}}, {{3, 5, false, Props{}}}, {}},
         {Stream{77, "teams-for-linux", false, false}}},
        {"PipeWire: no source, linked to a playback stream by its index",
         {{}, {}, {{none, 1, false, Props{42, "obs", "118"}}}, {{118, "2051", "Firefox"}}},
         {Stream{42, "obs", true, false}}},
        {"... by its serial or its name",
         {{}, {}, {{none, 1, false, Props{42, "obs", "2051"}}, {none, 1, true, Props{43, "rec", "Firefox"}}},
          {{118, "2051", "Firefox"}}},
         {Stream{42, "obs", true, false}, Stream{43, "rec", true, true}}},
        {"no source and no playback stream by that name: it records, as before",
         {{}, {}, {{none, 1, false, Props{42, "zoom", "118"}}, {none, 1, false, Props{43, "zoom", ""}}}, {}},
         {Stream{42, "zoom", false, false}, Stream{43, "zoom", false, false}}},
        {"a stream's own process wins over its client's; no client keeps what it has",
         {{}, {{5, Props{77, "pw-client", ""}}}, {{3, 5, false, Props{42, "", ""}}, {3, 9, false, Props{}}}, {}},
         {Stream{42, "pw-client", false, false}, Stream{std::nullopt, "", false, false}}},
    };
    for (const auto& c : cases) {
        const auto got = pulse::streams_of(c.answers);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pid, c.want[i].pid) << c.what << " #" << i;
            EXPECT_EQ(got[i].binary, c.want[i].binary) << c.what << " #" << i;
            EXPECT_EQ(got[i].monitor, c.want[i].monitor) << c.what << " #" << i;
            EXPECT_EQ(got[i].corked, c.want[i].corked) << c.what << " #" << i;
        }
    }
    // A monitor recording is no call, wherever it was found.
    const auto recorded = pulse::streams_of({{}, {}, {{none, 1, false, Props{22, "zoom", "118"}}}, {{118, "", ""}}});
    EXPECT_TRUE(recorders(recorded, tree(), self).empty());
}

TEST(WindowsOf, KeepsOrdinaryVisibleWindowsLargestFirst) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Window> windows{
        window(7, 300, 300),         // 0
        window(8, 2000, 2000),       // 1: another process
        window(7, 99, 500),          // 2: too narrow
        window(7, 500, 99),          // 3: too low
        window(7, 800, 600, "t", 1), // 4: not an ordinary window
        window(7, 800, 600, "t", 0, false),  // 5: not on screen
        window(7, 100, 100),         // 6: the smallest that counts
        window(7, 400, 300),         // 7
        window(7, 300, 400),         // 8: as large as 7, later in the list
        window(7, nan, 500),         // 9: no size
        window(7, 1280, 720),        // 10
    };
    EXPECT_EQ(windows_of(windows, 7), (std::vector<std::size_t>{10, 7, 8, 0, 6}));
    EXPECT_EQ(windows_of(windows, 8), (std::vector<std::size_t>{1}));
    EXPECT_EQ(windows_of(windows, 9), (std::vector<std::size_t>{}));
}

// A compositor's native windows may come without a size (the foreign-toplevel protocol gives
// none): they count, after every window of a known size; a native window of a known small size
// does not.
TEST(WindowsOf, KeepsNativeWindowsOfUnknownSizeLast) {
    std::vector<Window> windows{window(7, 0, 0), window(7, 300, 300), window(7, 0, 0), window(7, 50, 50)};
    EXPECT_EQ(windows_of(windows, 7), (std::vector<std::size_t>{1}));
    for (Window& w : windows) w.native = true;
    EXPECT_EQ(windows_of(windows, 7), (std::vector<std::size_t>{1, 0, 2}));
}

namespace {

// A compositor's windows, one line each: process, title, app id, size, on screen, native.
std::vector<std::string> described(const std::vector<Window>& windows) {
    std::vector<std::string> out;
    for (const Window& w : windows)
        out.push_back(fmt::format("{} {} {} {}x{} {} {}", w.owner_pid, w.title.value_or("-"), w.app_id, w.width, w.height,
                                  w.on_screen, w.native));
    return out;
}

}  // namespace

// The foreign-toplevel protocol tells no process: the app id names the recorder.
TEST(OwnedByAppId, MatchesTheRecordersNameOrTheIdsLastPart) {
    const auto native = [](std::string app_id, std::uint32_t pid = 0) {
        Window w;
        w.native = true;
        w.on_screen = true;
        w.app_id = std::move(app_id);
        w.owner_pid = pid;
        return w;
    };
    const std::vector<Recorder> recorders{{"firefox", 10}, {"chromium", 20}, {"zoom", 30}};
    const auto owned = owned_by_app_id(
        {native("firefox"), native("Chromium"), native("org.mozilla.firefox"), native("zoom", 99), native("gedit"),
         native(""), native("org.")},
        recorders);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const Window& w : owned) got.emplace_back(w.app_id, w.owner_pid);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"firefox", 10}, {"Chromium", 20}, {"org.mozilla.firefox", 10}, {"zoom", 99}}));
}

// What a compositor sends is bounded: long titles are cut at a character's edge, titles that
// are not UTF-8 are left out, and each is counted for the listing's one warning.
TEST(WaylandTitles, AreCutOrLeftOutAndCounted) {
    wayland::Cuts cuts;
    EXPECT_EQ(wayland::bounded_title("Meet - abc-defg-hij - Mozilla Firefox", cuts), "Meet - abc-defg-hij - Mozilla Firefox");
    EXPECT_FALSE(cuts.any());
    // 64 KiB of "é" (two bytes each), so that the limit falls inside a character.
    std::string long_title = "a";
    for (int i = 0; i < 32 * 1024; ++i) long_title += "\xC3\xA9";
    const auto cut = wayland::bounded_title(long_title, cuts);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), wayland::max_title_bytes - 1);
    EXPECT_EQ(*cut, long_title.substr(0, wayland::max_title_bytes - 1));
    EXPECT_EQ(wayland::bounded_title("Weekly \xFF\xFE call", cuts), std::nullopt);
    EXPECT_EQ(wayland::bounded_title("", cuts), "");
    EXPECT_EQ(cuts.long_titles, 1u);
    EXPECT_EQ(cuts.invalid_titles, 1u);
    EXPECT_EQ(cuts.text(), "1 title(s) longer than 16 KiB cut, 1 title(s) that are not UTF-8 left out");
}

// Sway's tree: views of every shell but XWayland's (the X server lists those), wherever they
// are nested, with their process, title, app id, size and visibility.
TEST(SwayWindows, ReadsTheNativeViewsOfTheTree) {
    const std::string tree = R"({"type":"root","nodes":[{"type":"output","name":"HEADLESS-1","nodes":[
        {"type":"workspace","name":"1","nodes":[
          {"type":"con","name":"Meet - abc-defg-hij - Mozilla Firefox","pid":4242,"app_id":"firefox",
           "shell":"xdg_shell","visible":true,"rect":{"x":0,"y":0,"width":1280,"height":720},"nodes":[]},
          {"type":"con","name":"Zoom Meeting","pid":77,"app_id":null,"shell":"xwayland","visible":true,
           "rect":{"width":800,"height":600},"nodes":[]},
          {"type":"con","name":null,"nodes":[
            {"type":"con","name":"Weekly \u00e9","pid":5,"app_id":"chromium","shell":"xdg_shell","visible":false,
             "rect":{"width":400,"height":300}}]}],
         "floating_nodes":[{"type":"floating_con","name":"Chat","pid":6,"app_id":"slack","visible":true}]}]}]})";
    wayland::Cuts cuts;
    const auto windows = wayland::sway_windows(tree, cuts);
    ASSERT_TRUE(windows.ok()) << windows.error().text();
    EXPECT_EQ(described(*windows), (std::vector<std::string>{"4242 Meet - abc-defg-hij - Mozilla Firefox firefox 1280x720 true true",
                                             "5 Weekly \xC3\xA9 chromium 400x300 false true",
                                             "6 Chat slack 0x0 true true"}));
    EXPECT_FALSE(cuts.any());
    EXPECT_FALSE(wayland::sway_windows("{\"nodes\":[", cuts).ok());
    EXPECT_FALSE(wayland::sway_windows("[]", cuts).ok());
}

// KWin's report: each native window with its process, caption, class, size and whether it is
// minimised; items of the wrong form are passed over, and a report that is no list is an error.
TEST(KWinReport, ReadsEachWindow) {
    const std::string report = R"([
        {"caption":"Meet - abc-defg-hij - Mozilla Firefox","pid":4242,"resourceClass":"firefox","minimized":false,
         "width":1280,"height":720},
        {"caption":"Weekly \u00e9","pid":5,"resourceClass":"chromium","minimized":true,"width":400.5,"height":300},
        {"caption":7,"pid":-1,"width":"wide"},
        "not a window",
        {"caption":"Chat","pid":6}])";
    wayland::Cuts cuts;
    const auto windows = kwin::windows_of_report(report, cuts);
    ASSERT_TRUE(windows.ok()) << windows.error().text();
    EXPECT_EQ(described(*windows), (std::vector<std::string>{"4242 Meet - abc-defg-hij - Mozilla Firefox firefox 1280x720 true true",
                                             "5 Weekly \xC3\xA9 chromium 400.5x300 false true", "0 -  0x0 true true",
                                             "6 Chat  0x0 true true"}));
    EXPECT_FALSE(kwin::windows_of_report("{}", cuts).ok());
    EXPECT_FALSE(kwin::windows_of_report("[{", cuts).ok());
}

// The script names this process's callback as JSON strings, so that no name can break out of
// them, and reads both KWin 5's and Plasma 6's window lists.
TEST(KWinReport, TheScriptQuotesWhatItIsGiven) {
    const std::string text = kwin::script(":1.42", "/app/corvale/Desktop/KWinWindows", "ab\"); evil(\"");
    EXPECT_NE(text.find(R"(callDBus(":1.42", "/app/corvale/Desktop/KWinWindows", "app.corvale.Desktop.KWinWindows", "Windows", "ab\"); evil(\"", JSON.stringify(out));)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("workspace.windowList()"), std::string::npos);
    EXPECT_NE(text.find("workspace.clientList()"), std::string::npos);
}

// A tree of thousands of windows keeps the first ones up to the bound and counts the rest; a
// tree nested beyond any real one is read to its bound and no further.
TEST(SwayWindows, KeepsATreeOfThousandsWithinItsBounds) {
    std::string tree = R"({"nodes":[)";
    const std::size_t count = wayland::max_windows + 10;
    for (std::size_t i = 0; i < count; ++i)
        tree += fmt::format(R"({{"name":"w{}","pid":{},"app_id":"a","visible":true}}{})", i, i + 1, i + 1 < count ? "," : "");
    tree += "]}";
    wayland::Cuts cuts;
    const auto windows = wayland::sway_windows(tree, cuts);
    ASSERT_TRUE(windows.ok());
    EXPECT_EQ(windows->size(), wayland::max_windows);
    EXPECT_EQ(cuts.windows, 10u);
    EXPECT_EQ(cuts.text(), "10 window(s) beyond 4096 left out");

    std::string deep;
    for (int i = 0; i < 100; ++i) deep += R"({"pid":1,"app_id":"a","nodes":[)";
    deep += "{}";
    for (int i = 0; i < 100; ++i) deep += "]}";
    wayland::Cuts none;
    const auto nested = wayland::sway_windows(deep, none);
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->size(), 65u);
}

TEST(CallsOf, ChoosesTheTitleThatNamesTheCall) {
    const std::string meet = "Meet \xE2\x80\x93 abc-defg-hij";
    struct Case {
        const char* what;
        Recorder recorder;
        std::vector<Window> windows;
        std::vector<Call> want;
    } cases[] = {
        {"a browser's smaller meeting window beats a larger page",
         {"chrome", 10},
         {window(10, 1600, 1000, "Inbox - Mail"), window(10, 800, 600, meet)},
         {{"meet", "chrome", meet, 10}}},
        {"a browser without a call site takes its largest titled window",
         {"chrome", 10},
         {window(10, 800, 600, "News"), window(10, 1600, 1000, " \t"), window(10, 1200, 900, "Inbox")},
         {{"browser", "chrome", "Inbox", 10}}},
        {"titles of white space only give no title",
         {"zoom", 20},
         {window(20, 800, 600, "\xE2\x80\x83 "), window(20, 400, 300, ""), window(20, 300, 300, std::nullopt)},
         {{"zoom", "zoom", std::nullopt, 20}}},
        {"a call app's meeting window beats its larger main window",
         {"zoom", 20},
         {window(20, 400, 300, "Zoom Meeting"), window(20, 1000, 800, "Zoom Workplace")},
         {{"zoom", "zoom", "Zoom Meeting", 20}}},
        {"an app without a meeting window of its own takes its largest titled window",
         {"slack", 30},
         {window(30, 400, 300, "Huddle"), window(30, 1000, 800, "Slack | general"), window(30, 1200, 900, "")},
         {{"slack", "slack", "Slack | general", 30}}},
        {"the title is kept untrimmed", {"zoom", 20}, {window(20, 400, 300, "  Zoom  ")}, {{"zoom", "zoom", "  Zoom  ", 20}}},
        {"windows of other processes, tiny ones and other layers do not count",
         {"chrome", 10},
         {window(11, 800, 600, meet), window(10, 99, 600, meet), window(10, 800, 600, meet, 3),
          window(10, 800, 600, meet, 0, false)},
         {{"browser", "chrome", std::nullopt, 10}}},
        {"the title decides for the embedded web view", {"msedgewebview2", 5}, {window(5, 800, 600, "Microsoft Teams")},
         {{"teams", "msedgewebview2", "Microsoft Teams", 5}}},
        {"without a title the web view is no call", {"msedgewebview2", 5}, {}, {}},
        {"a recorder of another name is no call", {"pw-record", 6}, {window(6, 800, 600, "Zoom Meeting")}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(calls_of({c.recorder}, c.windows), c.want) << c.what;
}

TEST(CallsOf, KeepsTheRecordersOrder) {
    const std::vector<Recorder> found{{"pw-record", 1}, {"slack", 2}, {"chrome", 3}, {"zoom", 4}};
    const auto calls = calls_of(found, {window(3, 500, 500, "Weekly | Microsoft Teams")});
    EXPECT_EQ(calls, (std::vector<Call>{{"slack", "slack", std::nullopt, 2},
                                        {"teams", "chrome", "Weekly | Microsoft Teams", 3},
                                        {"zoom", "zoom", std::nullopt, 4}}));
}

TEST(Proc, ReadsTheParentFromStat) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"123 (chrome) S 45 123 123 0 -1", 45},
        {"123 (a) b) (c) R 7 1 1", 7},  // a name with parentheses and spaces
        {"123 (x)  S  9 1", 9},
        {"123 (x) S", std::nullopt},
        {"123 (x) S -1", std::nullopt},
        {"123 (x) S 4294967296", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [stat, parent] : cases) EXPECT_EQ(proc::parent_from_stat(stat), parent) << stat;
}

TEST(Proc, NamesTheExecutableByItsBaseName) {
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/google/chrome/chrome", "chrome"},
        {"/usr/bin/zoom (deleted)", "zoom"},
        {"zoom", "zoom"},
        {"/usr/bin/", ""},
        {"", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(proc::base_name(path), name) << path;
}

TEST(Proc, NamesTheExecutableFromItsCommandLine) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/zoom\0--fullscreen\0"s, "zoom"},
        {"zoom\0"s, "zoom"},
        // A program that rewrote its title into its first argument, with spaces (as browsers'
        // sandboxed helpers, whose executable link cannot be read, do).
        {"/opt/google/chrome/chrome --type=utility --user-data-dir=/home/u/.config/google-chrome\0\0\0"s, "chrome"},
        {"/usr/lib/chromium/chromium --type=zygote\0"s, "chromium"},
        // A path with a space, given with its arguments apart, is taken whole.
        {"/opt/My Tools/slack\0--enable-crashpad\0"s, "slack"},
        {""s, ""},
        {"\0\0"s, ""},
    };
    for (const auto& [cmdline, name] : cases) EXPECT_EQ(proc::name_from_cmdline(cmdline), name) << cmdline;
}

TEST(Proc, ReadsThisProcessAndItsAncestors) {
    const auto me = static_cast<std::uint32_t>(getpid());
    const auto p = proc::read(me);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->parent, static_cast<std::uint32_t>(getppid()));
    EXPECT_EQ(p->name, "app_tests");
    const Processes all = proc::with_ancestors({me});
    EXPECT_TRUE(all.contains(me));
    if (getppid() > 1) {
        EXPECT_TRUE(all.contains(static_cast<std::uint32_t>(getppid())));
    }
    EXPECT_FALSE(proc::read(0).has_value());
}

TEST(X11Title, PrefersValidUtf8AndFallsBackToTheOldName) {
    using Kind = x11::Text::Kind;
    const auto t = [](Kind kind, std::string bytes) { return std::optional<x11::Text>(x11::Text{kind, std::move(bytes)}); };
    const std::optional<x11::Text> none;
    struct Case {
        const char* what;
        std::optional<x11::Text> net, old;
        std::optional<std::string> want;
    } cases[] = {
        {"the UTF-8 name wins", t(Kind::Utf8, "Meet \xE2\x80\x93 x"), t(Kind::Latin1, "old"), "Meet \xE2\x80\x93 x"},
        {"an empty UTF-8 name is an empty title", t(Kind::Utf8, ""), t(Kind::Latin1, "old"), ""},
        {"invalid UTF-8 falls back", t(Kind::Utf8, "bad \xFF"), t(Kind::Latin1, "old"), "old"},
        {"a UTF-8 name of another type falls back", t(Kind::Other, "net"), t(Kind::Latin1, "old"), "old"},
        {"Latin-1 becomes UTF-8", none, t(Kind::Latin1, "caf\xE9"), "caf\xC3\xA9"},
        {"an old name in UTF-8", none, t(Kind::Utf8, "\xE2\x80\x93"), "\xE2\x80\x93"},
        {"an old name in invalid UTF-8", none, t(Kind::Utf8, "\xC3"), std::nullopt},
        {"compound text in ASCII", none, t(Kind::Other, "Zoom"), "Zoom"},
        {"compound text beyond ASCII", none, t(Kind::Other, "\x1b%G\xE2\x80\x93"), std::nullopt},
        {"no name at all", none, none, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(x11::title_of(c.net, c.old), c.want) << c.what;
}

// What a stream or client says its process is, as both the detection and the call's capture read it.
TEST(PulseProcessId, TakesOnlyANumberThatCanBeAProcess) {
    struct Case {
        const char* what;
        const char* id;  // nullptr: the property is not there
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"a process", "4242", 4242},
        {"the largest id the server can hand over", "4294967295", 4294967295u},
        {"one past it", "4294967296", std::nullopt},
        {"past what 64 bits hold", "99999999999999999999", std::nullopt},
        {"no process is 0", "0", std::nullopt},
        {"a sign", "-1", std::nullopt},
        {"not a number", "12ab", std::nullopt},
        {"empty", "", std::nullopt},
        {"not there", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        pa_proplist* list = pa_proplist_new();
        pa_proplist_sets(list, PA_PROP_APPLICATION_NAME, "app");
        if (c.id) pa_proplist_sets(list, PA_PROP_APPLICATION_PROCESS_ID, c.id);
        EXPECT_EQ(pulse::process_id(list), c.want) << c.what;
        pa_proplist_free(list);
    }
    EXPECT_EQ(pulse::process_id(nullptr), std::nullopt) << "no properties at all";
}

class PulseListing : public tarvex::testing::Logged {};

TEST_F(PulseListing, AnEntryWhoseCallbackThrowsIsDroppedAndFailsTheListing) {
    pulse::Listing listing;
    listing.pending = 1;
    const pa_source_output_info entry{};
    std::vector<int> seen;
    pulse::listed(nullptr, &entry, 0, listing, [&](const pa_source_output_info&) { seen.push_back(1); });
    pulse::listed(nullptr, &entry, 0, listing, [&](const pa_source_output_info&) -> void {
        seen.push_back(2);
        throw std::bad_alloc();
    });
    pulse::listed(nullptr, &entry, 0, listing, [&](const pa_source_output_info&) { seen.push_back(3); });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(listing.pending, 1);
    EXPECT_EQ(listing.error, PA_ERR_INTERNAL);
    // The end of the request still counts.
    pulse::listed<pa_source_output_info>(nullptr, nullptr, 1, listing, [&](const pa_source_output_info&) { seen.push_back(4); });
    EXPECT_EQ(listing.pending, 0);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_NE(logged().find("ERROR tarvex_desktop::platform::linux: a panic in the listing of the processes using audio was "
                            "caught; that call was dropped"),
              std::string::npos);
}

}  // namespace
