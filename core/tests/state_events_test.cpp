// The state machine's own events: start, connection, pairing expiry, tickets, microphones,
// capture reports, server checks, and the small helpers.
#include <limits>

#include "state_fixture.hpp"

namespace tarvex::test {
namespace {

TEST(StateStart, CopiesWhatTheShellGives) {
    StateStart start = base_start();
    start.listen_for = 5000;
    start.listen_target = "zoom";
    start.pair_at_start = true;
    start.quit_when_done = true;
    start.show_window = true;
    start.project = "p9";
    start.settings.mic = "Headset";
    start.settings.screen = true;
    start.settings.auto_listen = true;
    start.token = "tok";
    State s(start);
    EXPECT_EQ(s.listen_for, 5000u);
    EXPECT_EQ(s.listen_target, "zoom");
    EXPECT_TRUE(s.pair_at_start && s.quit_when_done && s.show_window && s.settings.screen && s.settings.auto_listen);
    EXPECT_FALSE(s.listen_started);
    EXPECT_EQ(s.project, "p9");
    EXPECT_EQ(s.settings.mic, "Headset");
    EXPECT_EQ(s.token, "tok");
    EXPECT_EQ(s.device(), (Device{"desk", "linux", "0.3.7"}));
    EXPECT_EQ(s.web, "https://acme.corvale.app");
    EXPECT_EQ(s.connection, Connection::Closed);
    EXPECT_EQ(s.session_counter, 0u);
    EXPECT_FALSE(s.pairing || s.listening || s.quit_at || s.user || s.account || s.last_meeting);
}

// Another account of the same run: the computer and the user's choices stay, the account goes.
TEST(StateForAccount, KeepsTheComputerAndTheChoices) {
    StateStart start = base_start();
    start.listen_target = "zoom";
    start.quit_when_done = true;
    start.settings.mic = "Headset";
    start.settings.lang = "es";
    start.settings.screen = true;
    start.settings.auto_listen = true;
    start.project = "p1";
    State old = ready(start);
    old.on(at(T0), ev(Event::Microphones{{"Built-in", "Headset"}}));
    old.on(at(T0), calls({call("meet", 3)}));
    old.on(at(T0), ev(Event::Ticket{4}));

    State s = old;
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Switched{"https://beta.corvale.app", "p-beta", "tok-b"}))), Texts{});

    EXPECT_EQ(s.microphones, (std::vector<std::string>{"Built-in", "Headset"}));
    EXPECT_EQ(s.calls, (std::vector<DetectedCall>{call("meet", 3)}));
    EXPECT_EQ(s.settings.mic, "Headset");
    EXPECT_EQ(s.settings.lang, "es");
    EXPECT_TRUE(s.settings.screen && s.settings.auto_listen);
    EXPECT_EQ(s.project, "p-beta");
    EXPECT_EQ(s.token, "tok-b");
    EXPECT_EQ(s.web, "https://beta.corvale.app");
    EXPECT_EQ(s.device_name, "desk");
    EXPECT_FALSE(s.listen_target || s.quit_when_done || s.user || s.listening);
    EXPECT_TRUE(s.projects.empty() && s.tickets_sent.empty());
    EXPECT_EQ(s.connection, Connection::Closed);
    // Neither watcher reports an unchanged list again, so what the menu shows comes from here.
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Microphones{{"Built-in", "Headset"}}))), Texts{});
}

// The calls go on across the change: the user's stop holds, and nothing is announced twice.
TEST(StateForAccount, CallsAnnouncedOrStoppedStaySo) {
    const Event beta = ev(Event::Switched{"https://beta.corvale.app", std::nullopt, "tok-b"});
    StateStart start = base_start();
    start.settings.auto_listen = true;
    State s = ready(start);
    s.on(at(T0), calls({call("zoom", 10)}));
    ASSERT_TRUE(s.listening);
    s.on(at(T0), cmd(Command::Stop{}));
    s.on(at(T0), beta);
    s.on(at(T0), ev(Event::Connected{}));
    EXPECT_EQ(texts(s.on(at(T0), srv(welcome()))), (Texts{"SaveSettings", "RefreshTray"}));
    EXPECT_FALSE(s.listening);
    // A new call of the same app is another matter.
    EXPECT_EQ(texts(s.on(at(T0), calls({call("zoom", 10), call("zoom", 11)})))[0], "Send(meeting_start)");

    State quiet = ready();
    EXPECT_EQ(texts(quiet.on(at(T0), calls({call("zoom", 10)}))),
              (Texts{"Notify(Zoom call detected: Choose “Listen to this call” in Corvale's menu so that Ondrael follows it.)",
                     "RefreshTray"}));
    quiet.on(at(T0), beta);
    make_ready(quiet);
    EXPECT_EQ(texts(quiet.on(at(T0), calls({call("zoom", 10)}))), Texts{});
}

TEST(StateAccounts, TheShellTellsTheSavedAccounts) {
    State s = signed_in();
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Accounts{{"acme", "beta", "gamma"}, "gamma", "https://gamma.example/"}))),
              Texts{});
    EXPECT_EQ(s.accounts, (std::vector<std::string>{"acme", "beta", "gamma"}));
    EXPECT_EQ(s.account, std::optional<std::string>("gamma"));
    EXPECT_EQ(s.app_url, std::optional<std::string>("https://gamma.example/"));
    s.on(at(T0), ev(Event::Accounts{}));
    EXPECT_TRUE(s.accounts.empty());
    EXPECT_FALSE(s.account || s.app_url);
}

TEST(StateStarted, ConnectsPairsAndShows) {
    struct Case {
        const char* name;
        bool token;
        bool pair;
        bool window;
        bool account;
        Texts expected;
        bool pairing;
    } cases[] = {
        {"nothing", false, false, false, true, {"RefreshTray"}, false},
        {"window, no token", false, false, true, true, {"ShowWindow", "RefreshTray"}, false},
        {"headless with a token", true, false, false, true, {"Connect", "RefreshTray"}, false},
        {"pair with a token", true, true, false, true, {"ForgetToken", "Connect", "RefreshTray", "RefreshTray"}, true},
        {"pair with a token and the window", true, true, true, true,
         {"ForgetToken", "Connect", "RefreshTray", "ShowWindow", "RefreshTray"}, true},
        {"pair without a token", false, true, false, true, {"Connect", "RefreshTray", "RefreshTray"}, true},
        // Nowhere to pair with: the join page, as the command "pair" gives; it shows the window
        // itself, and a ShowWindow after it would leave the page.
        {"pair without an account", false, true, false, false, {"ShowJoin", "RefreshTray"}, false},
        {"pair without an account, with the window", false, true, true, false, {"ShowJoin", "RefreshTray"}, false},
        {"window without an account", false, false, true, false, {"ShowWindow", "RefreshTray"}, false},
    };
    for (const auto& c : cases) {
        StateStart start = base_start();
        if (c.token) start.token = "tok";
        start.pair_at_start = c.pair;
        start.show_window = c.window;
        State s(start);
        if (c.account) s.account = "acme";
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::Started{}))), c.expected) << c.name;
        EXPECT_EQ(s.pairing.has_value(), c.pairing) << c.name;
        EXPECT_EQ(s.token.has_value(), c.token && !c.pair) << c.name;
    }
}

TEST(StateStarted, PairingSendsPairStartOnceConnected) {
    StateStart start = base_start();
    start.token = "tok";
    start.pair_at_start = true;
    State s(start);
    s.account = "acme";
    s.on(at(T0), ev(Event::Started{}));
    auto out = s.on(at(T0), ev(Event::Connected{}));
    ASSERT_EQ(texts(out), (Texts{"Send(pair_start)", "RefreshTray"}));
    EXPECT_EQ(out[0], (Action{Action::Send{ClientMessage{ClientMessage::PairStart{Device{"desk", "linux", "0.3.7"}}}}}));
    EXPECT_EQ(s.connection, Connection::Open);
}

TEST(StateConnected, SaysHelloPairsOrHangsUp) {
    State with_token = signed_in();
    auto out = with_token.on(at(T0), ev(Event::Connected{}));
    ASSERT_EQ(texts(out), (Texts{"Send(hello)", "RefreshTray"}));
    EXPECT_EQ(out[0], (Action{Action::Send{ClientMessage{ClientMessage::Hello{"tok-1", with_token.device()}}}}));
    EXPECT_EQ(with_token.connection, Connection::Open);

    State nobody(base_start());
    EXPECT_EQ(texts(nobody.on(at(T0), ev(Event::Connected{}))), (Texts{"Disconnect", "RefreshTray"}));
    EXPECT_EQ(nobody.connection, Connection::Closed);
}

// A pairing with the code "AB12-CD34" that expires at T0 + 60 s.
State pairing_state(bool one_shot) {
    State s = asking(one_shot);
    s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, std::nullopt}));
    return s;
}

TEST(StateTick, PairingExpiresAtItsTime) {
    State s = pairing_state(false);
    EXPECT_EQ(texts(s.on(at(T0 + 59'999), ev(Event::Tick{}))), Texts{});
    EXPECT_TRUE(s.pairing);
    EXPECT_EQ(texts(s.on(at(T0 + 60'000), ev(Event::Tick{}))),
              (Texts{"Disconnect", "Notify(The pairing code expired: Choose “Connect to Corvale…” to get a new one.)",
                     "RefreshTray"}));
    EXPECT_FALSE(s.pairing);
    EXPECT_EQ(s.connection, Connection::Closed);

    State one_shot = pairing_state(true);
    auto out = texts(one_shot.on(at(T0 + 70'000), ev(Event::Tick{})));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Quit(failed)");
}

TEST(StateTick, QuitTimerFiresOnceReached) {
    State s(base_start());
    s.quit_at = T0 + 5'000;
    EXPECT_EQ(texts(s.on(at(T0 + 4'999), ev(Event::Tick{}))), Texts{});
    EXPECT_EQ(texts(s.on(at(T0 + 5'000), ev(Event::Tick{}))), Texts{"Quit"});
    EXPECT_FALSE(s.quit_at);
    EXPECT_EQ(texts(s.on(at(T0 + 6'000), ev(Event::Tick{}))), Texts{});
}

Event ticket(std::uint64_t id) { return ev(Event::Ticket{id}); }

TEST(StateTicket, RefusedWithoutToken) {
    State s(base_start());
    EXPECT_EQ(texts(s.on(at(T0), ticket(7))), Texts{"WebTicket(#7, refused: This computer is not connected to Corvale yet.)"});
    EXPECT_TRUE(s.tickets_waiting.empty() && s.tickets_sent.empty());
}

TEST(StateTicket, NinthRequestRefusesTheOldest) {
    // Not connected: requests wait.
    State closed = signed_in();
    for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(texts(closed.on(at(T0), ticket(id))), Texts{});
    EXPECT_EQ(texts(closed.on(at(T0), ticket(9))), Texts{"WebTicket(#1, refused: Too many sign-ins were waiting.)"});
    EXPECT_EQ(closed.tickets_waiting, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));

    // Ready: requests go out at once. A sent one is never refused, since the server answers it
    // anyway and answers are matched in order: the new request is.
    State r = ready();
    for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(texts(r.on(at(T0), ticket(id))), Texts{"Send(web_ticket)"});
    EXPECT_EQ(texts(r.on(at(T0), ticket(9))), Texts{"WebTicket(#9, refused: Too many sign-ins were waiting.)"});
    EXPECT_EQ(r.tickets_sent, (std::deque<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(r.tickets_waiting.empty());
    // So the server's first answer still goes to the first request, and there is room again.
    EXPECT_EQ(texts(r.on(at(T0), srv(ServerMessage::WebTicket{"ticket-1", std::nullopt, std::nullopt}))),
              Texts{"WebTicket(#1, …)"});
    EXPECT_EQ(texts(r.on(at(T0), ticket(10))), Texts{"Send(web_ticket)"});

    // Both kinds: a waiting one goes first.
    State mixed = signed_in();
    mixed.tickets_sent = {1, 2, 3};
    mixed.tickets_waiting = {4, 5, 6, 7, 8};
    EXPECT_EQ(texts(mixed.on(at(T0), ticket(9))), Texts{"WebTicket(#4, refused: Too many sign-ins were waiting.)"});
    EXPECT_EQ(mixed.tickets_sent, (std::deque<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(mixed.tickets_waiting, (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
}

TEST(StateDisconnected, RefusesSentTicketsAndKeepsWaitingOnes) {
    State s = ready();
    s.on(at(T0), ev(Event::Disconnected{}));
    s.tickets_sent = {1, 2};
    s.tickets_waiting = {3};
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Disconnected{}))),
              (Texts{"WebTicket(#1, refused: The connection to Corvale dropped.)",
                     "WebTicket(#2, refused: The connection to Corvale dropped.)", "RefreshTray"}));
    EXPECT_EQ(s.tickets_waiting, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Connected{}))), (Texts{"Send(hello)", "RefreshTray"}));
    EXPECT_EQ(texts(s.on(at(T0), srv(welcome()))), (Texts{"Send(web_ticket)", "RefreshTray"}));
    EXPECT_EQ(s.tickets_sent, (std::deque<std::uint64_t>{3}));
    EXPECT_TRUE(s.tickets_waiting.empty());
}

TEST(StateDisconnected, UntellsTheSession) {
    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    ASSERT_TRUE(s.listening->told && s.listening->confirmed);
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Disconnected{}))), Texts{"RefreshTray"});
    EXPECT_FALSE(s.listening->told || s.listening->confirmed);
    EXPECT_EQ(s.connection, Connection::Closed);
}

TEST(StateMicrophones, RefreshOnlyOnChange) {
    State s(base_start());
    struct Case {
        std::vector<std::string> names;
        Texts expected;
    } steps[] = {
        {{"Built-in", "Headset"}, {"RefreshTray"}},
        {{"Built-in", "Headset"}, {}},
        {{"Headset", "Built-in"}, {"RefreshTray"}},  // order counts here
        {{"Headset"}, {"RefreshTray"}},
        {{}, {"RefreshTray"}},
    };
    for (const auto& c : steps) {
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::Microphones{c.names}))), c.expected);
        EXPECT_EQ(s.microphones, c.names);
    }
}

// Ready, listening to zoom pid 10 as session 1, and the server confirmed meeting "m1".
State confirmed_session() {
    State s = ready();
    s.on(at(T0), calls({call("zoom", 10)}));
    s.on(at(T0), cmd(Command::Listen{10}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    return s;
}

TEST(StateCapturing, FollowsTheCaptureThread) {
    struct Case {
        const char* name;
        bool confirmed;
        std::uint64_t session;
        bool mic, audio, screen;
        Texts expected;
        bool reopening = false;
    } cases[] = {
        {"other session", true, 2, true, true, false, {}},
        {"confirmed, new flags", true, 1, true, true, false, {"Send(capturing)", "RefreshTray"}},
        {"not confirmed", false, 1, true, true, false, {"RefreshTray"}},
        {"nothing captured", true, 1, false, false, true,
         {"Send(meeting_end)", "Stream(false)", "StopListening",
          "Notify(Could not listen to the call: Neither the microphone nor the call's audio could be captured.)",
          "RefreshTray"}},
        // The sound server went away: the session waits for its sources, and the server hears.
        {"nothing captured while a source is opened again", true, 1, false, false, true,
         {"Send(capturing)", "RefreshTray"}, true},
    };
    for (const auto& c : cases) {
        State s = ready();
        s.on(at(T0), calls({call("zoom", 10)}));
        s.on(at(T0), cmd(Command::Listen{10}));
        if (c.confirmed) s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
        auto out = s.on(at(T0), ev(Event::Capturing{c.session, c.mic, c.audio, c.screen, c.reopening}));
        EXPECT_EQ(texts(out), c.expected) << c.name;
        if (!out.empty() && out[0].is<Action::Send>() && out[0].get<Action::Send>()->message.is<ClientMessage::Capturing>()) {
            EXPECT_EQ(out[0].get<Action::Send>()->message,
                      (ClientMessage{ClientMessage::Capturing{c.mic, c.audio, c.screen}}))
                << c.name;
        }
    }
}

TEST(StateCapturing, ReportsOnlyChanges) {
    State s = confirmed_session();
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Capturing{1, true, false, false}))), (Texts{"Send(capturing)", "RefreshTray"}));
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Capturing{1, true, false, false}))), Texts{"RefreshTray"});
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Capturing{1, true, true, false}))), (Texts{"Send(capturing)", "RefreshTray"}));
    EXPECT_EQ(s.listening->reported, (Capturing{true, true, false}));
    // Without a session nothing happens.
    State idle = ready();
    EXPECT_EQ(texts(idle.on(at(T0), ev(Event::Capturing{1, false, false, false}))), Texts{});
}

TEST(StateCaptureFailed, NotifiesBySourceAndGoesOn) {
    struct Case {
        CaptureSource source;
        std::string title;
    } cases[] = {
        {CaptureSource::Mic, "Corvale cannot use the microphone"},
        {CaptureSource::CallAudio, "Corvale cannot hear the call"},
        {CaptureSource::Screen, "Corvale cannot see the call's window"},
    };
    for (const auto& c : cases) {
        State s = confirmed_session();
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::CaptureFailed{1, c.source, "busy"}))), Texts{"Notify(" + c.title + ": busy)"});
        EXPECT_TRUE(s.listening);
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::CaptureFailed{2, c.source, "busy"}))), Texts{});
    }
    State idle = ready();
    EXPECT_EQ(texts(idle.on(at(T0), ev(Event::CaptureFailed{1, CaptureSource::Mic, "x"}))), Texts{});
}

TEST(StateFound, AddsThePlaceUnlessListening) {
    Place place{"team-one", "wss://team-one-api.corvale.app/desktop", "https://team-one.corvale.app"};
    State s = ready();
    auto out = s.on(at(T0), ev(Event::Found{place}));
    ASSERT_EQ(texts(out), Texts{"Add(team-one)"});
    EXPECT_EQ(out[0], (Action{Action::Add{place}}));
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Found{std::string("no such server")}))), Texts{"JoinRefused(no such server)"});
    s.on(at(T0), cmd(Command::ListenSystem{}));
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::Found{place}))),
              Texts{"JoinRefused(Stop listening to the call first, then add the account.)"});
}

TEST(StateHelpers, DefaultLang) {
    struct Case {
        std::optional<std::string_view> locale;
        std::string expected;
    } cases[] = {
        {"pt_BR.UTF-8", "pt-BR"}, {"fr_FR", "en"},        {"EN", "EN"},      {std::nullopt, "en"},
        {"", "en"},               {"es_MX.UTF-8", "es-MX"}, {"en_US", "en-US"}, {"C", "en"},
        {"Es_419", "Es-419"},     {"pt", "pt"},           {"esp_ES", "en"},  {"de_DE@euro", "en"},
        // The codeset and the modifier never reach the tag, in either order.
        {"es_AR@euro", "es-AR"},  {"es_ES.UTF-8@euro", "es-ES"}, {"pt@valencia.x", "pt"}, {"en@", "en"},
        // A tag the server could not be sent, or not understand.
        {"es_AR\xff.UTF-8", "en"}, {"es_AR.ISO-8859-1", "es-AR"}, {"es AR", "en"}, {"pt_BR\x1b[31m", "en"},
        {"en_\xc3\xa9", "en"},
    };
    for (const auto& c : cases) EXPECT_EQ(state::default_lang(c.locale), c.expected) << c.locale.value_or("(none)");
    // A locale of any length gives a tag of at most 35 characters: a huge one is not sent whole.
    const std::string huge = "es_" + std::string(100'000, 'A') + ".UTF-8";
    EXPECT_EQ(state::default_lang(huge), "es");
}

// A tag goes to the server as BCP 47's practical form allows: ASCII subtags of 1 to 8 letters or
// digits, the first of 2 to 8 letters, at most 35 characters in all. A longer one keeps its whole
// subtags that fit; one that is no tag at all is "en".
TEST(StateHelpers, LangTag) {
    struct Case {
        std::string tag;
        std::string expected;
    } cases[] = {
        {"es", "es"}, {"es-AR", "es-AR"}, {"es-419", "es-419"}, {"EN", "EN"}, {"zh-Hant-TW", "zh-Hant-TW"},
        {"", "en"}, {"es_AR", "en"}, {"es AR", "en"}, {"es-AR\xff", "en"}, {"espa\xc3\xb1ol", "en"}, {"es\n", "en"},
        {"1es", "en"}, {"e", "en"}, {"-es", "en"}, {"abcdefghi", "en"},
        // Cut at a subtag that breaks the form, or that would pass 35 characters.
        {"es-AR-", "es-AR"}, {"es--AR", "es"}, {"es-" + std::string(100'000, 'A'), "es"},
        {"en-GB-oxendict-x-abcdefgh-abcdefgh-abc", "en-GB-oxendict-x-abcdefgh-abcdefgh"},
        {"en-" + std::string(32, 'a'), "en"},
        {"en-abcdefgh-abcdefgh-abcdefgh-abcde", "en-abcdefgh-abcdefgh-abcdefgh-abcde"},
        {"en-abcdefgh-abcdefgh-abcdefgh-abcdef", "en-abcdefgh-abcdefgh-abcdefgh"},
    };
    for (const auto& c : cases) {
        const std::string tag = state::lang_tag(c.tag);
        EXPECT_EQ(tag, c.expected) << c.tag.substr(0, 60);
        EXPECT_LE(tag.size(), 35u);
    }
}

TEST(StateHelpers, Newer) {
    struct Case {
        std::string_view candidate, current;
        bool newer;
    } cases[] = {
        {"2.0", "0.3.7", true},
        {"0.3.8", "0.3.7", true},
        {"0.3.7.1", "0.3.7", true},
        {"0.3.7", "0.3.7", false},
        {"0.3.7.0", "0.3.7", false},
        {"0.3.6", "0.3.7", false},
        {"0.10", "0.9", true},
        {" 1.0 ", "0.3.7", true},
        {"1.x", "0.3.7", false},
        {"1..0", "0.3.7", false},
        {"1.0.", "0.3.7", false},
        {"", "0.3.7", false},
        {"2.0", "bad", false},
        {"-1", "0", false},
        {"+1", "0", false},
        {"18446744073709551615", "18446744073709551614", true},
        {"18446744073709551616", "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(state::newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(StateHelpers, ProjectName) {
    State s = ready();
    EXPECT_EQ(s.project_name("p2"), "Support");
    EXPECT_EQ(s.project_name("p7"), "p7");
}

}  // namespace
}  // namespace tarvex::test
