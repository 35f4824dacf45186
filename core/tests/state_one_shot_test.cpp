// How runs for scripts end: a one-shot run quits once its pairing or its listening is done, and
// says with the quit whether it failed, which becomes the process's exit status.
#include <functional>

#include "outbox.hpp"
#include "state_fixture.hpp"

namespace tarvex::test {
namespace {

const Texts stop_told = {"Send(meeting_end)", "Stream(false)", "StopListening"};
const std::string nothing_captured =
    "Notify(Could not listen to the call: Neither the microphone nor the call's audio could be captured.)";

// Takes a pairing state through approval at T0: the server first gives a code that expires 60 s
// later, then reports the device paired with a token. Neither a token save nor a welcome follows,
// so each case chooses the order of those two itself.
void approved(State& s) {
    s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, std::nullopt}));
    s.on(at(T0), srv(ServerMessage::Paired{"tok", User{"u1", "Ana"}, "dev"}));
}

// --listen system --for 10 (one-shot unless said otherwise), signed in and connected.
State listen_for(bool one_shot = true) {
    // A ten-second session on the "system" target. The one-shot flag decides whether the run quits
    // when that session ends.
    StateStart start = base_start();
    start.listen_target = "system";
    start.listen_for = 10'000;
    start.quit_when_done = one_shot;
    // signed_in adds the token and the account "acme", so the Connected event below leaves the
    // state waiting only for the server's welcome.
    State s = signed_in(start);
    s.on(at(T0), ev(Event::Connected{}));
    return s;
}

// The same with its session started at the welcome (session 1, told, not yet confirmed).
State listening(bool one_shot = true) {
    State s = listen_for(one_shot);
    // Welcome is where the session starts, so the ten seconds count from T0.
    s.on(at(T0), srv(welcome()));
    return s;
}

// The same with the session's meeting confirmed by the server.
State confirmed(bool one_shot = true) {
    State s = listening(one_shot);
    // A Meeting message with the session's id "m1" is what confirms it. Later failures then report
    // lost frames instead of an unconfirmed meeting.
    s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
    return s;
}

// The session's time runs out at T0 + 10 s, the connection counts its frames (when `frames`),
// and the run quits 5 s later: what that quit comes with.
std::vector<Action> ran_its_time(State& s, std::optional<Event::Delivered> frames) {
    // Ten seconds after the welcome at T0, this tick ends the session.
    s.on(at(T0 + 10'000), ev(Event::Tick{}));
    // Delivered gives the frames sent first and the frames that arrived second: {104, 0} is
    // reported as "0 of 104 audio frames reached it".
    if (frames) s.on(at(T0 + 10'500), ev(*frames));
    // Only this last tick's actions are returned. Whatever the earlier events produced is dropped,
    // so cases compare the quit alone.
    return s.on(at(T0 + 15'000), ev(Event::Tick{}));
}

// --pair for the account "acme", with every attempt to connect failing since T0.
State offline_pairing(bool one_shot = true) {
    // connected=false: only Started has been seen, so no socket is open.
    State s = asking(one_shot, std::nullopt, false);
    // The first failure at T0 starts the two-minute stretch that the unreachable cases measure
    // from.
    s.on(at(T0), ev(Event::Unreachable{"ws://nowhere.example/desktop", "Connection refused"}));
    return s;
}

// What the shell says of the pairing's token once its save ended.
Event token_kept(std::optional<std::string> failure = std::nullopt) { return ev(Event::TokenSaved{std::move(failure)}); }
const std::string kept_nowhere =
    "the system keychain could not keep it (no Secret Service), and cannot write /home/u/.config/tarvex-desktop/"
    "tokens.json: Permission denied";

// All three capture flags are false for the given session, which the state treats as nothing
// captured at all.
Event nothing_captured_of(std::uint64_t session) { return ev(Event::Capturing{session, false, false, false}); }

// Each case builds a state with `before`, then runs `last` on it. Only the actions that `last`
// returns are compared, as their debug texts. Quit means exit status 0 and Quit(failed) means
// status 1.
TEST(StateOneShot, EndsAndSaysWhetherItFailed) {
    struct Case {
        const char* name;
        std::function<State()> before;
        std::function<std::vector<Action>(State&)> last;
        Texts expected;
    } cases[] = {
        // Done: exit status 0.
        {"paired", [] { return asking(true); },
         [](State& s) {
             // The token is saved before the welcome. The welcome then ends the run itself, adding
             // SaveSettings, a log line and Quit.
             approved(s);
             s.on(at(T0), token_kept());
             return s.on(at(T0), srv(welcome()));
         },
         {"SaveSettings", "Log(Connected to Corvale as Ana.)", "Quit"}},
        {"paired, the token kept after the welcome", [] { return asking(true); },
         [](State& s) {
             // The welcome comes first here, so it returns only SaveSettings (see the "token not
             // kept yet" case). The later save then brings a notification and the Quit.
             approved(s);
             s.on(at(T0), srv(welcome()));
             return s.on(at(T0), token_kept());
         },
         {"Notify(Connected to Corvale: Signed in as Ana.)", "Log(Connected to Corvale as Ana.)", "Quit"}},
        {"paired while the server holds a meeting open", [] { return asking(true); },
         [](State& s) {
             // A zoom call is detected and the welcome holds a meeting on zoom. Even so, a run
             // that only pairs just quits, without listening.
             s.on(at(T0), calls({call("zoom", 10)}));
             approved(s);
             s.on(at(T0), token_kept());
             return s.on(at(T0), srv(welcome(meeting("m1", "zoom"))));
         },
         {"SaveSettings", "Log(Connected to Corvale as Ana.)", "Quit"}},
        {"listened its time", [] { return confirmed(); },
         [](State& s) {
             // The session is confirmed and no frame count arrives. It ends at 10 s and quits at
             // 15 s without failing.
             s.on(at(T0 + 10'000), ev(Event::Tick{}));
             return s.on(at(T0 + 15'000), ev(Event::Tick{}));
         },
         {"Quit"}},
        {"listened its time, the last frames lost at the stop", [] { return confirmed(); },
         [](State& s) { return ran_its_time(s, Event::Delivered{200, 198}); }, {"Quit"}},
        {"listened its time, as much lost as the outbox keeps", [] { return confirmed(); },
         [](State& s) { return ran_its_time(s, Event::Delivered{200, 200 - Outbox::limit}); }, {"Quit"}},
        {"the server ended the meeting", [] { return listening(); },
         [](State& s) {
             // The server ended the meeting itself, so no meeting_end is sent back, unlike when
             // the user quits.
             s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
             return s.on(at(T0), srv(ServerMessage::MeetingEnded{"m1", ""}));
         },
         {"Stream(false)", "StopListening", "Notify(Stopped listening: The meeting ended in Corvale.)", "RefreshTray",
          "Quit"}},
        {"--pair --listen without --for: the server ended the meeting",
         [] {
             // Without --for the session has no end of its own. Only the server ending the meeting
             // lets this one-shot run quit.
             State s = asking(true, "system");
             approved(s);
             s.on(at(T0), srv(welcome()));
             s.on(at(T0), srv(ServerMessage::Meeting{meeting("m1")}));
             return s;
         },
         [](State& s) { return s.on(at(T0), srv(ServerMessage::MeetingEnded{"m1", ""})); },
         {"Stream(false)", "StopListening", "Notify(Stopped listening: The meeting ended in Corvale.)", "RefreshTray",
          "Quit"}},
        {"interrupted", [] { return listening(); }, [](State& s) { return s.on(at(T0), cmd(Command::Quit{})); },
         {"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray", "Quit"}},

        // Failed: exit status 1.
        {"paired, the token kept nowhere", [] { return asking(true); },
         [](State& s) {
             // A failed token save ends a one-shot pairing as failed, with a log line but no
             // notification, whether or not the welcome came first.
             approved(s);
             return s.on(at(T0), token_kept(kept_nowhere));
         },
         {"Log(The token could not be kept, so the next run will not be connected: " + kept_nowhere + ".)",
          "Quit(failed)"}},
        {"paired and welcomed, the token kept nowhere", [] { return asking(true); },
         [](State& s) {
             approved(s);
             s.on(at(T0), srv(welcome()));
             return s.on(at(T0), token_kept(kept_nowhere));
         },
         {"Log(The token could not be kept, so the next run will not be connected: " + kept_nowhere + ".)",
          "Quit(failed)"}},
        {"pairing denied", [] { return asking(true); },
         [](State& s) { return s.on(at(T0), srv(ServerMessage::Denied{"Too many devices."})); },
         {"Disconnect", "Notify(Could not connect to Corvale: Too many devices.)", "RefreshTray", "Quit(failed)"}},
        {"pairing code expired", [] { return asking(true); },
         [](State& s) {
             // The code expires at T0 + 60 s, and a tick at exactly that moment already counts as
             // expired.
             s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, std::nullopt}));
             return s.on(at(T0 + 60'000), ev(Event::Tick{}));
         },
         {"Disconnect", "Notify(The pairing code expired: Choose “Connect to Corvale…” to get a new one.)", "RefreshTray",
          "Quit(failed)"}},
        {"denied with a token, and no other kept", [] { return listen_for(); },
         [](State& s) {
             // Denied alone does not quit here. The OtherToken event that follows does, failing
             // the run.
             s.on(at(T0), srv(ServerMessage::Denied{"Removed."}));
             return s.on(at(T0), ev(Event::OtherToken{}));
         },
         {"Notify(Corvale disconnected this computer: Removed. Choose “Connect to Corvale…” in the menu to connect it "
          "again.)",
          "RefreshTray", "Quit(failed)"}},
        {"listening could not start", [] { return listen_for(); },
         [](State& s) {
             // A welcome with no projects leaves the session nowhere to keep its meeting. Note
             // that in this case Quit(failed) comes before RefreshTray.
             ServerMessage::Welcome w = welcome();
             w.projects.clear();
             return s.on(at(T0), srv(w));
         },
         {"Notify(No project for this call: Corvale has no project to keep the meeting in yet. Try again once it is "
          "connected.)",
          "Log(Could not start listening.)", "Quit(failed)", "RefreshTray"}},
        {"the server refused the meeting", [] { return listening(); },
         [](State& s) { return s.on(at(T0), srv(ServerMessage::Error{"No room."})); },
         {"Send(meeting_end)", "Stream(false)", "StopListening", "Notify(Could not listen to the call: No room.)",
          "RefreshTray", "Quit(failed)"}},
        {"nothing captured", [] { return listening(); }, [](State& s) { return s.on(at(T0), nothing_captured_of(1)); },
         {"Send(meeting_end)", "Stream(false)", "StopListening", nothing_captured, "RefreshTray", "Quit(failed)"}},
        {"the meeting could not be asked for", [] { return listening(); },
         [](State& s) { return s.on(at(T0), ev(Event::Unsent{"meeting_start", "a text is not valid UTF-8"})); },
         {"Stream(false)", "StopListening",
          "Notify(Could not listen to the call: Corvale could not send \"meeting_start\" to the server: a text is not "
          "valid UTF-8.)",
          "RefreshTray", "Quit(failed)"}},
        {"no pairing code for two minutes", [] { return asking(true); },
         [](State& s) { return s.on(at(T0 + 120'000), ev(Event::Tick{})); },
         {"Log(Could not connect to Corvale: the server gave no pairing code within two minutes.)", "Quit(failed)"}},
        {"no pairing code for two minutes, every connection closing", [] { return asking(true); },
         [](State& s) {
             // From 5 s to 115 s in 5 s steps, the socket closes 23 times, each time reconnecting
             // a second later. These reconnects do not restart the two-minute wait for a code.
             for (Millis t = T0 + 5'000; t < T0 + 120'000; t += 5'000) {
                 s.on(at(t), ev(Event::Disconnected{}));
                 s.on(at(t + 1'000), ev(Event::Connected{}));
             }
             return s.on(at(T0 + 120'000), ev(Event::Tick{}));
         },
         {"Log(Could not connect to Corvale: the server gave no pairing code within two minutes.)", "Quit(failed)"}},
        {"the server was reached in between, and gave no pairing code", [] { return offline_pairing(); },
         [](State& s) {
             // The connection at 60 s breaks the unreachable stretch. At the deadline the failure
             // is therefore reported as a missing pairing code, not as an unreachable server.
             s.on(at(T0 + 60'000), ev(Event::Connected{}));
             s.on(at(T0 + 61'000), ev(Event::Disconnected{}));
             s.on(at(T0 + 62'000), ev(Event::Unreachable{"ws://nowhere.example/desktop", "refused"}));
             return s.on(at(T0 + 120'000), ev(Event::Tick{}));
         },
         {"Log(Could not connect to Corvale: the server gave no pairing code within two minutes.)", "Quit(failed)"}},
        {"approved, and no welcome for two minutes", [] { return asking(true); },
         [](State& s) {
             // The code arrives at 100 s with its expiry at 700 s, and approval comes at 200 s.
             // The welcome deadline is two minutes after approval: the tick at 319.999 s passes,
             // the one at 320 s fails.
             s.on(at(T0 + 100'000), srv(ServerMessage::PairCode{"ab12cd34", T0 + 700'000, std::nullopt}));
             s.on(at(T0 + 200'000), srv(ServerMessage::Paired{"tok", User{"u1", "Ana"}, "dev"}));
             s.on(at(T0 + 200'000), token_kept());
             s.on(at(T0 + 319'999), ev(Event::Tick{}));
             return s.on(at(T0 + 320'000), ev(Event::Tick{}));
         },
         {"Log(Could not connect to Corvale: the server did not welcome this computer within two minutes of its "
          "approval.)",
          "Quit(failed)"}},
        {"ran its time, the meeting never confirmed", [] { return listening(); },
         [](State& s) { return ran_its_time(s, Event::Delivered{104, 0}); },
         {"Log(Corvale never confirmed the meeting: 0 of 104 audio frames reached it.)", "Quit(failed)"}},
        {"ran its time, the meeting never confirmed, no count", [] { return listening(); },
         [](State& s) { return ran_its_time(s, std::nullopt); },
         {"Log(Corvale never confirmed the meeting.)", "Quit(failed)"}},
        {"ran its time after the server was gone", [] { return confirmed(); },
         [](State& s) {
             // After losing the server at 5 s the session still runs its time. With 60 of 398
             // frames arrived, the failure is blamed on the lost connection.
             s.on(at(T0 + 5'000), ev(Event::Disconnected{}));
             s.on(at(T0 + 5'000), ev(Event::Unreachable{"ws://nowhere.example/desktop", "refused"}));
             // Frames lost are 400 minus (399 minus the outbox limit), which is the limit plus
             // one. The "as much lost as the outbox keeps" case loses exactly the limit and still
             // succeeds.
             return ran_its_time(s, Event::Delivered{398, 60});
         },
         {"Log(The connection to Corvale was lost: 60 of 398 audio frames reached it.)", "Quit(failed)"}},
        {"ran its time, more lost than the outbox keeps", [] { return confirmed(); },
         [](State& s) { return ran_its_time(s, Event::Delivered{400, 399 - Outbox::limit}); },
         {"Log(Part of the audio did not reach Corvale: " + std::to_string(399 - Outbox::limit) +
              " of 400 audio frames reached it.)",
          "Quit(failed)"}},
        {"another run listens already", [] { return listening(); },
         [](State& s) {
             // CannotListen names session 1, the session started at the welcome.
             return s.on(at(T0), ev(Event::CannotListen{1, "Another run of Corvale is listening on this computer."}));
         },
         {"Send(meeting_end)", "Stream(false)", "StopListening",
          "Notify(Could not listen to the call: Another run of Corvale is listening on this computer.)", "RefreshTray",
          "Quit(failed)"}},
        {"the server cannot be reached for two minutes", [] { return offline_pairing(); },
         [](State& s) {
             // A second failure at 60 s does not restart the stretch begun at T0, so the deadline
             // is still T0 + 120 s. The message names the unreachable address.
             s.on(at(T0 + 60'000), ev(Event::Unreachable{"ws://nowhere.example/desktop", "refused"}));
             return s.on(at(T0 + 120'000), ev(Event::Tick{}));
         },
         {"Log(Could not connect to Corvale: ws://nowhere.example/desktop could not be reached for two minutes.)",
          "Quit(failed)"}},

        // Runs that go on waiting.
        {"paired and welcomed, the token not kept yet", [] { return asking(true); },
         [](State& s) {
             // Without the token saved, the one-shot run keeps waiting even though it is welcomed.
             approved(s);
             return s.on(at(T0), srv(welcome()));
         },
         {"SaveSettings"}},
        {"paired, the token kept nowhere, not one-shot", [] { return asking(false); },
         [](State& s) {
             // A run that is not one-shot notifies the user of the failed save and goes on.
             approved(s);
             return s.on(at(T0), token_kept(kept_nowhere));
         },
         {"Notify(Corvale could not keep this computer's token: This computer stays connected only until Corvale "
          "quits: " + kept_nowhere + ".)"}},
        {"--pair --listen, the token kept nowhere", [] { return asking(true, "system"); },
         [](State& s) {
             // With --listen as well, the run is there to listen, so a failed token save does not
             // end it.
             approved(s);
             s.on(at(T0), srv(welcome()));
             return s.on(at(T0), token_kept(kept_nowhere));
         },
         {"Notify(Corvale could not keep this computer's token: This computer stays connected only until Corvale "
          "quits: " + kept_nowhere + ".)"}},
        {"nothing captured, not one-shot", [] { return listening(false); },
         [](State& s) { return s.on(at(T0), nothing_captured_of(1)); },
         {"Send(meeting_end)", "Stream(false)", "StopListening", nothing_captured, "RefreshTray"}},
        {"one-shot, stopped by the user", [] { return listening(); },
         [](State& s) { return s.on(at(T0), cmd(Command::Stop{})); },
         {"Send(meeting_end)", "Stream(false)", "StopListening",
          "Notify(Stopped listening: The meeting stays in Sales, in Corvale.)", "RefreshTray"}},
        {"one-shot, the call is gone",
         [] {
             // The call is detected before the welcome, so make_ready's welcome starts a session
             // on zoom that would last 600 s.
             StateStart start = base_start();
             start.listen_target = "zoom";
             start.listen_for = 600'000;
             start.quit_when_done = true;
             State s = signed_in(start);
             s.on(at(T0), calls({call("zoom", 10)}));
             make_ready(s);
             return s;
         },
         [](State& s) {
             // The call disappears at T0. The tick 60 s later ends the session, but a one-shot run
             // stopped this way does not quit.
             s.on(at(T0), calls({}));
             return s.on(at(T0 + 60'000), ev(Event::Tick{}));
         },
         {"Send(meeting_end)", "Stream(false)", "StopListening",
          "Notify(The Zoom call ended: Corvale stopped listening; the meeting stays in Sales.)", "RefreshTray"}},
        {"the server cannot be reached, just short of two minutes", [] { return offline_pairing(); },
         [](State& s) { return s.on(at(T0 + 119'999), ev(Event::Tick{})); }, {}},
        {"no pairing code yet, just short of two minutes", [] { return asking(true); },
         [](State& s) { return s.on(at(T0 + 119'999), ev(Event::Tick{})); }, {}},
        {"a pairing code came: its expiry counts", [] { return asking(true); },
         [](State& s) {
             // Once a code has come, its expiry at 700 s rules instead of the two-minute wait. A
             // tick at 500 s, past that wait, therefore returns nothing.
             s.on(at(T0 + 100'000), srv(ServerMessage::PairCode{"ab12cd34", T0 + 700'000, std::nullopt}));
             return s.on(at(T0 + 500'000), ev(Event::Tick{}));
         },
         {}},
        {"no pairing code, not one-shot", [] { return asking(false); },
         [](State& s) { return s.on(at(T0 + 600'000), ev(Event::Tick{})); }, {}},
        {"ran its time while the server could not be reached", [] { return listening(); },
         [](State& s) {
             // The connection is lost right after the welcome, before the meeting is confirmed.
             s.on(at(T0), ev(Event::Disconnected{}));
             s.on(at(T0), ev(Event::Unreachable{"ws://nowhere.example/desktop", "refused"}));
             // Its time ran out long ago by now: 5 s until the quit, which the unreachable
             // server does not hasten, and which says what the session delivered.
             auto out = s.on(at(T0 + 120'000), ev(Event::Tick{}));
             // Both ticks' actions are joined: the first stops the session, the second brings the
             // failed quit.
             for (auto& a : s.on(at(T0 + 125'000), ev(Event::Tick{}))) out.push_back(std::move(a));
             return out;
         },
         {"Stream(false)", "StopListening", "Log(Stopped listening after 120 s.)", "RefreshTray",
          "Log(Corvale never confirmed the meeting.)", "Quit(failed)"}},
        {"the server cannot be reached, not one-shot", [] { return offline_pairing(false); },
         [](State& s) { return s.on(at(T0 + 600'000), ev(Event::Tick{})); }, {}},
        {"pairing denied, not one-shot", [] { return asking(false); },
         [](State& s) { return s.on(at(T0), srv(ServerMessage::Denied{"Too many devices."})); },
         {"Disconnect", "Notify(Could not connect to Corvale: Too many devices.)", "RefreshTray"}},
    };
    // Each case starts from a fresh state built by its own `before`, so no case depends on
    // another.
    for (const auto& c : cases) {
        State s = c.before();
        // The case name is printed with a failure to tell which row broke.
        EXPECT_EQ(texts(c.last(s)), c.expected) << c.name;
    }
}

// One line for each stretch without a connection, in every run; the log holds each attempt.
TEST(StateUnreachable, SaysOnceForEachStretchWithoutAConnection) {
    // Every failed attempt gives the same event. Only the first of each stretch returns the log
    // line.
    const Event failed = ev(Event::Unreachable{"ws://nowhere.example/desktop", "Connection refused"});
    const Texts said = {"Log(cannot reach ws://nowhere.example/desktop, trying again)"};
    State s = signed_in();
    s.on(at(T0), ev(Event::Started{}));
    EXPECT_EQ(texts(s.on(at(T0), failed)), said);
    // A second failure a second later, in the same stretch, returns nothing.
    EXPECT_EQ(texts(s.on(at(T0 + 1'000), failed)), Texts{});
    // Connecting, even briefly, ends the stretch, so the failure at 5 s logs again.
    s.on(at(T0 + 3'000), ev(Event::Connected{}));
    s.on(at(T0 + 4'000), ev(Event::Disconnected{}));
    EXPECT_EQ(texts(s.on(at(T0 + 5'000), failed)), said);
}

TEST(StateOneShot, PairingOnlyStartsNothingOfAHeldMeeting) {
    // asking(true) with no listen target: a one-shot run that only pairs.
    State s = asking(true);
    s.on(at(T0), calls({call("zoom", 10)}));
    approved(s);
    s.on(at(T0), srv(welcome(meeting("m1", "zoom"))));
    EXPECT_FALSE(s.listening);
    // session_counter stays 0, so no session was ever started.
    EXPECT_EQ(s.session_counter, 0u);
    // Nothing of the meeting was ended either, so the next run still finds it to resume.
    EXPECT_FALSE(s.last_meeting);

    // With --listen as well the run is there to listen: the held meeting is taken up.
    State both = asking(true, "zoom");
    // The zoom call is detected first, so the held meeting's app matches a running call.
    both.on(at(T0), calls({call("zoom", 10)}));
    approved(both);
    auto out = texts(both.on(at(T0), srv(welcome(meeting("m1", "zoom")))));
    // Checking the size first keeps the indexing below within range.
    ASSERT_GE(out.size(), 3u);
    // The second action resumes the held meeting rather than starting a new one. The third starts
    // session 1 on zoom, with screen off as set in base_start.
    EXPECT_EQ(out[1], "Send(meeting_resume)");
    EXPECT_EQ(out[2], "StartListening(#1, zoom, screen false)");
}

}  // namespace
}  // namespace tarvex::test
