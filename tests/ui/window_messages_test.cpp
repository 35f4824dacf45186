// Page messages gated by the origin of the page that sent them, where the main view's
// navigations go, opening outside, clipping.
#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opener.hpp"
#include "support.hpp"
#include "window_parts.hpp"

namespace tarvex::ui::window_parts {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view app_page = "https://app.example.com/meetings/7";
constexpr std::string_view local_page = "corvale://localhost/join";
// A page that is neither the app nor a local page, standing for any other site.
constexpr std::string_view other_page = "https://evil.example.net/";

// One view's handler with everything it reaches recorded.
struct Recorder {
    std::vector<Event> events;
    int splash_done = 0;
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> opened;
    // When false, the event callback answers false, as a closed queue would.
    bool queue_open = true;
    // Its app address starts empty, so until a test sets it no web page counts as the app.
    SharedStatus shared = std::make_shared<Shared>();

    // Only a main view gets a splash callback; the rail is made with an empty one.
    Messages make(bool main) {
        std::function<bool()> splash;
        if (main) splash = [this] { ++splash_done; return true; };
        return Messages(
            shared, splash, [this](Event e) { if (!queue_open) return false; events.push_back(std::move(e)); return true; },
            [this](std::string t, std::string b) { notices.emplace_back(std::move(t), std::move(b)); },
            [this](std::string a) { opened.push_back(std::move(a)); });
    }
};

Event command_event(Command c) { return Event{Event::Command{std::move(c)}}; }

TEST(WindowMessages, GatedByOrigin) {
    struct Case {
        std::string_view page;
        std::string body;
        std::optional<Event> event;  // what reaches the app loop, if anything
        int splash_done = 0;
    };
    // By these cases, a ticket passes only from the app, and pair from the app or a local page.
    // Join and account pass only from a local page, with the name kept exactly as sent, and
    // splash_done only from the local splash page. A body with trailing text, an unknown type or a
    // string id is dropped just like one that is not JSON.
    const Case cases[] = {
        {app_page, R"({"t":"ticket","id":7})", Event{Event::Ticket{7}}},
        {local_page, R"({"t":"ticket","id":7})", std::nullopt},
        {other_page, R"({"t":"ticket","id":7})", std::nullopt},
        {app_page, R"({"t":"pair"})", command_event(Command{Command::Pair{}})},
        {local_page, R"({"t":"pair"})", command_event(Command{Command::Pair{}})},
        {other_page, R"({"t":"pair"})", std::nullopt},
        {"", R"({"t":"pair"})", std::nullopt},
        {app_page, R"({"t":"pair_page"})", command_event(Command{Command::PairPage{}})},
        {local_page, R"({"t":"cancel_pairing"})", command_event(Command{Command::Cancel{}})},
        {other_page, R"({"t":"cancel_pairing"})", std::nullopt},
        {local_page, R"({"t":"join","name":"acme"})", command_event(Command{Command::Join{"acme"}})},
        {app_page, R"({"t":"join","name":"acme"})", std::nullopt},
        {local_page, R"({"t":"account","name":" Beta "})", command_event(Command{Command::Account{" Beta "}})},
        {app_page, R"({"t":"account","name":"beta"})", std::nullopt},
        {local_page, R"({"t":"add_account"})", command_event(Command{Command::AddAccount{}})},
        {other_page, R"({"t":"add_account"})", std::nullopt},
        {"corvale://localhost/splash?play", R"({"t":"splash_done"})", std::nullopt, 1},
        {app_page, R"({"t":"splash_done"})", std::nullopt, 0},
        {local_page, "not json", std::nullopt},
        {local_page, R"({"t":"pair"} x)", std::nullopt},
        {local_page, R"({"t":"launch"})", std::nullopt},
        {app_page, R"({"t":"ticket","id":"7"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + c.body);
        Recorder r;
        r.shared->status.app = "https://app.example.com/";
        Messages m = r.make(true);
        m.received(c.page, c.body, Messages::Clock::now());
        if (c.event) {
            ASSERT_EQ(r.events.size(), 1u);
            EXPECT_EQ(r.events[0], *c.event);
        } else {
            EXPECT_TRUE(r.events.empty());
        }
        EXPECT_EQ(r.splash_done, c.splash_done);
    }
}

// The Recorder's app address is left empty here, so the app's page is refused even for pair while
// a local page still passes.
TEST(WindowMessages, WithoutAnAppAddressTheWebAppIsAStranger) {
    Recorder r;
    Messages m = r.make(true);
    m.received(app_page, R"({"t":"pair"})", Messages::Clock::now());
    m.received(app_page, R"({"t":"ticket","id":1})", Messages::Clock::now());
    EXPECT_TRUE(r.events.empty());
    m.received(local_page, R"({"t":"pair"})", Messages::Clock::now());
    EXPECT_EQ(r.events.size(), 1u);
}

TEST(WindowMessages, TheRailNeverEndsTheSplash) {
    Recorder r;
    Messages rail = r.make(false);
    // With no splash callback, the rail's splash_done has nowhere to go, yet its add_account still
    // reaches the queue.
    rail.received("corvale://localhost/rail", R"({"t":"splash_done"})", Messages::Clock::now());
    rail.received("corvale://localhost/rail", R"({"t":"add_account"})", Messages::Clock::now());
    EXPECT_EQ(r.splash_done, 0);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], command_event(Command{Command::AddAccount{}}));
}

TEST(WindowMessages, AClosedQueueDropsTheRequest) {
    Recorder r;
    r.queue_open = false;
    Messages m = r.make(true);
    m.received(local_page, R"({"t":"pair"})", Messages::Clock::now());
    EXPECT_TRUE(r.events.empty());
}

// Traced: t0 posts, and 1.5 s is under two seconds so it is dropped. The rail's notice posts on
// its own clock. At 2 s the main view posts exactly at the limit and moves its time, so 3 s is
// dropped. The refused page at 10 s leaves the time at 2 s, so 4 s posts: four notices in all.
TEST(WindowMessages, NotificationsAtMostOneInTwoSecondsPerView) {
    Recorder r;
    r.shared->status.app = "https://app.example.com/";
    Messages main = r.make(true);
    Messages rail = r.make(false);
    const auto t0 = Messages::Clock::now();
    const std::string note = R"({"t":"notify","title":"T","body":"B"})";
    main.received(app_page, note, t0);
    main.received(app_page, note, t0 + 1500ms);  // dropped, and the time stays at t0
    rail.received(local_page, note, t0 + 1500ms);  // the rail keeps its own time
    main.received(app_page, note, t0 + 2s);
    main.received(app_page, note, t0 + 3s);
    main.received(other_page, note, t0 + 10s);  // refused: no time is taken
    main.received(app_page, note, t0 + 4s);
    EXPECT_EQ(r.notices.size(), 4u);
    EXPECT_EQ(r.notices[0], std::make_pair(std::string("T"), std::string("B")));
}

// With no app address, the local page alone is accepted. A title of 300 characters keeps 240 and
// gains an ellipsis, while a body of exactly 240 is untouched.
TEST(WindowMessages, NotificationTextsAreClipped) {
    Recorder r;
    Messages m = r.make(true);
    const std::string long_title(300, 'x');
    const std::string exact_body(240, 'y');
    m.received(local_page, R"({"t":"notify","title":")" + long_title + R"(","body":")" + exact_body + R"("})",
               Messages::Clock::now());
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].first, std::string(240, 'x') + "…");
    EXPECT_EQ(r.notices[0].second, exact_body);
}

// The scheme is matched regardless of case and the address passes on as sent, so MAILTO stays
// upper case. The JSON-escaped tab and newline around one address are trimmed, yet a file address
// behind blanks is still refused.
TEST(WindowMessages, OpensOnlyWebAndMailAddressesWithoutTheirBlanks) {
    Recorder r;
    Messages m = r.make(true);
    for (const char* url : {"https://docs.example.com/x", "MAILTO:team@example.com", "javascript:alert(1)",
                            "file:///etc/passwd", "corvale://localhost/", "data:text/html,x",
                            " \\thttps://docs.example.com/y \\n", "  file:///etc/passwd"})
        m.received(local_page, std::string(R"({"t":"open","url":")") + url + R"("})", Messages::Clock::now());
    EXPECT_EQ(r.opened, (std::vector<std::string>{"https://docs.example.com/x", "MAILTO:team@example.com",
                                                  "https://docs.example.com/y"}));
    EXPECT_TRUE(r.events.empty());
}

TEST(WindowMessages, AFloodOfOpensFromAPageStartsOneThreadAndFewLaunches) {
    // The app's own opener, as a window without an opener of its own uses; the desktop's
    // launcher is stood in for (each test runs in a process of its own).
    static std::atomic<int> launched{0};
    app::Opener::shared().launch_with([](const std::string&) -> Result<void> {
        ++launched;
        return {};
    });
    Messages m(std::make_shared<Shared>(), {}, [](Event) { return true; }, {}, {});
    const std::size_t before = testing::thread_count();
    const auto start = Messages::Clock::now();
    for (int i = 0; i < 1500; ++i)
        m.received(local_page, R"({"t":"open","url":"https://flood.example/)" + std::to_string(i % 2) + R"("})",
                   Messages::Clock::now());
    // All queued opens share at most one new worker thread, however many arrive.
    EXPECT_LE(testing::thread_count(), before + 1);
    std::this_thread::sleep_for(1500ms);
    const double seconds = std::chrono::duration<double>(Messages::Clock::now() - start).count();
    EXPECT_GE(launched.load(), 1);
    // Launches are bounded by one plus each whole second elapsed, so after about 1.6 s at most two
    // are allowed.
    EXPECT_LE(launched.load(), 1 + static_cast<int>(seconds));
}

// Stay covers about:, data: and blob: in any case, local pages, and the app origin even with its
// default port written out. Other web sites route Later, even with a leading blank or an
// upper-case scheme, and other schemes go Outside.
TEST(WindowMessages, NavigationsOfTheMainView) {
    const std::string_view app = "https://app.example.com/";
    struct Case {
        std::string_view address;
        std::string_view app;
        Route route;
    };
    const Case cases[] = {
        {"about:blank", app, Route::Stay},
        {"data:text/html,hi", app, Route::Stay},
        {"BLOB:https://x.example/1", app, Route::Stay},
        {"corvale://localhost/join", app, Route::Stay},
        {"https://app.example.com:443/meetings", app, Route::Stay},
        // Another site may be a frame's: its answer tells.
        {"https://elsewhere.example.org/", app, Route::Later},
        {" HTTP://elsewhere.example.org/", app, Route::Later},
        // No frame loads these: they are decided at once.
        {"mailto:team@example.com", app, Route::Outside},
        {"zoommtg://zoom.us/join?confno=1", app, Route::Outside},
        {"file:///etc/passwd", app, Route::Outside},
        // No app address yet: the web app is another site like any.
        {"https://app.example.com/", "", Route::Later},
    };
    for (const Case& c : cases) EXPECT_EQ(route(c.address, c.app), c.route) << c.address << " " << c.app;
}

// A NUL anywhere refuses the whole body rather than cutting it short, and the refusal leaves no
// state behind: the next clean pair still gets through.
TEST(WindowMessages, AMessageHoldingANulIsRefusedWhole) {
    Recorder r;
    Messages m = r.make(true);
    using namespace std::string_literals;
    for (const std::string& body : {R"({"t":"pair"})"s + '\0' + R"({"t":"add_account"})",
                                    R"({"t":"join","name":"ac)"s + '\0' + R"(me"})"s,
                                    R"({"t":"open","url":"https://docs.example.com/)"s + '\0' + R"(x"})"s})
        m.received(local_page, body, Messages::Clock::now());
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.opened.empty());
    m.received(local_page, R"({"t":"pair"})", Messages::Clock::now());
    EXPECT_EQ(r.events.size(), 1u);
}

TEST(WindowMessages, TheRailStaysOnTheLocalPages) {
    const std::pair<std::string_view, bool> cases[] = {
        {"corvale://localhost/", true},          {"corvale://localhost/join", true},
        {"corvale://localhost/rail?x#y", true},  {"corvale://localhost", false},
        {"CORVALE://LOCALHOST/", false},         {"corvale://localhost.evil.example/", false},
        {"https://app.example.com/", false},     {"", false},
    };
    for (const auto& [address, allowed] : cases) EXPECT_EQ(rail_navigation(address), allowed) << address;
}

// Media needs both a known app address and a sender that is the app or a local page.
TEST(WindowMessages, MediaOnlyForTheAppsOwnPages) {
    const std::string_view app = "https://app.example.com/";
    EXPECT_TRUE(grants_media("https://app.example.com/meetings/7", app));
    EXPECT_TRUE(grants_media("corvale://localhost/", app));
    EXPECT_FALSE(grants_media("https://evil.example.net/", app));
    EXPECT_FALSE(grants_media("https://app.example.com/", ""));  // no app address yet
    EXPECT_FALSE(grants_media("", app));
}

// Clipping counts characters, not bytes: two two-byte letters stay whole under n = 2, and a lone
// byte that is not UTF-8 counts as one. With n = 0, non-empty text leaves only the ellipsis.
TEST(WindowMessages, Clip) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string clipped;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},       {"abcd", 3, "abc…"},  {"", 0, ""},       {"a", 0, "…"},
        {"éèê", 2, "éè…"},       {"éè", 2, "éè"},      {"a\xff" "bc", 2, "a\xff…"},
    };
    for (const Case& c : cases) EXPECT_EQ(clip(c.text, c.n), c.clipped) << c.text;
}

}  // namespace
}  // namespace tarvex::ui::window_parts
