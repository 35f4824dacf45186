// The user's commands, each in and out of its condition.
#include <functional>

#include "links.hpp"
#include "state_fixture.hpp"

namespace tarvex::test {
namespace {

State no_account() { return State(base_start()); }

State account_no_token() {
    State s(base_start());
    s.account = "acme";
    return s;
}

State account_open_no_token() {
    State s = account_no_token();
    s.connection = Connection::Open;
    return s;
}

State pairing_asked() {
    State s = account_no_token();
    s.on(at(T0), cmd(Command::Pair{}));
    return s;
}

State pairing_with_code() {
    State s = pairing_asked();
    s.on(at(T0), ev(Event::Connected{}));
    s.on(at(T0), srv(ServerMessage::PairCode{"ab12cd34", T0 + 60'000, std::nullopt}));
    return s;
}

State closed_signed_in() { return signed_in(); }
State ready_signed_in() { return ready(); }

State on_zoom() {
    State s = ready();
    s.on(at(T0), calls({call("zoom", 10)}));
    s.on(at(T0), cmd(Command::Listen{10}));
    return s;
}

State on_zoom_with_screen() {
    State s = on_zoom();
    s.settings.screen = true;
    return s;
}

State on_system() {
    State s = ready();
    s.on(at(T0), cmd(Command::ListenSystem{}));
    return s;
}

// Resumed at welcome for a zoom meeting whose call was not seen yet.
State resumed_without_call() {
    State s = signed_in();
    s.on(at(T0), ev(Event::Connected{}));
    s.on(at(T0), srv(welcome(meeting("m1", "zoom"))));
    return s;
}

State with_mic(std::optional<std::string> name) {
    State s = ready();
    s.settings.mic = std::move(name);
    return s;
}

const std::string start_zoom_notify =
    "Notify(Listening to the Zoom call: Ondrael follows it in Sales. Only you hear it, in Corvale.)";
const std::string stop_notify = "Notify(Stopped listening: The meeting stays in Sales, in Corvale.)";
const std::string still_listening = "Notify(Still listening to a call: ";

TEST(StateCommands, EachInAndOutOfItsCondition) {
    struct Case {
        const char* name;
        std::function<State()> setup;
        Command command;
        Texts expected;
    } cases[] = {
        {"pair without account", no_account, {Command::Pair{}}, {"ShowJoin"}},
        {"pair while closed", account_no_token, {Command::Pair{}}, {"Connect", "RefreshTray"}},
        {"pair while open", account_open_no_token, {Command::Pair{}}, {"Send(pair_start)", "RefreshTray"}},
        {"pair with a token", [] { return signed_in(); }, {Command::Pair{}}, {}},
        {"pair already pairing", pairing_asked, {Command::Pair{}}, {}},

        {"cancel without pairing", ready_signed_in, {Command::Cancel{}}, {}},
        {"cancel pairing", pairing_with_code, {Command::Cancel{}}, {"Disconnect", "RefreshTray"}},

        {"pair page with code", pairing_with_code, {Command::PairPage{}},
         {"OpenBrowser(https://acme.corvale.app/?pair=AB12-CD34)"}},
        {"pair page without code", pairing_asked, {Command::PairPage{}}, {}},
        {"pair page without pairing", ready_signed_in, {Command::PairPage{}}, {}},

        {"listen to a seen call",
         [] {
             State s = ready();
             s.on(at(T0), calls({call("meet", 3), call("zoom", 10)}));
             return s;
         },
         {Command::Listen{10}},
         {"Send(meeting_start)", "StartListening(#1, zoom, screen false)", start_zoom_notify, "RefreshTray"}},
        {"listen to a call gone",
         [] {
             State s = ready();
             s.on(at(T0), calls({call("zoom", 10)}));
             s.on(at(T0), calls({}));
             return s;
         },
         {Command::Listen{10}},
         {}},
        {"listen system", ready_signed_in, {Command::ListenSystem{}},
         {"Send(meeting_start)", "StartListening(#1, whole computer, screen false)",
          "Notify(Listening to this computer: Ondrael follows it in Sales. Only you hear it, in Corvale.)", "RefreshTray"}},

        {"stop without session", ready_signed_in, {Command::Stop{}}, {}},
        {"stop", on_zoom, {Command::Stop{}},
         {"Send(meeting_end)", "Stream(false)", "StopListening", stop_notify, "RefreshTray"}},

        {"project known", ready_signed_in, {Command::Project{"p2"}}, {"SaveSettings", "RefreshTray"}},
        {"project current", ready_signed_in, {Command::Project{"p1"}}, {}},
        {"project unknown", ready_signed_in, {Command::Project{"p9"}}, {}},
        {"project before any", closed_signed_in, {Command::Project{"p1"}}, {}},

        {"lang new", ready_signed_in, {Command::Lang{"pt-BR"}}, {"SaveSettings", "RefreshTray"}},
        {"lang current", ready_signed_in, {Command::Lang{"en"}}, {}},
        {"lang empty", ready_signed_in, {Command::Lang{""}}, {}},

        {"screen idle", ready_signed_in, {Command::Screen{}}, {"SaveSettings", "RefreshTray"}},
        {"screen on during a call", on_zoom, {Command::Screen{}}, {"SaveSettings", "StartScreen(#1, zoom)", "RefreshTray"}},
        {"screen off during a call", on_zoom_with_screen, {Command::Screen{}},
         {"SaveSettings", "StopScreen(#1)", "RefreshTray"}},
        {"screen, whole computer", on_system, {Command::Screen{}}, {"SaveSettings", "RefreshTray"}},
        {"screen, resumed call not seen", resumed_without_call, {Command::Screen{}}, {"SaveSettings", "RefreshTray"}},

        {"auto", ready_signed_in, {Command::Auto{}}, {"SaveSettings", "RefreshTray"}},

        {"mic named from default", [] { return with_mic(std::nullopt); }, {Command::Mic{"Headset"}},
         {"SaveSettings", "RefreshTray"}},
        {"mic default from named", [] { return with_mic("Headset"); }, {Command::Mic{std::nullopt}},
         {"SaveSettings", "RefreshTray"}},
        {"mic other name", [] { return with_mic("Headset"); }, {Command::Mic{"headset"}}, {"SaveSettings", "RefreshTray"}},
        {"mic same name", [] { return with_mic("Headset"); }, {Command::Mic{"Headset"}}, {}},
        {"mic default twice", [] { return with_mic(std::nullopt); }, {Command::Mic{std::nullopt}}, {}},

        {"open with window",
         [] {
             State s = ready();
             s.show_window = true;
             return s;
         },
         {Command::Open{}},
         {"ShowWindow"}},
        {"open headless",
         [] {
             State s = ready();
             s.web = "acme.example/app/";
             return s;
         },
         {Command::Open{}},
         {"OpenBrowser(https://acme.example/app)"}},

        {"update offered",
         [] {
             State s = ready();
             s.update = Update{"2.0", "https://corvale.app/d/2.0"};
             return s;
         },
         {Command::Update{}},
         {"OpenBrowser(https://corvale.app/d/2.0)"}},
        {"update none", ready_signed_in, {Command::Update{}}, {}},

        {"account current while listening", on_zoom, {Command::Account{"acme"}}, {"ShowWindow"}},
        {"account other while listening", on_zoom, {Command::Account{"beta"}},
         {still_listening + "Stop listening first, then change account.)"}},
        {"account saved", ready_signed_in, {Command::Account{"beta"}}, {"SwitchAccount(beta)"}},
        {"account unknown", ready_signed_in, {Command::Account{"gamma"}}, {}},
        {"account without current", no_account, {Command::Account{"acme"}}, {}},

        {"add account while listening", on_system, {Command::AddAccount{}},
         {still_listening + "Stop listening first, then add an account.)"}},
        {"add account", ready_signed_in, {Command::AddAccount{}}, {"ShowJoin"}},

        {"join while listening", on_system, {Command::Join{"team-one"}},
         {"JoinRefused(Stop listening to the call first, then add the account.)"}},
        {"join bad name", ready_signed_in, {Command::Join{"bad_name"}},
         {"JoinRefused(" + links::place("bad_name").error().message() + ")"}},
        {"join with a password", ready_signed_in, {Command::Join{"https://me:secret@team.example"}},
         {"JoinRefused(a server address cannot carry a user name or password)"}},
        {"join empty", ready_signed_in, {Command::Join{"  "}},
         {"JoinRefused(" + links::place("").error().message() + ")"}},
        {"join the current account", ready_signed_in, {Command::Join{"https://ACME.corvale.app/"}}, {"ShowWindow"}},
        {"join", ready_signed_in, {Command::Join{"team-one"}}, {"Join(team-one)"}},

        {"sign out without token", account_no_token, {Command::SignOut{}}, {}},
        {"sign out idle", ready_signed_in, {Command::SignOut{}}, {"ForgetToken", "Disconnect", "RefreshTray"}},

        {"quit idle", ready_signed_in, {Command::Quit{}}, {"Quit"}},
        {"quit listening", on_zoom, {Command::Quit{}},
         {"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray", "Quit"}},
    };
    for (auto& c : cases) {
        State s = c.setup();
        EXPECT_EQ(texts(s.on(at(T0 + 1'000), cmd(c.command))), c.expected) << c.name;
    }
}

TEST(StateCommands, JoinRefusalNamesWhatWasTyped) {
    State s = ready();
    auto out = texts(s.on(at(T0), cmd(Command::Join{"bad_name"})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("JoinRefused(“bad_name” is not the name of a Corvale", 0), 0u) << out[0];
}

TEST(StateCommands, JoinCarriesThePlace) {
    State s = ready();
    auto out = s.on(at(T0), cmd(Command::Join{"Team-One"}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Action{Action::Join{*links::place("team-one")}}));
}

TEST(StateCommands, SettingsChangeTheState) {
    State s = ready();
    s.on(at(T0), cmd(Command::Project{"p2"}));
    s.on(at(T0), cmd(Command::Lang{"es-MX"}));
    s.on(at(T0), cmd(Command::Auto{}));
    s.on(at(T0), cmd(Command::Mic{"Headset"}));
    s.on(at(T0), cmd(Command::Screen{}));
    EXPECT_EQ(s.project, "p2");
    EXPECT_EQ(s.settings.lang, "es-MX");
    EXPECT_TRUE(s.settings.auto_listen);
    EXPECT_EQ(s.settings.mic, "Headset");
    EXPECT_TRUE(s.settings.screen);
    s.on(at(T0), cmd(Command::Auto{}));
    s.on(at(T0), cmd(Command::Screen{}));
    s.on(at(T0), cmd(Command::Mic{std::nullopt}));
    EXPECT_FALSE(s.settings.auto_listen || s.settings.screen || s.settings.mic);
}

TEST(StateCommands, ScreenStartsTheSessionsCall) {
    State s = on_zoom();
    auto out = s.on(at(T0), cmd(Command::Screen{}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], (Action{Action::StartScreen{call("zoom", 10), 1}}));
}

TEST(StateCommands, CancelRefusesSentTickets) {
    State s = pairing_with_code();
    s.tickets_sent = {4};
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::Cancel{}))),
              (Texts{"WebTicket(#4, refused: The connection to Corvale dropped.)", "Disconnect", "RefreshTray"}));
    EXPECT_FALSE(s.pairing);
    EXPECT_EQ(s.connection, Connection::Closed);
}

TEST(StateCommands, SignOutWhileListeningAndConnected) {
    State s = on_zoom();
    s.on(at(T0), ev(Event::Ticket{1}));
    s.tickets_waiting = {2};
    const std::string gone = "This computer was disconnected from Corvale.";
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::SignOut{}))),
              (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray",
                     "WebTicket(#1, refused: " + gone + ")", "WebTicket(#2, refused: " + gone + ")", "ForgetToken",
                     "Disconnect", "RefreshTray"}));
    EXPECT_FALSE(s.token || s.user || s.listening);
    EXPECT_TRUE(s.projects.empty() && s.tickets_sent.empty() && s.tickets_waiting.empty());
    EXPECT_EQ(s.connection, Connection::Closed);
    EXPECT_EQ(s.last_meeting, EndedMeeting{});
    // Signed out: a second sign-out does nothing, and "pair" asks for a new pairing.
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::SignOut{}))), Texts{});
    EXPECT_EQ(texts(s.on(at(T0), cmd(Command::Pair{}))), (Texts{"Connect", "RefreshTray"}));
}

}  // namespace
}  // namespace tarvex::test
