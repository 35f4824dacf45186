// Listening sessions: starting, numbering, stopping, following the call, automatic listening,
// the --listen request, announcements and the --for time.
#include <limits>

#include "state_fixture.hpp"

namespace tarvex::test {
namespace {

// Expected notice when a zoom call starts while ready. Here the project shows under the name the
// server gave it, Sales; before any welcome the bare id p1 appears instead, as in the first test.
const std::string listening_zoom = "Notify(Listening to the Zoom call: Ondrael follows it in Sales. Only you hear it, in Corvale.)";
// The same notice for the whole computer, which is called "this computer" rather than a call.
const std::string listening_computer =
    "Notify(Listening to this computer: Ondrael follows it in Sales. Only you hear it, in Corvale.)";
// Stop notice while the project is Sales; once a server Meeting message moves the meeting, the
// project named there replaces it.
const std::string stopped_sales = "Notify(Stopped listening: The meeting stays in Sales, in Corvale.)";

// Starting before the connection is up: listening begins at once, but meeting_start waits for the
// welcome, and told records whether it has gone out.
TEST(StateSessions, StartWhileClosedIsToldAtWelcome) {
    State s = signed_in();
    s.project = "p1";  // chosen earlier; the server has not said what it is called yet
    // Listen finds its call by pid in the last Calls event, so the call must be reported first.
    s.on(at(T0), calls({call("zoom", 10)}));
    auto out = s.on(at(T0), cmd(Command::Listen{10}));
    EXPECT_EQ(texts(out), (Texts{"StartListening(#1, zoom, screen false)",
                                 "Notify(Listening to the Zoom call: Ondrael follows it in p1. Only you hear it, in Corvale.)",
                                 "RefreshTray"}));
    // The structured action carries the detected call itself, session number 1 and screen false,
    // which the text form only summarises.
    EXPECT_EQ(out[0], (Action{Action::StartListening{call("zoom", 10), 1, false}}));
    ASSERT_TRUE(s.listening);
    EXPECT_FALSE(s.listening->told);
    // started_at is the command's time; ends_at stays empty because no --for time was given.
    EXPECT_EQ(s.listening->started_at, T0);
    EXPECT_FALSE(s.listening->ends_at);

    s.on(at(T0), ev(Event::Connected{}));
    // The welcome sends the start that was held back: one meeting_start with project id p1 and app
    // zoom, and no second StartListening.
    out = s.on(at(T0 + 1), srv(welcome()));
    ASSERT_EQ(texts(out), (Texts{"Send(meeting_start)", "RefreshTray"}));
    EXPECT_EQ(out[0], (Action{Action::Send{ClientMessage{ClientMessage::MeetingStart{"p1", "zoom", std::nullopt, "en"}}}}));
    EXPECT_TRUE(s.listening->told);
}

// When ready, meeting_start goes out before StartListening, so told is already true; the whole
// computer has app "system" and no call.
TEST(StateSessions, StartWhileReadyAndTheWholeComputer) {
    State s = ready();
    auto out = s.on(at(T0), cmd(Command::ListenSystem{}));
    ASSERT_EQ(texts(out), (Texts{"Send(meeting_start)", "StartListening(#1, whole computer, screen false)",
                                 listening_computer, "RefreshTray"}));
    EXPECT_EQ(out[0], (Action{Action::Send{ClientMessage{ClientMessage::MeetingStart{"p1", "system", std::nullopt, "en"}}}}));
    EXPECT_EQ(out[1], (Action{Action::StartListening{std::nullopt, 1, false}}));
    EXPECT_EQ(s.listening->app, "system");
    EXPECT_TRUE(s.listening->told);
}

TEST(StateSessions, ScreenSettingGoesWithACallOnly) {
    State s = ready();
    s.settings.screen = true;
    s.on(at(T0), calls({call("meet", 4)}));
    // The screen setting reaches StartListening for a call; index 1 follows the leading
    // Send(meeting_start).
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::Listen{4})))[1], "StartListening(#1, meet, screen true)");
    s.on(at(T0), cmd(Command::Stop{}));
    // Numbers keep counting across a stop, so this is #2; the whole computer gets screen false
    // although the setting is on.
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::ListenSystem{})))[1], "StartListening(#2, whole computer, screen false)");
}

// The session counter advances only for starts that actually begin listening.
TEST(StateSessions, NumberingSkipsRefusedStarts) {
    State no_token(base_start());
    // Without a token the start is refused with a notice alone and no counter step.
    EXPECT_EQ(texts(no_token.on(at(T0), cmd(Command::ListenSystem{}))),
              Texts{"Notify(Corvale is not connected: Choose “Connect to Corvale…” in the menu first.)"});
    EXPECT_EQ(no_token.session_counter, 0u);

    State no_project = signed_in();
    // Signed in but not yet welcomed there is no project, so this start is refused too.
    EXPECT_EQ(texts(no_project.on(at(T0), cmd(Command::ListenSystem{}))),
              Texts{"Notify(No project for this call: Corvale has no project to keep the meeting in yet. Try again "
                    "once it is connected.)"});
    EXPECT_EQ(no_project.session_counter, 0u);
    EXPECT_FALSE(no_project.listening);

    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    EXPECT_EQ(s.listening->session, 1u);
    // A second start while one listens is dropped whole.
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::ListenSystem{}))), Texts{});
    s.on(at(T0), cmd(Command::Stop{}));
    s.on(at(T0), cmd(Command::ListenSystem{}));
    // Neither refusal nor the dropped second start used a number, so the start after the stop is
    // #2.
    EXPECT_EQ(s.listening->session, 2u);
}

TEST(StateSessions, StopReadyAndClosed) {
    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    // Stopping while ready sends meeting_end before the stream and capture stop.
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::Stop{}))),
              (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", stopped_sales, "RefreshTray"}));
    // The ended meeting is recorded even when the server never sent a Meeting message, with an
    // empty id.
    EXPECT_EQ(s.last_meeting, EndedMeeting{});  // present, without id

    s.on(at(T0), cmd(Command::ListenSystem{}));
    // The server's Meeting message gives the session the id m2 and moves it to the Support
    // project.
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m2")}));
    s.on(at(T0), ev(Event::Disconnected{}));
    // While disconnected meeting_end is skipped, but local capture still stops and m2 is kept as
    // the last meeting.
    auto out = s.on(at(T0), cmd(Command::Stop{}));
    // The meeting now belongs to Support, as the server said.
    EXPECT_EQ(texts(out), (Texts{"Stream(false)", "StopListening",
                                 "Notify(Stopped listening: The meeting stays in Support, in Corvale.)", "RefreshTray"}));
    EXPECT_EQ(s.last_meeting, EndedMeeting{"m2"});
    // A stop with nothing listening changes nothing and emits nothing.
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::Stop{}))), Texts{});
}

// Ready and listening to zoom pid 10, told, at T0.
State on_zoom(bool auto_listen = false) {
    // Helper for the call-rule tests; Calls comes before Listen so that pid 10 is found, and the
    // ready state means the start is told at once.
    StateStart start = base_start();
    start.settings.auto_listen = auto_listen;
    State s = ready(start);
    s.on(at(T0), calls({call("zoom", 10)}));
    s.on(at(T0), cmd(Command::Listen{10}));
    return s;
}

// Stop sequence once the listened zoom call has been missing for the full limit; the project named
// is Sales.
const Texts call_gone_stop = {"Send(meeting_end)", "Stream(false)", "StopListening",
                              "Notify(The Zoom call ended: Corvale stopped listening; the meeting stays in Sales.)",
                              "RefreshTray"};

// The call goes missing at T0+1,000. At 59,999 ms after that it still listens; at exactly 60,000
// ms it stops, so the limit is inclusive.
TEST(StateCallRules, MissedCallStopsAfterSixtySeconds) {
    // By Tick.
    State s = on_zoom();
    // A Calls event without the listened call only notes when it went missing.
    EXPECT_EQ(texts(s.on(at(T0 + 1'000), calls({}))), Texts{"RefreshTray"});
    EXPECT_EQ(s.listening->call_gone_since, T0 + 1'000);
    EXPECT_EQ(texts(s.on(at(T0 + 60'999), ev(Event::Tick{}))), Texts{"RefreshTray"});
    EXPECT_EQ(texts(s.on(at(T0 + 61'000), ev(Event::Tick{}))), call_gone_stop);
    EXPECT_FALSE(s.listening);

    // By Calls: still missing, before and at the limit.
    State c = on_zoom();
    c.on(at(T0 + 1'000), calls({}));
    // A repeated Calls event with nothing new emits nothing, not even RefreshTray, unlike a Tick.
    EXPECT_EQ(texts(c.on(at(T0 + 60'999), calls({}))), Texts{});
    // A Calls event can end the session as well: at the limit the stop comes first, then the new
    // meet call is announced, each with its own RefreshTray.
    auto out = texts(c.on(at(T0 + 61'000), calls({call("meet", 3)})));
    Texts expected = call_gone_stop;
    expected.push_back("Notify(Google Meet call detected: Choose “Listen to this call” in Corvale's menu so that Ondrael follows it.)");
    expected.push_back("RefreshTray");
    EXPECT_EQ(out, expected);
}

TEST(StateCallRules, CallThatComesBackKeepsTheSession) {
    State s = on_zoom();
    s.on(at(T0 + 1'000), calls({}));
    // The call comes back within the limit, which clears the missing mark, so a much later tick
    // keeps listening.
    EXPECT_EQ(texts(s.on(at(T0 + 30'000), calls({call("zoom", 10)}))), Texts{"RefreshTray"});
    EXPECT_FALSE(s.listening->call_gone_since);
    EXPECT_EQ(texts(s.on(at(T0 + 200'000), ev(Event::Tick{}))), Texts{"RefreshTray"});
    EXPECT_TRUE(s.listening);

    // Another process of the same app keeps it too, and so does the same process under another app.
    EXPECT_EQ(texts(s.on(at(T0 + 201'000), calls({call("zoom", 99)}))), Texts{"RefreshTray"});
    EXPECT_FALSE(s.listening->call_gone_since);
    s.on(at(T0 + 202'000), calls({call("browser", 10)}));
    EXPECT_FALSE(s.listening->call_gone_since);
}

// A whole-computer session has no call to miss, so an empty Calls event marks nothing and ticks
// never stop it.
TEST(StateCallRules, WholeComputerIsNeverMissed) {
    State s = ready();
    s.on(at(T0), calls({call("zoom", 10)}));
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0 + 1'000), calls({}));
    EXPECT_FALSE(s.listening->call_gone_since);
    EXPECT_EQ(texts(s.on(at(T0 + 100'000), ev(Event::Tick{}))), Texts{"RefreshTray"});
}

// Automatic listening takes a new non-browser call, keeps away from calls the user stopped, and
// forgets them once they vanish.
TEST(StateCallRules, AutoListenSkipsStoppedAndBrowserCalls) {
    StateStart start = base_start();
    start.settings.auto_listen = true;
    State s = ready(start);
    // A browser call alone: neither listened to nor announced.
    EXPECT_EQ(texts(s.on(at(T0), calls({call("browser", 5)}))), Texts{"RefreshTray"});
    EXPECT_FALSE(s.listening);

    auto out = texts(s.on(at(T0), calls({call("browser", 5), call("zoom", 10)})));
    // Zoom is taken although the browser call is listed first; the output ends with two
    // RefreshTray texts.
    EXPECT_EQ(out, (Texts{"Send(meeting_start)", "StartListening(#1, zoom, screen false)", listening_zoom, "RefreshTray",
                          "RefreshTray"}));
    // Stopping marks zoom pid 10 as stopped, so the same Calls list does not start it again.
    s.on(at(T0), cmd(Command::Stop{}));
    // The stopped call is not taken again while it stays...
    EXPECT_EQ(texts(s.on(at(T0), calls({call("browser", 5), call("zoom", 10)}))), Texts{});
    // ...but a new zoom call is.
    out = texts(s.on(at(T0), calls({call("browser", 5), call("zoom", 10), call("zoom", 11)})));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "StartListening(#2, zoom, screen false)");
    EXPECT_EQ(s.listening->call->pid, 11u);
    s.on(at(T0), cmd(Command::Stop{}));

    // When the stopped call goes away and comes back, it is a new call again.
    s.on(at(T0), calls({}));
    // An empty Calls event clears both the stopped and the offered sets, so zoom pid 10 is new
    // once more.
    EXPECT_TRUE(s.stopped.empty() && s.offered.empty());
    out = texts(s.on(at(T0), calls({call("zoom", 10)})));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "StartListening(#3, zoom, screen false)");

    // The browser call can still be listened to by hand.
    s.on(at(T0), cmd(Command::Stop{}));
    s.on(at(T0), calls({call("browser", 5)}));
    // Listen by pid still works for a browser call that automatic listening skips.
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::Listen{5})))[1], "StartListening(#4, browser, screen false)");
}

// Each present call is announced once until it disappears; browser calls are never announced.
TEST(StateCallRules, AnnouncesNewCallsOnce) {
    State s = ready();
    const std::string hint = ": Choose “Listen to this call” in Corvale's menu so that Ondrael follows it.)";
    EXPECT_EQ(texts(s.on(at(T0), calls({call("zoom", 10), call("browser", 5), call("meet", 7)}))),
              (Texts{"Notify(Zoom call detected" + hint, "Notify(Google Meet call detected" + hint, "RefreshTray"}));
    // The same calls in another order: nothing new, nothing changed.
    EXPECT_EQ(texts(s.on(at(T0), calls({call("meet", 7), call("zoom", 10), call("browser", 5)}))), Texts{});
    // A call that went away and came back is announced again.
    s.on(at(T0), calls({call("meet", 7)}));
    EXPECT_EQ(texts(s.on(at(T0), calls({call("meet", 7), call("zoom", 10)}))),
              (Texts{"Notify(Zoom call detected" + hint, "RefreshTray"}));

    // Without a token nothing is announced.
    State nobody(base_start());
    EXPECT_EQ(texts(nobody.on(at(T0), calls({call("zoom", 10)}))), Texts{"RefreshTray"});
}

// Automatic listening needs a project, either from being ready or chosen in the start settings.
TEST(StateCallRules, AutoListenNeedsReadyOrAProject) {
    StateStart start = base_start();
    start.settings.auto_listen = true;
    // Signed in but not ready, no project: announced instead.
    State s = signed_in(start);
    auto out = texts(s.on(at(T0), calls({call("zoom", 10)})));
    // The notice plus RefreshTray; rfind from position 0 only checks how the text begins.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("Notify(Zoom call detected", 0), 0u);
    EXPECT_FALSE(s.listening);

    // With a chosen project it starts while closed, without telling the server yet.
    start.project = "p1";
    State p = signed_in(start);
    EXPECT_EQ(texts(p.on(at(T0), calls({call("zoom", 10)})))[0], "StartListening(#1, zoom, screen false)");
}

// A --listen request for an app waits until such a call appears, then overrides the automatic
// choice.
TEST(StateListenRequest, StartsWithTheFirstMatchingCall) {
    StateStart start = base_start();
    start.listen_target = "zoom";
    start.settings.auto_listen = true;
    State s = signed_in(start);
    s.on(at(T0), ev(Event::Connected{}));
    // No zoom call at welcome: it waits.
    auto out = texts(s.on(at(T0), srv(welcome())));
    // At welcome the request is saved into settings, and the wait is logged rather than shown as a
    // notice.
    EXPECT_EQ(out, (Texts{"SaveSettings", "Log(Waiting for a Zoom call…)", "RefreshTray"}));
    EXPECT_FALSE(s.listen_started);
    // The request wins over automatic listening, which would take the meet call first.
    out = texts(s.on(at(T0), calls({call("meet", 3), call("zoom", 10)})));
    ASSERT_GE(out.size(), 2u);
    // Index 1 follows Send(meeting_start), since the state is ready after the welcome.
    EXPECT_EQ(out[1], "StartListening(#1, zoom, screen false)");
    EXPECT_TRUE(s.listen_started);
}

TEST(StateListenRequest, AtWelcome) {
    // Each case gives the requested target, the calls seen before connecting, whether the welcome
    // lists a project, the one-shot flag and the full expected output.
    struct Case {
        const char* name;
        std::string target;
        std::vector<DetectedCall> seen;
        bool with_project;
        bool one_shot;
        Texts expected;
    } cases[] = {
        {"system", "system", {}, true, false,
         {"SaveSettings", "Send(meeting_start)", "StartListening(#1, whole computer, screen false)", listening_computer,
          "RefreshTray", "RefreshTray"}},
        {"zoom seen", "zoom", {call("meet", 3), call("zoom", 10)}, true, false,
         {"SaveSettings", "Send(meeting_start)", "StartListening(#1, zoom, screen false)", listening_zoom, "RefreshTray",
          "RefreshTray"}},
        {"zoom not seen", "zoom", {call("meet", 3)}, true, true,
         {"SaveSettings", "Log(Waiting for a Zoom call…)", "RefreshTray"}},
        {"cannot start, one-shot", "system", {}, false, true,
         {"Notify(No project for this call: Corvale has no project to keep the meeting in yet. Try again once it is "
          "connected.)",
          "Log(Could not start listening.)", "Quit(failed)", "RefreshTray"}},
    };
    for (const auto& c : cases) {
        StateStart start = base_start();
        start.listen_target = c.target;
        start.quit_when_done = c.one_shot;
        State s = signed_in(start);
        // Calls are reported before connecting so that the welcome can match the request against
        // them.
        s.on(at(T0), calls(c.seen));
        s.on(at(T0), ev(Event::Connected{}));
        ServerMessage::Welcome w = welcome();
        // Without projects the start fails; in one-shot mode that failure logs and quits with
        // "failed".
        if (!c.with_project) w.projects.clear();
        EXPECT_EQ(texts(s.on(at(T0), srv(w))), c.expected) << c.name;
    }
}

// The request is used at the first welcome only; after a stop and a reconnect the next welcome
// starts nothing.
TEST(StateListenRequest, IsActedOnOnce) {
    StateStart start = base_start();
    start.listen_target = "system";
    State s = signed_in(start);
    s.on(at(T0), ev(Event::Connected{}));
    s.on(at(T0), srv(welcome()));
    ASSERT_TRUE(s.listening);
    s.on(at(T0), cmd(Command::Stop{}));
    s.on(at(T0), ev(Event::Disconnected{}));
    s.on(at(T0), ev(Event::Connected{}));
    EXPECT_EQ(texts(s.on(at(T0), srv(welcome()))), Texts{"RefreshTray"});
    EXPECT_FALSE(s.listening);
}

// With --for 10,000 ms and one-shot, the session stops at its end time and the quit follows 5,000
// ms after the stopping tick.
TEST(StateForTime, OneShotStopsThenQuits) {
    StateStart start = base_start();
    start.listen_for = 10'000;
    start.quit_when_done = true;
    State s = ready(start);
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    // ends_at is the start time plus the --for time.
    EXPECT_EQ(s.listening->ends_at, T0 + 10'000);
    EXPECT_EQ(texts(s.on(at(T0 + 9'999), ev(Event::Tick{}))), Texts{"RefreshTray"});
    // This tick comes 400 ms late; the log gives the time in whole seconds.
    EXPECT_EQ(texts(s.on(at(T0 + 10'400), ev(Event::Tick{}))),
              (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", "Log(Stopped listening after 10 s.)",
                     "RefreshTray"}));
    // The quit counts from the tick that stopped, 10,400 + 5,000, not from ends_at.
    EXPECT_EQ(s.quit_at, T0 + 15'400);
    // While the quit is pending, ticks emit nothing, not even RefreshTray.
    EXPECT_EQ(texts(s.on(at(T0 + 15'399), ev(Event::Tick{}))), Texts{});
    EXPECT_EQ(texts(s.on(at(T0 + 15'400), ev(Event::Tick{}))), Texts{"Quit"});
}

// The server's MeetingEnded for m1 quits at once and clears the pending quit time.
TEST(StateForTime, MeetingEndedQuitsAtOnce) {
    StateStart start = base_start();
    start.listen_for = 10'000;
    start.quit_when_done = true;
    State s = ready(start);
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    s.on(at(T0 + 10'000), ev(Event::Tick{}));
    ASSERT_TRUE(s.quit_at);
    EXPECT_EQ(texts(s.on(at(T0 + 11'000), srv(ServerMessage::MeetingEnded{"m1", "done"}))), Texts{"Quit"});
    EXPECT_FALSE(s.quit_at);
}

// Without one-shot the --for time still stops listening, but no quit is scheduled.
TEST(StateForTime, WithoutOneShotNoQuit) {
    StateStart start = base_start();
    start.listen_for = 1'000;
    State s = ready(start);
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0 + 1'000), ev(Event::Tick{}));
    EXPECT_FALSE(s.listening);
    EXPECT_FALSE(s.quit_at);
}

// Time sums near the top of Millis saturate: T0 plus max becomes max itself.
TEST(StateForTime, HugeDurationsSaturate) {
    constexpr Millis max = std::numeric_limits<Millis>::max();
    StateStart start = base_start();
    start.listen_for = max;
    start.quit_when_done = true;
    State s = ready(start);
    s.on(at(T0), cmd(Command::ListenSystem{}));
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    EXPECT_EQ(s.listening->ends_at, max);
    EXPECT_EQ(texts(s.on(at(max - 1), ev(Event::Tick{}))), Texts{"RefreshTray"});
    // The quit 5 s later cannot lie beyond the end of time: it comes with the same tick.
    auto out = texts(s.on(at(max), ev(Event::Tick{})));
    // Five stop texts and then Quit, all from one tick, because the quit time also saturates at
    // max.
    ASSERT_EQ(out.size(), 6u);
    // The logged duration is (max − T0) / 1000 whole seconds.
    EXPECT_EQ(out[3], "Log(Stopped listening after " + std::to_string((max - T0) / 1000) + " s.)");
    EXPECT_EQ(out[5], "Quit");
    EXPECT_FALSE(s.quit_at);
}

TEST(StateCallRules, MissedAfterTheTickIsNotGone) {
    // The clock went back between the Calls event and the tick.
    State c = on_zoom();
    c.on(at(T0 + 10'000), calls({}));
    // The tick at T0 comes before the missing mark at T0+10,000. The test holds that no time has
    // passed, so listening goes on.
    EXPECT_EQ(texts(c.on(at(T0), ev(Event::Tick{}))), Texts{"RefreshTray"});
    EXPECT_TRUE(c.listening);
}

// A session resumed from the welcome's meeting has an app but no call until a Calls event shows a
// call of that app.
TEST(StateSessions, ResumedSessionFindsItsCall) {
    State s = signed_in();
    s.settings.screen = true;
    s.on(at(T0), ev(Event::Connected{}));
    s.on(at(T0), srv(welcome(meeting("m1", "zoom"))));
    ASSERT_TRUE(s.listening);
    EXPECT_FALSE(s.listening->call);
    // The first Calls without zoom marks it missed; with zoom it takes the call and its window.
    auto out = s.on(at(T0 + 3'000), calls({call("meet", 2), call("zoom", 10)}));
    // Only StartScreen is emitted, for session #1, because the screen setting is on; listening
    // itself already resumed at welcome.
    EXPECT_EQ(texts(out), (Texts{"StartScreen(#1, zoom)", "RefreshTray"}));
    EXPECT_EQ(out[0], (Action{Action::StartScreen{call("zoom", 10), 1}}));
    EXPECT_EQ(s.listening->call, call("zoom", 10));
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// A resumed teams session whose app never shows up counts as missing from the first Calls event
// and ends 60,000 ms later.
TEST(StateSessions, ResumedCallNeverSeenEndsAsCallGone) {
    State s = signed_in();
    s.on(at(T0), ev(Event::Connected{}));
    s.on(at(T0), srv(welcome(meeting("m1", "teams"))));
    ASSERT_TRUE(s.listening);
    s.on(at(T0 + 3'000), calls({call("zoom", 10)}));
    // The zoom call does not match a session whose app is teams and that has no pid.
    EXPECT_EQ(s.listening->call_gone_since, T0 + 3'000);
    // Without a call of its own the title names no app.
    EXPECT_EQ(texts(s.on(at(T0 + 63'000), ev(Event::Tick{}))),
              (Texts{"Send(meeting_end)", "Stream(false)", "StopListening",
                     "Notify(The call ended: Corvale stopped listening; the meeting stays in Support.)",
                     "RefreshTray"}));
    // The ended id is the resumed meeting's, and nothing is added to stopped since the session had
    // no call.
    EXPECT_EQ(s.last_meeting, EndedMeeting{"m1"});
    EXPECT_TRUE(s.stopped.empty());
}

// Every text that names a call's app names a real one: an app without a label is "the call",
// and the whole computer is not a call at all.
TEST(StateTexts, NameOnlyRealApps) {
    // Each case gives an app and the phrases expected for it; zoom has a label, while skype has
    // none and falls back to "the call".
    struct Case {
        std::string app;
        std::string listening, ended, detected, resumed, waiting;
    } cases[] = {
        {"zoom", "Listening to the Zoom call", "The Zoom call ended", "Zoom call detected",
         "Corvale started again during the Zoom call and goes on listening.", "Waiting for a Zoom call…"},
        {"skype", "Listening to the call", "The call ended", "Call detected",
         "Corvale started again during the call and goes on listening.", "Waiting for a call…"},
    };
    // True when any text contains the given part.
    auto has = [](const Texts& out, const std::string& part) {
        return std::any_of(out.begin(), out.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    for (const auto& c : cases) {
        State s = ready();
        auto out = texts(s.on(at(T0), calls({call(c.app, 10)})));
        EXPECT_TRUE(has(out, "Notify(" + c.detected + ": ")) << c.app;
        out = texts(s.on(at(T0), cmd(Command::Listen{10})));
        EXPECT_TRUE(has(out, "Notify(" + c.listening + ": ")) << c.app;
        // The call vanishes at T0, so the tick at T0+60,000 reaches the limit exactly.
        s.on(at(T0), calls({}));
        out = texts(s.on(at(T0 + 60'000), ev(Event::Tick{})));
        EXPECT_TRUE(has(out, "Notify(" + c.ended + ": ")) << c.app;

        // The call is seen before connecting, so the welcome that resumes the meeting can find it.
        State resumed = signed_in();
        resumed.on(at(T0), calls({call(c.app, 10)}));
        resumed.on(at(T0), ev(Event::Connected{}));
        out = texts(resumed.on(at(T0), srv(welcome(meeting("m1", c.app)))));
        EXPECT_TRUE(has(out, "Notify(Listening again: " + c.resumed + ")")) << c.app;

        StateStart start = base_start();
        start.listen_target = c.app;
        State waiting = signed_in(start);
        waiting.on(at(T0), ev(Event::Connected{}));
        out = texts(waiting.on(at(T0), srv(welcome())));
        EXPECT_TRUE(has(out, "Log(" + c.waiting + ")")) << c.app;
    }
    // A resumed whole-computer session speaks of the computer's audio, not of a call.
    State computer = signed_in();
    computer.on(at(T0), ev(Event::Connected{}));
    EXPECT_TRUE(has(texts(computer.on(at(T0), srv(welcome(meeting("m1", "system"))))),
                    "Notify(Listening again: Corvale started again and goes on listening to the computer's audio.)"));
}

}  // namespace
}  // namespace tarvex::test
