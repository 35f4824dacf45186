// The server's messages as the state machine handles them.
#include "state_fixture.hpp"

namespace tarvex::test {
namespace {

// The page the browser is sent to for a pairing code: the web address the fixture's states start
// with, followed by "/?pair=" and the code in its shown form.
const std::string pair_page = "https://acme.corvale.app/?pair=AB12-CD34";
// The four actions any accepted pair code produces while the web address stays as it was. Element
// 2, the notification, is reused below where a new web address changes only the first actions.
const Texts pair_code_actions = {
    "OpenBrowser(" + pair_page + ")",
    "Log(Pairing code AB12-CD34: approve it at " + pair_page + ")",
    "Notify(Approve this computer in Corvale: Approve the code AB12-CD34 in Corvale, in your browser, to connect this "
    "computer.)",
    "RefreshTray"};

// A server's expiry is kept only if it lies after now and at most 1'800'000 ms (30 minutes) ahead.
// Otherwise the pairing expires 600'000 ms after now. So T0 + 1'800'001 and T0 itself both become
// T0 + 600'000, while T0 + 1 is kept.
TEST(StateServerPairCode, ExpiryIsBelievedWithinHalfAnHour) {
    // One expiry case: a label for failure output, the expiry the server sends, and the expiry the
    // pairing should end up holding.
    struct Case {
        const char* name;
        Millis expires_at;
        Millis kept;
    } cases[] = {
        {"30 min ahead", T0 + 1'800'000, T0 + 1'800'000},
        {"one ms later", T0 + 1'800'001, T0 + 600'000},
        {"1 ms ahead", T0 + 1, T0 + 1},
        {"now", T0, T0 + 600'000},
        {"in the past", T0 - 1, T0 + 600'000},
        {"zero", 0, T0 + 600'000},
    };
    // Each case starts from a fresh asking() state, so one case's pairing cannot leak into the
    // next.
    for (const auto& c : cases) {
        State s = asking();
        // The raw code " ab12cd34 " checks trimming, upper-casing and the hyphen after four
        // characters. The empty web field means no SaveWeb action, so the result must equal
        // pair_code_actions exactly.
        EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::PairCode{" ab12cd34 ", c.expires_at, std::nullopt}))),
                  pair_code_actions)
            << c.name;
        // The pairing holds the shown form of the code, whatever spacing or case the server used.
        EXPECT_EQ(s.pairing, (Pairing{"AB12-CD34", c.kept})) << c.name;
    }
}

// A web address that comes with a pair code is saved before the browser opens, so the page opens
// on the new address. The saved form drops the trailing slash, while the browser address is that
// form plus "/?pair=…". Host and path case are kept as sent.
TEST(StateServerPairCode, AdoptsTheServersWebFirst) {
    State s = asking();
    auto out = texts(s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, "https://Team.example/app/"})));
    // Only the first three actions change with the address; the notification text does not mention
    // it and stays pair_code_actions[2].
    EXPECT_EQ(out, (Texts{"SaveWeb(https://Team.example/app)", "OpenBrowser(https://Team.example/app/?pair=AB12-CD34)",
                          "Log(Pairing code AB12-CD34: approve it at https://Team.example/app/?pair=AB12-CD34)",
                          pair_code_actions[2], "RefreshTray"}));
    EXPECT_EQ(s.web, "https://Team.example/app");
    // A later code replaces the first.
    out = texts(s.on(at(T0 + 1'000), srv(ServerMessage::PairCode{"zz99yy88", T0 + 90'000, "https://team.example/app"})));
    // The second address differs from the saved one only in letter case, yet it is saved again, so
    // the comparison that decides on SaveWeb is case-sensitive.
    EXPECT_EQ(out[0], "SaveWeb(https://team.example/app)");
    // The newer code and its own expiry replace the first pairing whole.
    EXPECT_EQ(s.pairing, (Pairing{"ZZ99-YY88", T0 + 90'000}));
}

// A ready state has no pairing under way. A pair code then yields no actions, and even its web
// address is not adopted.
TEST(StateServerPairCode, IgnoredWithoutPairing) {
    State s = ready();
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, "https://other.example"}))), Texts{});
    EXPECT_EQ(s.web, "https://acme.corvale.app");
    EXPECT_FALSE(s.pairing);
}

// A welcome's web address is adopted only when it is http or https with a non-empty host and no
// inner whitespace. Outer spaces are trimmed and the scheme is lower-cased, but host and path keep
// their case. An address equal to the current one, with or without its trailing slash, saves
// nothing. Every rejected value leaves just the RefreshTray every welcome ends with.
TEST(StateServerWeb, AdoptsOnlyPlainWebAddresses) {
    struct Case {
        std::string value;
        Texts expected;  // of a "welcome" with no other news
    } cases[] = {
        {"https://acme.corvale.app", {"RefreshTray"}},
        {"https://acme.corvale.app/", {"RefreshTray"}},
        {" http://localhost:3000 ", {"SaveWeb(http://localhost:3000)", "RefreshTray"}},
        {"HTTPS://Acme.example/App", {"SaveWeb(https://Acme.example/App)", "RefreshTray"}},
        {"ftp://acme.example", {"RefreshTray"}},
        {"acme.example", {"RefreshTray"}},
        {"https://", {"RefreshTray"}},
        {"https:///acme", {"RefreshTray"}},
        {"https://acme example", {"RefreshTray"}},
        {"https://acme\u00a0example", {"RefreshTray"}},
        {"", {"RefreshTray"}},
    };
    // Each case is signed in with project p1 and a fresh connection, so the welcome's web field is
    // the only news it can carry.
    for (const auto& c : cases) {
        State s = signed_in();
        s.project = "p1";
        // The welcome is sent after Connected, matching the order the state sees on a real
        // connection.
        s.on(at(T0), ev(Event::Connected{}));
        ServerMessage::Welcome w = welcome();
        w.web = c.value;
        EXPECT_EQ(texts(s.on(at(T0), srv(w))), c.expected) << c.value;
    }
}

// A Paired message only counts while a pairing is under way. It stores the token and user, clears
// the pairing and sends hello at once with the new token. A later Paired finds no pairing and
// changes nothing.
TEST(StateServerPaired, SignsInOnce) {
    State s = asking();
    s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, std::nullopt}));
    auto out = s.on(at(T0), srv(ServerMessage::Paired{"tok-new", User{"u1", "Ana"}, "dev1"}));
    // texts() renders SaveToken as "SaveToken(…)" so the token never shows in a comparison. The
    // next line checks the real value on the action itself.
    ASSERT_EQ(texts(out), (Texts{"SaveToken(…)", "Send(hello)", "Log(Paired as Ana)", "RefreshTray"}));
    EXPECT_EQ(out[0], (Action{Action::SaveToken{"tok-new"}}));
    EXPECT_EQ(out[1], (Action{Action::Send{ClientMessage{ClientMessage::Hello{"tok-new", s.device()}}}}));
    EXPECT_EQ(s.token, "tok-new");
    EXPECT_EQ(s.user, (User{"u1", "Ana"}));
    EXPECT_FALSE(s.pairing);
    // The first Paired cleared the pairing, so this one is dropped and the first token stays.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Paired{"tok-other", User{"u2", "Bo"}, "dev2"}))), Texts{});
    EXPECT_EQ(s.token, "tok-new");
    // Connected, once the token is kept for the next run; a token kept nowhere says so instead.
    State kept = s;
    EXPECT_EQ(texts(kept.on(at(T0), ev(Event::TokenSaved{}))), Texts{"Notify(Connected to Corvale: Signed in as Ana.)"});
    // The "connected" notice is given once; a second successful save is silent.
    EXPECT_EQ(texts(kept.on(at(T0), ev(Event::TokenSaved{}))), Texts{});
    // A save that reports a reason tells the user the token lasts only for this run, quoting the
    // reason.
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::TokenSaved{"no keychain"}))),
              Texts{"Notify(Corvale could not keep this computer's token: This computer stays connected only until "
                    "Corvale quits: no keychain.)"});
}

// How a welcome picks the project. A kept project found in the list stays, with nothing saved.
// Without one, the server's hint is taken if listed; with an unlisted hint the choice falls to p1.
// A kept project that is not listed is logged and replaced. An empty list leaves the kept project
// alone.
TEST(StateServerWelcome, ChoosesTheProject) {
    struct Case {
        const char* name;
        std::optional<std::string> project;
        std::optional<std::string> hint;
        std::vector<Project> projects;
        Texts expected;
        // The project the state should hold after the welcome.
        std::optional<std::string> chosen;
    } cases[] = {
        {"kept", "p2", "p1", sales(), {"RefreshTray"}, "p2"},
        {"hint", std::nullopt, "p2", sales(), {"SaveSettings", "RefreshTray"}, "p2"},
        {"unknown hint", std::nullopt, "p9", sales(), {"SaveSettings", "RefreshTray"}, "p1"},
        {"stale project", "p9", "p2", sales(),
         {"Log(Project p9 is not one of yours on this server; using Support.)", "SaveSettings", "RefreshTray"}, "p2"},
        {"no projects", "p9", "p2", {}, {"RefreshTray"}, "p9"},
    };
    for (const auto& c : cases) {
        State s = signed_in();
        s.project = c.project;
        s.on(at(T0), ev(Event::Connected{}));
        ServerMessage::Welcome w = welcome();
        w.projects = c.projects;
        w.last_project_id = c.hint;
        // A new choice produces SaveSettings before RefreshTray; keeping the same project saves
        // nothing.
        EXPECT_EQ(texts(s.on(at(T0), srv(w))), c.expected) << c.name;
        EXPECT_EQ(s.project, c.chosen) << c.name;
        // Choosing a project never touches the signed-in user.
        EXPECT_EQ(s.user, (User{"u1", "Ana"})) << c.name;
    }
}

// A Projects message has no hint. A kept project missing from it is replaced by the first listed
// one, here p3 named Ops.
TEST(StateServerProjects, ReplacesAndChoosesWithoutHint) {
    State s = ready();
    s.project = "p2";
    auto out = texts(s.on(at(T0), srv(ServerMessage::Projects{{{"p3", "Ops"}, {"p4", "Legal"}}})));
    EXPECT_EQ(out, (Texts{"Log(Project p2 is not one of yours on this server; using Ops.)", "SaveSettings", "RefreshTray"}));
    EXPECT_EQ(s.project, "p3");
    // The same two projects in another order still contain p3, so only the tray refreshes and the
    // choice does not move to the new first entry.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Projects{{{"p4", "Legal"}, {"p3", "Ops"}}}))), Texts{"RefreshTray"});
}

// The welcome matrix: session or not, meeting or not, and what ended since the last welcome.
TEST(StateServerWelcome, SessionMeetingAndLastMeeting) {
    // The notice for a session rebuilt from an open meeting of a call app; the whole-computer form
    // of this notice is checked further down.
    const std::string resumed =
        "Notify(Listening again: Corvale started again during the Zoom call and goes on listening.)";
    // One welcome case: whether a session is running, whether it had meeting "m1", the welcome's
    // meeting, and the record of a meeting ended locally before the welcome. Then the expected
    // actions, that record afterwards, and whether a session runs afterwards.
    struct Case {
        const char* name;
        bool session;             // listening to zoom 10 (session 3)
        bool session_had_meeting;  // the session had meeting "m1"
        std::optional<std::string> meeting;  // the welcome's meeting id
        // A meeting this computer ended while the server could not be told; an EndedMeeting with
        // no id stands for one ended before any meeting id was known.
        std::optional<EndedMeeting> last;
        Texts expected;
        std::optional<EndedMeeting> last_after;
        // Defaults to false, so the cases that end with no session can leave it out.
        bool listens_after = false;
    } cases[] = {
        {"session, meeting kept", true, true, "m1", std::nullopt, {"Send(meeting_resume)", "RefreshTray"}, std::nullopt, true},
        {"session, meeting gone", true, true, std::nullopt, std::nullopt,
         {"Send(meeting_start)",
          "Notify(Listening goes on in a new meeting: Corvale was offline for too long and the meeting ended; the call "
          "goes on in a new one.)",
          "RefreshTray"},
         std::nullopt, true},
        {"session never had one", true, false, std::nullopt, std::nullopt, {"Send(meeting_start)", "RefreshTray"},
         std::nullopt, true},
        {"no session, open meeting", false, false, "m1", std::nullopt,
         {"Send(meeting_resume)", "StartListening(#4, zoom, screen false)", resumed, "RefreshTray"}, std::nullopt, true},
        {"no session, we ended another", false, false, "m1", EndedMeeting{"m0"},
         {"Send(meeting_resume)", "StartListening(#4, zoom, screen false)", resumed, "RefreshTray"}, std::nullopt, true},
        {"no session, we ended this one", false, false, "m1", EndedMeeting{"m1"},
         {"Send(meeting_resume)", "Send(meeting_end)", "RefreshTray"}, EndedMeeting{"m1"}},
        {"no session, we ended one without meeting", false, false, "m1", EndedMeeting{},
         {"Send(meeting_resume)", "Send(meeting_end)", "RefreshTray"}, EndedMeeting{"m1"}},
        {"no session, no meeting", false, false, std::nullopt, EndedMeeting{"m1"}, {"RefreshTray"}, std::nullopt},
    };
    // Every case shares one setup: signed in with project p1, call 10 seen, and three sessions
    // already counted.
    for (const auto& c : cases) {
        State s = signed_in();
        s.project = "p1";
        // With the counter at 3, a session rebuilt from the welcome is numbered #4.
        s.session_counter = 3;
        // The seen call lets a rebuilt session find something to listen to.
        s.calls = {call("zoom", 10)};
        if (c.session) {
            Listening l;
            l.app = "zoom";
            l.project_id = "p1";
            l.call = call("zoom", 10);
            l.session = 3;
            l.started_at = T0 - 1'000;
            // Only some cases give the running session a meeting, so "meeting gone" can be told
            // apart from "never had one".
            if (c.session_had_meeting) l.meeting = meeting("m1", "zoom");
            s.listening = l;
        }
        // The ended-meeting record is set before connecting, as if the stop had happened offline.
        s.last_meeting = c.last;
        s.on(at(T0), ev(Event::Connected{}));
        // The welcome carries meeting c.meeting for the call app, or no meeting at all.
        auto out = s.on(at(T0), srv(welcome(c.meeting ? std::optional<Meeting>(meeting(*c.meeting, "zoom")) : std::nullopt)));
        EXPECT_EQ(texts(out), c.expected) << c.name;
        EXPECT_EQ(s.last_meeting, c.last_after) << c.name;
        // Whenever the welcome holds a meeting, the first action resumes exactly that meeting id,
        // even when it is then ended at once.
        if (c.meeting && !out.empty()) {
            EXPECT_EQ(out[0], (Action{Action::Send{ClientMessage{ClientMessage::MeetingResume{*c.meeting}}}})) << c.name;
        }
        // ASSERT rather than EXPECT because the following lines dereference the session.
        ASSERT_EQ(s.listening.has_value(), c.listens_after) << c.name;
        if (c.listens_after) {
            // Any session left after a welcome has told the server about itself.
            EXPECT_TRUE(s.listening->told) << c.name;
            // A session carries a meeting exactly when the welcome had one; a new meeting_start
            // leaves it without one until the server answers.
            EXPECT_EQ(s.listening->meeting.has_value(), c.meeting.has_value()) << c.name;
            if (c.meeting) {
                // A session tied to the welcome's meeting takes that meeting's project, p2, over
                // the state's p1.
                EXPECT_EQ(s.listening->project_id, "p2") << c.name;
            }
        }
    }
}

// The web address and the waiting tickets come before the session is told again.
TEST(StateServerWelcome, WebAndTicketsGoFirstWhileListening) {
    // Listening to the whole computer with meeting m1 confirmed, then offline. Ticket 5 arrives
    // while disconnected, and then the connection returns.
    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    s.on(at(T0), ev(Event::Disconnected{}));
    // A ticket that arrives while offline waits until the next welcome.
    s.on(at(T0), ev(Event::Ticket{5}));
    s.on(at(T0), ev(Event::Connected{}));
    ServerMessage::Welcome w = welcome(meeting("m1"));
    w.web = "https://team.example";
    // The welcome brings a new web address, the same meeting, and the waiting ticket to deliver.
    auto out = s.on(at(T0), srv(w));
    // The order is: save the address, send the waiting ticket, then resume the session.
    EXPECT_EQ(texts(out), (Texts{"SaveWeb(https://team.example)", "Send(web_ticket)", "Send(meeting_resume)", "RefreshTray"}));
    // The delivered ticket moves to tickets_sent, where it waits for the server's answer.
    EXPECT_EQ(s.tickets_sent, (std::deque<std::uint64_t>{5}));
    EXPECT_TRUE(s.listening->told);
    // Resuming tells the server but does not confirm the session; confirmation needs a later
    // Meeting message.
    EXPECT_FALSE(s.listening->confirmed);
}

// When no meeting survives, meeting_start names the project, the whole-computer app "system", no
// external call and the current language.
TEST(StateServerWelcome, MeetingStartCarriesTheSession) {
    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), ev(Event::Disconnected{}));
    s.on(at(T0), ev(Event::Connected{}));
    // The language changes after Connected, so the start message must read the settings when the
    // welcome arrives.
    s.settings.lang = "pt-BR";
    auto out = s.on(at(T0), srv(welcome()));
    ASSERT_EQ(texts(out)[0], "Send(meeting_start)");
    EXPECT_EQ(out[0], (Action{Action::Send{ClientMessage{ClientMessage::MeetingStart{"p1", "system", std::nullopt, "pt-BR"}}}}));
}

TEST(StateServerWelcome, ResumedSessionRecord) {
    StateStart start = base_start();
    // Listen for 60'000 ms and capture the screen, so both values must reach the rebuilt session.
    start.listen_for = 60'000;
    start.settings.screen = true;
    State s = signed_in(start);
    // Two calls of the same app are seen; the rebuilt session takes call 10, the first one listed.
    s.on(at(T0), calls({call("meet", 2), call("zoom", 10), call("zoom", 11)}));
    s.on(at(T0), ev(Event::Connected{}));
    auto out = s.on(at(T0), srv(welcome(meeting("m1", "zoom"))));
    // The third action starts session 1 on call 10 with screen capture on, taken from the
    // settings.
    EXPECT_EQ(out[2], (Action{Action::StartListening{call("zoom", 10), 1, true}}));
    ASSERT_TRUE(s.listening);
    const Listening& l = *s.listening;
    EXPECT_EQ(l.app, "zoom");
    EXPECT_EQ(l.call, call("zoom", 10));
    EXPECT_EQ(l.project_id, "p2");
    // The start time is T0 - 30'000 rather than now, so it comes from the meeting, while the end
    // is now plus listen_for, T0 + 60'000.
    EXPECT_EQ(l.started_at, T0 - 30'000);
    EXPECT_EQ(l.ends_at, T0 + 60'000);
    EXPECT_TRUE(l.told);
    // Nothing has been confirmed, captured or reported yet, and the call has not been seen to go
    // away.
    EXPECT_FALSE(l.confirmed || l.mic || l.audio || l.screen || l.reported || l.call_gone_since);

    // A meeting of the whole computer, with a start time in the future, starts now.
    State w = signed_in();
    w.on(at(T0), ev(Event::Connected{}));
    Meeting m = meeting("m2");
    m.started_at = T0 + 1;
    out = w.on(at(T0), srv(welcome(m)));
    EXPECT_EQ(texts(out)[2], "StartListening(#1, whole computer, screen false)");
    EXPECT_EQ(texts(out)[3], "Notify(Listening again: Corvale started again and goes on listening to the computer's audio.)");
    EXPECT_EQ(w.listening->started_at, T0);
    EXPECT_EQ(w.listening->app, "system");
}

// Stopping while offline ends the session locally and leaves an ended-meeting record. The next
// welcome that still shows m1 resumes it only to end it, and starts no session.
TEST(StateServerWelcome, MeetingWeStoppedOfflineIsClosed) {
    State s = ready();
    s.on(at(T0), calls({call("zoom", 10)}));
    s.on(at(T0), cmd(Command::Listen{10}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1", "zoom")}));
    s.on(at(T0), ev(Event::Disconnected{}));
    // The stop cannot reach the server while offline; that is what leaves the ended-meeting
    // record.
    s.on(at(T0), cmd(Command::Stop{}));
    s.on(at(T0), ev(Event::Connected{}));
    EXPECT_EQ(texts(s.on(at(T0), srv(welcome(meeting("m1", "zoom"))))),
              (Texts{"Send(meeting_resume)", "Send(meeting_end)", "RefreshTray"}));
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(s.last_meeting, EndedMeeting{"m1"});
    // Until the server confirms the end, every welcome that still holds it closes it again...
    s.on(at(T0), ev(Event::Disconnected{}));
    s.on(at(T0), ev(Event::Connected{}));
    EXPECT_EQ(texts(s.on(at(T0), srv(welcome(meeting("m1", "zoom"))))),
              (Texts{"Send(meeting_resume)", "Send(meeting_end)", "RefreshTray"}));
    // ...and once it has, a meeting left open is taken up as a new session.
    s.on(at(T0), srv(ServerMessage::MeetingEnded{"m1", ""}));
    EXPECT_FALSE(s.last_meeting);
    s.on(at(T0), ev(Event::Disconnected{}));
    s.on(at(T0), ev(Event::Connected{}));
    auto out = texts(s.on(at(T0), srv(welcome(meeting("m1", "zoom")))));
    // With no record left, the open meeting is taken up as session #2, since #1 was the session
    // that was stopped.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], "StartListening(#2, zoom, screen false)");
}

// With auto_listen on, a welcome without a meeting starts listening to a seen call. Call 10 is in
// the stopped list, so the session goes to call 2 instead.
TEST(StateServerWelcome, AutoListensToASeenCall) {
    StateStart start = base_start();
    start.settings.auto_listen = true;
    State s = signed_in(start);
    s.on(at(T0), calls({call("browser", 1), call("zoom", 10), call("meet", 2)}));
    s.on(at(T0), cmd(Command::Listen{10}));  // without a project: refused
    s.project = "p1";
    // Writing stopped directly marks call 10 as one the user stopped, which auto-listening passes
    // over.
    s.stopped = {call("zoom", 10)};
    s.on(at(T0), ev(Event::Connected{}));
    auto out = texts(s.on(at(T0), srv(welcome())));
    // The refused Listen used no session number, since the new session is #1.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "StartListening(#1, meet, screen false)");
}

// Denied acts in three ways, depending on whether a pairing, a signed-in account, or neither is
// present.
TEST(StateServerDenied, ThreeCases) {
    // During a one-shot pairing.
    State p = asking(true);
    EXPECT_EQ(texts(p.on(at(T0), srv(ServerMessage::Denied{"Too many devices."}))),
              (Texts{"Disconnect", "Notify(Could not connect to Corvale: Too many devices.)", "RefreshTray", "Quit(failed)"}));
    // A denied pairing is dropped and the connection is closed, and a one-shot run quits with a
    // failure.
    EXPECT_FALSE(p.pairing);
    EXPECT_EQ(p.connection, Connection::Closed);

    // Signed in, listening, with tickets sent and waiting.
    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    s.on(at(T0), ev(Event::Ticket{1}));
    // Ticket 1 was sent to the server and ticket 2 is still waiting; both must be refused.
    s.tickets_waiting = {2};
    auto out = texts(s.on(at(T0), srv(ServerMessage::Denied{"Removed."})));
    // The session is ended and stopped first, then every ticket is refused, oldest first, before
    // the token is forgotten and the connection dropped.
    EXPECT_EQ(out, (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray",
                          "WebTicket(#1, refused: Corvale disconnected this computer.)",
                          "WebTicket(#2, refused: Corvale disconnected this computer.)", "ForgetToken(…)", "Disconnect",
                          "RefreshTray"}));
    // Token, user, session and projects all go.
    EXPECT_FALSE(s.token || s.user || s.listening);
    EXPECT_TRUE(s.projects.empty());
    EXPECT_FALSE(s.last_meeting);  // nothing to settle with a server that refused us
    EXPECT_EQ(s.connection, Connection::Closed);
    // Disconnected once the shell found no other token.
    EXPECT_EQ(texts(s.on(at(T0), ev(Event::OtherToken{}))),
              (Texts{"Notify(Corvale disconnected this computer: Removed. Choose “Connect to Corvale…” in the menu to "
                     "connect it again.)",
                     "RefreshTray"}));

    // Neither.
    State n(base_start());
    // With no pairing and no token there is nothing to deny, and nothing happens.
    EXPECT_EQ(texts(n.on(at(T0), srv(ServerMessage::Denied{"No."}))), Texts{});
}

// The keychain's and the file's copies are kept apart: when the server refuses one, the other is
// tried before this computer counts as disconnected, and a refused token never comes back.
TEST(StateServerDenied, TheOtherKeptTokenIsTriedBeforeDisconnecting) {
    // The one-shot and normal runs must take the same path until the final disconnect, where only
    // the one-shot run quits.
    for (const bool one_shot : {false, true}) {
        SCOPED_TRACE(one_shot);
        StateStart start = base_start();
        start.token = "tok-1";
        start.quit_when_done = one_shot;
        // A one-shot run listens for 10'000 ms; a normal run has no limit.
        start.listen_for = one_shot ? std::optional<Millis>(10'000) : std::nullopt;
        State s(start);
        s.on(at(T0), ev(Event::Started{}));
        s.on(at(T0), ev(Event::Connected{}));
        s.on(at(T0), srv(welcome()));
        // Before the other stored copy is asked for, nothing is shown; only the refused token is
        // forgotten and the connection dropped.
        EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Denied{"Replaced."}))),
                  (Texts{"ForgetToken(…)", "Disconnect", "RefreshTray"}));
        // A different token offered by the stores is tried at once, with a log line and a new
        // connection.
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::OtherToken{"tok-2"}))),
                  (Texts{"Log(The server refused this computer's token; trying the other one kept for it.)", "Connect"}));
        EXPECT_EQ(s.token, "tok-2");
        const auto connected = s.on(at(T0), ev(Event::Connected{}));
        // The hello on the new connection carries tok-2.
        EXPECT_NE(std::find(connected.begin(), connected.end(),
                            Action{Action::Send{ClientMessage{ClientMessage::Hello{"tok-2", s.device()}}}}),
                  connected.end());
        // That one refused too, and the stores offer the first again: disconnected.
        s.on(at(T0), srv(ServerMessage::Denied{"Also replaced."}));
        Texts expected{"Notify(Corvale disconnected this computer: Also replaced. Choose “Connect to Corvale…” in the "
                       "menu to connect it again.)",
                       "RefreshTray"};
        if (one_shot) expected.push_back("Quit(failed)");
        // tok-1 was refused earlier, so it is not tried again. The computer now counts as
        // disconnected, and a one-shot run also quits with a failure.
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::OtherToken{"tok-1"}))), expected);
        EXPECT_FALSE(s.token);
        // An answer nobody waits for changes nothing.
        EXPECT_EQ(texts(s.on(at(T0), ev(Event::OtherToken{"tok-3"}))), Texts{});
        EXPECT_FALSE(s.token);
    }
}

// What a forget takes: the token the server refused, and only that one (a newer one may be kept
// beside it); every copy when the user signs out or pairs anew.
TEST(StateForgetToken, TakesOnlyTheRefusedTokenWhenTheServerRefusedIt) {
    // Three ways of holding a token: from a pairing, from switching to another account's server,
    // and from a stored token when pairing is asked for at start.
    const auto paired = [] {
        State s = asking();
        s.on(at(T0), srv(ServerMessage::Paired{"tok-paired", User{"u1", "Ana"}, "dev1"}));
        return s;
    };
    const auto switched = [] {
        State s = signed_in();
        s.on(at(T0), ev(Event::Switched{"https://beta.corvale.app", std::nullopt, "tok-beta"}));
        s.on(at(T0), ev(Event::Connected{}));
        return s;
    };
    const auto pair_again = [] {
        StateStart start = base_start();
        start.token = "tok-1";
        start.pair_at_start = true;
        State s(start);
        // The account is set by hand so that this state counts as having an account to pair anew.
        s.account = "acme";
        return s;
    };
    // The refusal shared by the first four cases.
    const Event denied = srv(ServerMessage::Denied{"Removed."});
    struct Case {
        const char* what;
        std::function<State()> make;
        Event event;
        // The token a forget must name; nullopt means every stored copy.
        std::optional<std::string> refused;
    } cases[] = {
        {"denied, the token loaded at start", [] { return ready(); }, denied, "tok-1"},
        {"denied before the welcome", [] {
             State s = signed_in();
             s.on(at(T0), ev(Event::Connected{}));
             return s;
         }, denied, "tok-1"},
        {"denied, the token of a pairing", paired, denied, "tok-paired"},
        {"denied, the token of another account", switched, denied, "tok-beta"},
        {"the user signs out", [] { return ready(); }, cmd(Command::SignOut{}), std::nullopt},
        {"--pair with a token kept", pair_again, ev(Event::Started{}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        State s = c.make();
        const std::vector<Action> out = s.on(at(T0), c.event);
        std::vector<Action> forgets;
        // Only ForgetToken actions are kept, so the check does not depend on what else the event
        // produced.
        std::copy_if(out.begin(), out.end(), std::back_inserter(forgets),
                     [](const Action& a) { return a.is<Action::ForgetToken>(); });
        // Exactly one forget per event; on failure the whole action list is printed.
        ASSERT_EQ(forgets.size(), 1u) << ::testing::PrintToString(texts(out));
        EXPECT_EQ(forgets[0], (Action{Action::ForgetToken{c.refused}}));
        // After any of these events, the state holds no token at all.
        EXPECT_FALSE(s.token);
    }
}

// Listening to zoom 10, told, not yet confirmed.
State told_session() {
    // Seeing call 10 and issuing Listen gives session #1, told to the server but not yet
    // confirmed.
    State s = ready();
    s.on(at(T0), calls({call("zoom", 10)}));
    s.on(at(T0), cmd(Command::Listen{10}));
    return s;
}

// The first Meeting for a told session confirms it and starts streaming. If the capture state
// reported locally differs from the server's view, it is sent back right after.
TEST(StateServerMeeting, FirstConfirmsAndStreams) {
    State s = told_session();
    Meeting m = meeting("m1", "zoom");
    // The server's view is (true, false, false), while the capture thread reports (true, true,
    // false) below.
    m.external->capturing = Capturing{true, false, false};
    // The capture thread reports before the server confirms.
    s.on(at(T0), ev(Event::Capturing{1, true, true, false}));
    auto out = s.on(at(T0), srv(ServerMessage::Meeting{m}));
    // Stream and RefreshTray come first; the correction to the server's capture view comes last.
    ASSERT_EQ(texts(out), (Texts{"Stream(true)", "RefreshTray", "Send(capturing)"}));
    EXPECT_EQ(out[2], (Action{Action::Send{ClientMessage{ClientMessage::Capturing{true, true, false}}}}));
    EXPECT_TRUE(s.listening->confirmed);
    // Confirming adopts the meeting's project, p2.
    EXPECT_EQ(s.listening->project_id, "p2");
    EXPECT_EQ(s.listening->reported, (Capturing{true, true, false}));

    // Later ones only update, and report only when the server's view differs.
    m.external->capturing = Capturing{true, true, false};
    // Now the server's view equals what was reported, so nothing is sent.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Meeting{m}))), Texts{});
    m.external.reset();
    // Without external data the server's view is absent, which counts as differing, so the capture
    // state is sent again.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Meeting{m}))), Texts{"Send(capturing)"});
    // Another meeting is not ours.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Meeting{meeting("m2", "zoom")}))), Texts{});
    // The unrelated m2 leaves the session's meeting as m1.
    EXPECT_EQ(s.listening->meeting->id, "m1");
    // A new connection confirms again.
    s.on(at(T0), ev(Event::Disconnected{}));
    s.on(at(T0), ev(Event::Connected{}));
    // After reconnecting, the session is not told again until the welcome, so a Meeting in between
    // is ignored.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Meeting{m}))), Texts{});  // not told yet
    s.on(at(T0), srv(welcome(m)));
    // Once the welcome has told the server again, the next Meeting confirms the session afresh and
    // streaming restarts.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Meeting{m})))[0], "Stream(true)");
}

// The server ending our meeting stops the session and quotes the reason. A reason made only of
// whitespace, the ideographic space included, gets the default text. A one-shot run limited by
// --for also quits.
TEST(StateServerMeetingEnded, EndsOurSession) {
    struct Case {
        const char* name;
        std::string reason;
        bool one_shot_for;
        Texts expected;
    } cases[] = {
        {"reason", "the host left", false,
         {"Stream(false)", "StopListening", "Notify(Stopped listening: The meeting ended: the host left.)", "RefreshTray"}},
        {"blank reason", " \t\u3000", false,
         {"Stream(false)", "StopListening", "Notify(Stopped listening: The meeting ended in Corvale.)", "RefreshTray"}},
        {"one-shot --for", "", true,
         {"Stream(false)", "StopListening", "Notify(Stopped listening: The meeting ended in Corvale.)", "RefreshTray",
          "Quit"}},
    };
    for (const auto& c : cases) {
        StateStart start = base_start();
        if (c.one_shot_for) {
            // A 600'000 ms limit together with quit_when_done makes this the one-shot case.
            start.listen_for = 600'000;
            start.quit_when_done = true;
        }
        State s = ready(start);
        s.on(at(T0), calls({call("zoom", 10)}));
        s.on(at(T0), cmd(Command::Listen{10}));
        s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1", "zoom")}));
        EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::MeetingEnded{"m1", c.reason}))), c.expected) << c.name;
        EXPECT_FALSE(s.listening) << c.name;
        EXPECT_FALSE(s.last_meeting) << c.name;
        // The call the session listened to goes into the stopped list.
        EXPECT_EQ(s.stopped, std::vector<DetectedCall>{call("zoom", 10)}) << c.name;
    }
}

// A MeetingEnded for m1 clears the ended-meeting record if that record is m1 or carries no id; a
// record for m0 is kept. No actions follow either way.
TEST(StateServerMeetingEnded, ClearsOnlyAMatchingLastMeeting) {
    struct Case {
        std::optional<EndedMeeting> last;
        std::optional<EndedMeeting> after;
    } cases[] = {
        {EndedMeeting{"m1"}, std::nullopt},
        {EndedMeeting{}, std::nullopt},
        {EndedMeeting{"m0"}, EndedMeeting{"m0"}},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        State s = ready();
        s.last_meeting = c.last;
        EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::MeetingEnded{"m1", "x"}))), Texts{});
        EXPECT_EQ(s.last_meeting, c.after);
    }
    // Another meeting than the session's leaves the session alone.
    State s = told_session();
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1", "zoom")}));
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::MeetingEnded{"m2", "x"}))), Texts{});
    EXPECT_TRUE(s.listening);
}

// Agent text is trimmed of whitespace, no-break and em spaces included, and cut to 240 characters,
// not bytes, with an ellipsis added. So 241 two-byte or four-byte characters become 240 of them
// plus "…", and 242 characters with a space at each end fit whole.
TEST(StateServerAgent, TrimsAndCutsByCharacters) {
    // Builds a string of n copies of unit, so the limit can be tested with characters of different
    // byte lengths.
    auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        const char* name;
        AgentKind kind;
        std::string text;
        std::string expected;
    } cases[] = {
        {"said", AgentKind::Said, "  Ask about the budget.\n", "Notify(Ondrael: Ask about the budget.)"},
        {"suggested", AgentKind::Suggested, "\u00a0Mention Q3.\u2003", "Notify(Ondrael suggests: Mention Q3.)"},
        {"240 two-byte", AgentKind::Said, repeat("é", 240), "Notify(Ondrael: " + repeat("é", 240) + ")"},
        {"241 two-byte", AgentKind::Said, repeat("é", 241), "Notify(Ondrael: " + repeat("é", 240) + "…)"},
        {"241 four-byte", AgentKind::Said, repeat("😀", 241), "Notify(Ondrael: " + repeat("😀", 240) + "…)"},
        {"240 after trimming", AgentKind::Said, " " + repeat("a", 240) + " ", "Notify(Ondrael: " + repeat("a", 240) + ")"},
        {"blank", AgentKind::Said, " \n ", "Notify(Ondrael: )"},
    };
    for (const auto& c : cases) {
        State s(base_start());  // no other condition: not even a session
        // The said and suggested kinds only change the notification's title; a blank text still
        // notifies, with an empty body.
        EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Agent{"m9", c.kind, c.text}))), Texts{c.expected}) << c.name;
    }
}

// An error while the session is told but unconfirmed ends that session and notifies. Once the
// session is confirmed, or when idle, the error is only logged.
TEST(StateServerError, EndsAnUnconfirmedSessionElseLogs) {
    State s = told_session();
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Error{"No such project."}))),
              (Texts{"Send(meeting_end)", "Stream(false)", "StopListening",
                     "Notify(Could not listen to the call: No such project.)", "RefreshTray"}));
    EXPECT_FALSE(s.listening);

    State c = told_session();
    c.on(at(T0), srv(ServerMessage::Meeting{meeting("m1", "zoom")}));
    EXPECT_EQ(texts(c.on(at(T0), srv(ServerMessage::Error{"Slow down."}))), Texts{"Log(The server says: Slow down.)"});
    EXPECT_TRUE(c.listening);

    State idle = ready();
    EXPECT_EQ(texts(idle.on(at(T0), srv(ServerMessage::Error{"Hm."}))), Texts{"Log(The server says: Hm.)"});
}

// Ticket answers go to sent tickets oldest first. A missing or empty ticket counts as a refusal.
// The same refusal text is shown again only once 600'000 ms have passed since it was shown, while
// another text is shown at once.
TEST(StateServerWebTicket, AnswersInOrderAndThrottlesRefusals) {
    State s = ready();
    // An answer with no ticket sent is dropped.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::WebTicket{"t", std::nullopt, std::nullopt}))), Texts{});
    for (std::uint64_t id = 1; id <= 6; ++id) s.on(at(T0), ev(Event::Ticket{id}));

    auto out = s.on(at(T0), srv(ServerMessage::WebTicket{"secret-ticket", T0 + 60'000, std::nullopt}));
    // texts() hides the ticket as "…"; the next line checks the real value.
    ASSERT_EQ(texts(out), Texts{"WebTicket(#1, …)"});
    EXPECT_EQ(out[0], (Action{Action::WebTicket{1, TicketReply::of_ticket("secret-ticket")}}));

    const std::string denied = "Corvale did not let this window sign in.";
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, std::nullopt}))),
              (Texts{"Notify(Corvale's window could not sign in: " + denied + ")", "WebTicket(#2, refused: " + denied + ")"}));
    // The same refusal within ten minutes: answered, not shown again.
    EXPECT_EQ(texts(s.on(at(T0 + 599'999), srv(ServerMessage::WebTicket{"", std::nullopt, std::nullopt}))),
              Texts{"WebTicket(#3, refused: " + denied + ")"});
    // Exactly ten minutes after it was shown: shown again.
    EXPECT_EQ(texts(s.on(at(T0 + 600'000), srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, std::nullopt}))),
              (Texts{"Notify(Corvale's window could not sign in: " + denied + ")", "WebTicket(#4, refused: " + denied + ")"}));
    // Another reason is shown at once.
    EXPECT_EQ(texts(s.on(at(T0 + 600'001), srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, "Signed out."}))),
              (Texts{"Notify(Corvale's window could not sign in: Signed out.)", "WebTicket(#5, refused: Signed out.)"}));
    // A ticket in between forgets the last refusal.
    s.on(at(T0 + 600'002), ev(Event::Ticket{7}));
    // This success answers ticket 6 and clears the remembered refusal.
    s.on(at(T0 + 600'002), srv(ServerMessage::WebTicket{"t2", std::nullopt, std::nullopt}));
    EXPECT_FALSE(s.refusal);
    // With no refusal remembered, the same text as before is shown again at once.
    EXPECT_EQ(texts(s.on(at(T0 + 600'003), srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, "Signed out."}))),
              (Texts{"Notify(Corvale's window could not sign in: Signed out.)", "WebTicket(#7, refused: Signed out.)"}));
    // Seven tickets sent, seven answered; none is left waiting.
    EXPECT_TRUE(s.tickets_sent.empty());
}

// An update is offered only for a version newer than the running 0.3.7 with a lower-case https
// address that has no leading space. The same version and address change nothing. The same version
// from a new address is logged and stored but not offered again.
TEST(StateServerUpdate, OffersNewerHttpsVersionsOnce) {
    const std::string url = "https://corvale.app/download/2.0";
    const Texts offered = {"Log(Corvale 2.0 is out (this is 0.3.7): " + url + ")",
                           "OfferUpdate(Corvale 2.0 is available: " + url + ")", "RefreshTray"};
    State s = ready();
    auto out = s.on(at(T0), srv(ServerMessage::Update{"2.0", url}));
    ASSERT_EQ(texts(out), offered);
    EXPECT_EQ(out[1], (Action{Action::OfferUpdate{
                          "Corvale 2.0 is available",
                          "This is Corvale 0.3.7. Download the new version now? Later, it stays in Corvale's menu, "
                          "under “Download Corvale 2.0…”.",
                          url}}));
    EXPECT_EQ(s.update, (Update{"2.0", url}));
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Update{"2.0", url}))), Texts{});
    // The same version from another address: logged and kept, not asked again.
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Update{"2.0", url + "b"}))),
              (Texts{"Log(Corvale 2.0 is out (this is 0.3.7): " + url + "b)", "RefreshTray"}));
    EXPECT_EQ(s.update->url, url + "b");

    struct Case {
        std::string version, url;
    } ignored[] = {
        {"2.0", "http://corvale.app/d"}, {"2.0", "HTTPS://corvale.app/d"}, {"2.0", " https://corvale.app/d"},
        {"0.3.7", url},                  {"0.3.7.0", url},                  {"1.x", url},
        {"0.3.6", url},
    };
    for (const auto& c : ignored) {
        State f = ready();
        EXPECT_EQ(texts(f.on(at(T0), srv(ServerMessage::Update{c.version, c.url}))), Texts{}) << c.version << " " << c.url;
        EXPECT_FALSE(f.update);
    }
}

// Each version is offered at most once per run, even when the server alternates between two, while
// the stored update keeps following the latest message.
TEST(StateServerUpdate, AVersionIsAskedAboutOnceARun) {
    const std::string url = "https://corvale.app/download/";
    State s = ready();
    // A server that alternates: each version is asked about once; later the menu entry follows.
    const auto offers = [&](const std::string& version) {
        std::size_t n = 0;
        for (const Action& a : s.on(at(T0), srv(ServerMessage::Update{version, url + version}))) n += a.is<Action::OfferUpdate>();
        return n;
    };
    EXPECT_EQ(offers("2.0"), 1u);
    EXPECT_EQ(offers("2.1"), 1u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(offers(i % 2 ? "2.0" : "2.1"), 0u);
        EXPECT_EQ(s.update->version, i % 2 ? "2.0" : "2.1");
    }
    // Another account's state of the same run remembers them.
    State other = s.for_account(base_start());
    EXPECT_TRUE(texts(other.on(at(T0), srv(ServerMessage::Update{"2.0", url}))) ==
                (Texts{"Log(Corvale 2.0 is out (this is 0.3.7): " + url + ")", "RefreshTray"}));
    // What is remembered stays small, however many versions a server makes up.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(offers("3." + std::to_string(i)), 1u);
    EXPECT_LE(s.asked_updates.size(), 16u);
    EXPECT_EQ(s.asked_updates.back(), "3.999");
}

TEST(StateServer, HugeServerTextsAreCutWhereTheyAreShown) {
    // 16 << 20 is 16'777'216 bytes, far beyond any displayed limit.
    const std::string huge(16 << 20, 'x');
    // The expected display form: the first 240 characters followed by an ellipsis.
    const std::string cut = std::string(240, 'x') + "…";
    // The length of the longest rendered action, used to bound whatever a message shows.
    const auto longest = [](const std::vector<Action>& out) {
        std::size_t n = 0;
        for (const std::string& t : texts(out)) n = std::max(n, t.size());
        return n;
    };
    State told = told_session();
    auto out = told.on(at(T0), srv(ServerMessage::Error{huge}));
    // A huge error still ends the unconfirmed session, and its notice carries the cut text.
    EXPECT_LT(longest(out), 1000u);
    EXPECT_NE(std::find(out.begin(), out.end(), Action{Action::Notify{"Could not listen to the call", cut}}), out.end());

    State idle = ready();
    EXPECT_EQ(texts(idle.on(at(T0), srv(ServerMessage::Error{huge}))), Texts{"Log(The server says: " + cut + ")"});

    State denied = asking();
    out = denied.on(at(T0), srv(ServerMessage::Denied{huge}));
    EXPECT_NE(std::find(out.begin(), out.end(), Action{Action::Notify{"Could not connect to Corvale", cut}}), out.end());

    State signed_in = ready();
    out = signed_in.on(at(T0), srv(ServerMessage::Denied{huge}));
    EXPECT_LT(longest(out), 1000u);

    State paired = asking();
    EXPECT_LT(longest(paired.on(at(T0), srv(ServerMessage::Paired{"t", User{"u1", huge}, "d"}))), 1000u);

    State ticket = ready();
    ticket.on(at(T0), ev(Event::Ticket{1}));
    out = ticket.on(at(T0), srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, huge}));
    EXPECT_EQ(out, (std::vector<Action>{Action{Action::Notify{"Corvale's window could not sign in", cut}},
                                        Action{Action::WebTicket{1, TicketReply::refused(cut)}}}));

    State ended = told_session();
    ended.on(at(T0), srv(ServerMessage::Meeting{meeting("m1", "zoom")}));
    EXPECT_LT(longest(ended.on(at(T0), srv(ServerMessage::MeetingEnded{"m1", huge}))), 1000u);

    State projects = ready();
    projects.project = "gone";
    out = projects.on(at(T0), srv(ServerMessage::Projects{{{"p1", huge}}}));
    EXPECT_LT(longest(out), 1000u);
    // Project names are cut when stored, so the name looked up later is the cut form.
    EXPECT_EQ(projects.project_name("p1"), cut);
}

// Pong and messages the client does not recognise produce no actions.
TEST(StateServer, PongAndUnknownDoNothing) {
    State s = ready();
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Pong{}))), Texts{});
    EXPECT_EQ(texts(s.on(at(T0), srv(ServerMessage::Unknown{}))), Texts{});
}

}  // namespace
}  // namespace tarvex::test
