// Durations run on the steady clock: a wall clock stepped an hour ahead or back (a corrected
// clock, a change of time zone done wrong) neither ends a timer early nor keeps it going.
#include <functional>

#include "state_fixture.hpp"

namespace tarvex::test {
namespace {

constexpr Millis hour = 3'600'000;
// The steady clock has its own origin, far from the wall clock's.
constexpr Millis S0 = 50'000'000;

// A moment `steady` after the start by the steady clock, with the wall clock moved by `step`.
Now later(Millis steady, long long step) {
    return Now{static_cast<Millis>(static_cast<long long>(T0 + steady) + step), S0 + steady};
}

struct Timer {
    const char* name;
    std::function<State()> started;  // the timer starts at Now{T0, S0}
    Millis due;                      // by the steady clock
    std::function<Event()> check;    // the event that finds it due
    std::string fired;               // one action only the due timer gives
};

State for_run(Millis for_ms, bool one_shot) {
    StateStart start = base_start();
    start.listen_target = "system";
    start.listen_for = for_ms;
    start.quit_when_done = one_shot;
    State s = signed_in(start);
    s.on(Now{T0, S0}, ev(Event::Connected{}));
    s.on(Now{T0, S0}, srv(welcome()));
    EXPECT_TRUE(s.listening);
    return s;
}

const Timer timers[] = {
    {"--for", [] { return for_run(120'000, false); }, 120'000, [] { return ev(Event::Tick{}); },
     "Log(Stopped listening after 120 s.)"},
    {"the quit after --for",
     [] {
         State s = for_run(1'000, true);
         s.on(Now{T0, S0}, srv(ServerMessage::Meeting{meeting("m1")}));
         // The session ran its time at S0 + 1 s: the quit timer starts there.
         s.on(Now{T0 + 1'000, S0 + 1'000}, ev(Event::Tick{}));
         EXPECT_FALSE(s.listening);
         return s;
     },
     6'000, [] { return ev(Event::Tick{}); }, "Quit"},
    {"the grace of a gone call",
     [] {
         State s = ready();
         s.on(Now{T0, S0}, calls({call("zoom", 10)}));
         s.on(Now{T0, S0}, cmd(Command::Listen{10}));
         s.on(Now{T0, S0}, calls({}));
         return s;
     },
     60'000, [] { return ev(Event::Tick{}); },
     "Notify(The Zoom call ended: Corvale stopped listening; the meeting stays in Sales.)"},
    {"the pairing code",
     [] {
         State s = asking();
         // The server dates the expiry by its wall clock: a minute from now.
         s.on(Now{T0, S0}, srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, std::nullopt}));
         return s;
     },
     60'000, [] { return ev(Event::Tick{}); },
     "Notify(The pairing code expired: Choose “Connect to Corvale…” to get a new one.)"},
    {"the repeat of a refusal",
     [] {
         State s = ready();
         s.on(Now{T0, S0}, ev(Event::Ticket{1}));
         s.on(Now{T0, S0}, srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, "No."}));
         s.on(Now{T0, S0}, ev(Event::Ticket{2}));
         s.on(Now{T0, S0}, ev(Event::Ticket{3}));
         return s;
     },
     600'000, [] { return srv(ServerMessage::WebTicket{std::nullopt, std::nullopt, "No."}); },
     "Notify(Corvale's window could not sign in: No.)"},
    {"a one-shot run without its server",
     [] {
         State s = asking(true, std::nullopt, false);
         s.on(Now{T0, S0}, ev(Event::Unreachable{"ws://nowhere.example/desktop", "refused"}));
         return s;
     },
     120'000, [] { return ev(Event::Tick{}); }, "Quit(failed)"},
};

bool gives(const std::vector<Action>& out, const std::string& action) {
    for (const auto& text : texts(out))
        if (text == action) return true;
    return false;
}

TEST(StateClock, TimersFollowTheSteadyClockWhateverTheWallClockDoes) {
    for (const Timer& t : timers) {
        for (long long step : {+hour, -hour}) {
            SCOPED_TRACE(::testing::Message() << t.name << ", wall clock stepped by " << step / 1000 << " s");
            State s = t.started();
            // The wall clock says the time is long past (or far off); the steady one does not.
            EXPECT_FALSE(gives(s.on(later(t.due - 1, step), t.check()), t.fired));
            EXPECT_TRUE(gives(s.on(later(t.due, step), t.check()), t.fired));
        }
    }
}

// Times the server gives by the wall clock are placed on the steady one when they come.
TEST(StateClock, TheServersDatesArePlacedOnTheSteadyClock) {
    State s = signed_in();
    s.on(Now{T0, S0}, ev(Event::Connected{}));
    s.on(Now{T0, S0}, srv(welcome(meeting("m1"))));  // it began 30 s ago by the wall clock
    ASSERT_TRUE(s.listening);
    EXPECT_EQ(s.listening->started_at, S0 - 30'000);

    State p = asking();
    p.on(Now{T0, S0}, srv(ServerMessage::PairCode{"ab12cd34", T0 + 90'000, std::nullopt}));
    EXPECT_EQ(p.pairing->expires_at, std::optional<Millis>(S0 + 90'000));
}

}  // namespace
}  // namespace tarvex::test
