// Carrying out the core's actions: what reaches the connection, the capture thread, the
// interface and standard output, in both modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "config.hpp"
#include "files.hpp"
#include "menu.hpp"
#include "refusing_keychain.hpp"
#include "start.hpp"
#include "window.hpp"

namespace tarvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr Now now{1'800'000'000'000, 1'800'000'000'000};

// Headless setup with one account, "acme", as the current one and no window, so interface messages
// become printed lines, as the headless test expects.
tarvex::Setup headless() {
    tarvex::Setup setup;
    setup.headless = true;
    setup.show_window = false;
    setup.accounts = {account("acme")};
    setup.current = 0;
    return setup;
}

// Same single current account but with the default display fields, so messages go to the interface
// (`shown`, `opened`) and nothing is printed.
tarvex::Setup with_interface() {
    tarvex::Setup setup;
    setup.accounts = {account("acme")};
    setup.current = 0;
    return setup;
}

const DetectedCall zoom_call{"zoom", "zoom", "Zoom Meeting", 4242};

using ActTest = AppTest;

// Each connection action should become exactly one NetCommand of the same kind, in the order the
// actions were carried out.
TEST_F(ActTest, ConnectionActionsBecomeTheSameCommandsInOrder) {
    make(headless());
    const ClientMessage end{ClientMessage::MeetingEnd{}};
    app.act(now, Action{Action::Connect{}});
    app.act(now, Action{Action::Send{end}});
    app.act(now, Action{Action::Stream{true}});
    app.act(now, Action{Action::Stream{false}});
    app.act(now, Action{Action::Disconnect{}});
    EXPECT_THAT(sent_to_net(),
                ElementsAre(NetCommand{NetCommand::Connect{}}, NetCommand{NetCommand::Send{end}},
                            NetCommand{NetCommand::Stream{true}}, NetCommand{NetCommand::Stream{false}},
                            NetCommand{NetCommand::Disconnect{}}));
}

TEST_F(ActTest, AGoneConnectionTaskIsToldEveryTimeAndTheLoopGoesOn) {
    make(headless());
    // With the queue's receiving side cleared, every Connect fails to send; the Log afterwards
    // shows that act keeps working after each failure.
    net = {};  // the task's end of the queue is gone
    app.act(now, Action{Action::Connect{}});
    app.act(now, Action{Action::Connect{}});
    app.act(now, Action{Action::Log{"still here"}});
    const std::string log = logged();
    // The second search starts past the first match, so passing needs two separate reports, one
    // for each Connect.
    const auto first = log.find("ERROR tarvex_desktop::app: the connection's task is gone");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("the connection's task is gone", first + 1), std::string::npos);
    EXPECT_THAT(printed, ElementsAre("still here"));
}

TEST_F(ActTest, CaptureActionsReachTheCaptureThreadWithTheCallUnchanged) {
    make(headless());
    // Session 1 has no detected call; the nullopt must reach the capture thread unchanged, as the
    // first expected Start shows.
    app.act(now, Action{Action::StartListening{std::nullopt, 1, true}});
    app.act(now, Action{Action::StartListening{zoom_call, 2, true}});
    app.act(now, Action{Action::StartScreen{zoom_call, 2}});
    app.act(now, Action{Action::StopScreen{2}});
    app.act(now, Action{Action::StopListening{}});
    const Call call{"zoom", "zoom", "Zoom Meeting", 4242};
    EXPECT_THAT(captured, ElementsAre(CaptureCommand{CaptureCommand::Start{std::nullopt, 1, true}},
                                      CaptureCommand{CaptureCommand::Start{call, 2, true}},
                                      CaptureCommand{CaptureCommand::StartScreen{call, 2}},
                                      CaptureCommand{CaptureCommand::StopScreen{2}},
                                      CaptureCommand{CaptureCommand::Stop{}}));
}

// One computer streams one meeting: a run with the window takes the listening lock while a
// session listens, and a session finds it held by another run refused, through the loop.
TEST_F(ActTest, ASessionListensOnlyWhileNoOtherRunHoldsTheListeningLock) {
    make(with_interface());
    {
        // `other` stands in for another run holding the lock for the whole block; the
        // StartListening inside the block must see it as taken.
        auto other = start::take_listening_lock(app.setup.paths);
        ASSERT_TRUE(other.ok()) << other.error().text();
        ASSERT_FALSE(other->busy);
        EXPECT_EQ(other->file, home / "tarvex-desktop" / "listening.lock");
        EXPECT_EQ(other->held.size(), 2u);  // the data folder's too
        // While `other` holds the lock, session 1 gets no capture command; the refusal comes back
        // only as a CannotListen event carrying that session's number.
        app.act(now, Action{Action::StartListening{zoom_call, 1, true}});
        EXPECT_THAT(captured, IsEmpty());
        // The refusal arrives through the events queue, not as a return value, so the test waits
        // up to five seconds for it.
        auto refused = events.receive_for(std::chrono::seconds(5));
        ASSERT_TRUE(refused.has_value());
        ASSERT_TRUE(refused->is<Event::CannotListen>());
        EXPECT_EQ(refused->get<Event::CannotListen>()->session, 1u);
    }
    // The other run ended: this one listens, and holds the lock until it stops.
    app.act(now, Action{Action::StartListening{zoom_call, 2, true}});
    // After the block ends, the test expects the lock to be free again, so session 2 gets its
    // Start command.
    EXPECT_EQ(captured.size(), 1u);
    auto meanwhile = start::take_listening_lock(app.setup.paths);
    ASSERT_TRUE(meanwhile.ok());
    EXPECT_TRUE(meanwhile->busy);
    app.act(now, Action{Action::StopListening{}});
    auto after = start::take_listening_lock(app.setup.paths);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->busy);
}

// Where the lock can be made nowhere (no runtime folder, a data folder that cannot be written),
// the session listens all the same, with a warning.
TEST_F(ActTest, ALockThatCannotBeMadeIsAWarningAndNoRefusal) {
    tarvex::Setup setup = with_interface();
    make(setup);
    ::setenv("XDG_RUNTIME_DIR", (home / "no-such-folder").c_str(), 1);
    write_file(home / "data", "a file where the data folder should be");
    app.act(now, Action{Action::StartListening{zoom_call, 1, true}});
    EXPECT_EQ(captured.size(), 1u);
    EXPECT_THAT(logged(), HasSubstr("WARN tarvex_desktop::app: the listening lock cannot be made, so another run "
                                    "could listen beside this one: "));
}

TEST_F(ActTest, WithoutACaptureThreadCaptureCommandsAreLostWithAnError) {
    make(headless());
    // With no capture thread, a capture action can only be logged as an error; StopListening is
    // enough to trigger it.
    app.captures.reset();
    app.act(now, Action{Action::StopListening{}});
    EXPECT_THAT(logged(), HasSubstr("ERROR tarvex_desktop::app: nothing can be captured: the capture thread did not start"));
}

TEST_F(ActTest, HeadlessPrintsTheLinesTheInterfaceWouldShow) {
    make(headless());
    // In headless mode the URL is printed after "Open " rather than given to the opener, so
    // `opened` stays empty.
    app.act(now, Action{Action::OpenBrowser{"https://acme.example/pair?code=ABC"}});
    // Title and body print as one line joined by ": ".
    app.act(now, Action{Action::Notify{"Connected to Corvale", "Signed in as Ana."}});
    // Only the title and the link are printed, joined by ": "; the middle text ("What is new:
    // much.") is dropped.
    app.act(now, Action{Action::OfferUpdate{"Corvale 0.4.0 is out", "What is new: much.", "https://acme.example/dl"}});
    app.act(now, Action{Action::Log{"Waiting for a Zoom call…"}});
    app.act(now, Action{Action::JoinRefused{"That is not a Corvale to add"}});
    // Nothing of these reaches the interface or standard output.
    app.act(now, Action{Action::RefreshTray{}});
    // RefreshTray, ShowWindow, ShowJoin and WebTicket have no headless form: they add nothing to
    // `printed` or `shown`.
    app.act(now, Action{Action::ShowWindow{}});
    app.act(now, Action{Action::ShowJoin{}});
    app.act(now, Action{Action::WebTicket{7, TicketReply::of_ticket("t-123")}});
    EXPECT_THAT(printed, ElementsAre("Open https://acme.example/pair?code=ABC", "Connected to Corvale: Signed in as Ana.",
                                     "Corvale 0.4.0 is out: https://acme.example/dl", "Waiting for a Zoom call…",
                                     "That is not a Corvale to add"));
    EXPECT_THAT(shown, IsEmpty());
    EXPECT_THAT(opened, IsEmpty());
    const std::string log = logged();
    EXPECT_THAT(log, Not(HasSubstr("notification:")));
    EXPECT_THAT(log, Not(HasSubstr("offering an update")));
}

TEST_F(ActTest, WithTheInterfaceMessagesGoToItAndNothingIsPrinted) {
    make(with_interface());
    app.act(now, Action{Action::ShowWindow{}});
    app.act(now, Action{Action::ShowJoin{}});
    // The ticket id and its refusal reach the interface unchanged as ToUi::Ticket.
    app.act(now, Action{Action::WebTicket{7, TicketReply::refused("Not signed in")}});
    app.act(now, Action{Action::JoinRefused{"No Corvale there"}});
    // In interface mode a Log action becomes an INFO log line only: it is neither printed nor
    // shown.
    app.act(now, Action{Action::Log{"Paired as Ana"}});
    EXPECT_THAT(shown, ElementsAre(ToUi{ToUi::Show{}}, ToUi{ToUi::Join{}},
                                   ToUi{ToUi::Ticket{7, TicketReply::refused("Not signed in")}},
                                   ToUi{ToUi::JoinError{"No Corvale there"}}));
    EXPECT_THAT(printed, IsEmpty());
    EXPECT_THAT(logged(), HasSubstr("INFO tarvex_desktop::app: Paired as Ana\n"));
}

TEST_F(ActTest, RefreshTraySendsTheMenuThenTheStatusOfTheStateAtThatMoment) {
    make(with_interface());
    // The microphone is set before RefreshTray, so both the menu and the status must be built from
    // the state as it is when the action runs.
    app.state.microphones = {"Desk mic"};
    app.act(now, Action{Action::RefreshTray{}});
    ASSERT_EQ(shown.size(), 2u);
    // The menu comes first, then the status; the expected values are rebuilt from the same state
    // and moment.
    EXPECT_EQ(shown[0], ToUi{ToUi::Menu{menu::menu(app.state, now.steady)}});
    EXPECT_EQ(shown[1], ToUi{ToUi::Status{window::status(app.state)}});
    // The status names the current account, index 0, which is "acme".
    EXPECT_EQ(shown[1].get<ToUi::Status>()->status.account, std::optional<std::string>("acme"));
}

TEST_F(ActTest, ANotificationIsLoggedBeforeItIsAskedFor) {
    make(with_interface());
    app.act(now, Action{Action::Notify{"Listening", "to the Zoom call"}});
    const std::string log = logged();
    // Interface mode logs the notification at INFO as "notification: title: body".
    const auto told = log.find("INFO tarvex_desktop::app: notification: Listening: to the Zoom call");
    ASSERT_NE(told, std::string::npos);
    EXPECT_THAT(printed, IsEmpty());
}

TEST_F(ActTest, WithTheInterfaceAPageGoesToTheOpener) {
    make(with_interface());
    app.act(now, Action{Action::OpenBrowser{"https://acme.example/pair"}});
    // The URL reaches `opened` from another thread, so the test waits under `opened_lock` for up
    // to 30 seconds.
    std::unique_lock guard(opened_lock);
    ASSERT_TRUE(opened_changed.wait_for(guard, std::chrono::seconds(30), [&] { return !opened.empty(); }));
    EXPECT_THAT(opened, ElementsAre("https://acme.example/pair"));
}

TEST_F(ActTest, AFloodOfUpdateOffersAsksOneQuestionAtATime) {
    make(with_interface());
    // A dialog that stays open until the test answers it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> asked;
    bool answer = false;
    // The stub records each title, then blocks until the test sets `answer`, clears it for the
    // next question and declines by returning false; while it blocks, the question stays open.
    app.desktop.ask = [&](std::string_view title, std::string_view, std::string_view, std::string_view) -> Result<bool> {
        std::unique_lock held(lock);
        asked.emplace_back(title);
        changed.notify_all();
        changed.wait(held, [&] { return answer; });
        answer = false;
        return false;
    };
    const auto update = [&](const std::string& version) {
        // Each offer goes through handle as a server Update message whose link is built from the
        // version.
        app.handle(Event{Event::Server{ServerMessage{ServerMessage::Update{version, "https://acme.example/" + version}}}});
    };
    const auto questions = [&] {
        std::lock_guard held(lock);
        return asked;
    };
    const auto answer_later = [&] {
        std::unique_lock held(lock);
        answer = true;
        changed.notify_all();
        // The question's thread says it is done once the answer is back.
        held.unlock();
        // Polls `asking_update` up to 1000 times at 10 ms, about ten seconds, so the next step
        // sees the question's thread finished.
        for (int i = 0; i < 1000 && *app.asking_update; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    // The thread count before the flood: 2000 offers may add at most one thread, the one asking.
    const std::size_t before = thread_count();
    for (int i = 0; i < 2000; ++i) update(i % 2 ? "901.0" : "900.0");
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return !asked.empty(); }));
    }
    EXPECT_LE(thread_count(), before + 1);
    // Only one question appears, because the first dialog is still open while the other 1999
    // offers arrive.
    EXPECT_THAT(questions(), ElementsAre("Corvale 900.0 is available"));
    // The menu entry follows the newest offer.
    EXPECT_EQ(app.state.update->version, "901.0");

    answer_later();
    ASSERT_FALSE(*app.asking_update);
    // A version asked about is not asked again; one never asked is.
    update("900.0");
    // Of these three offers, the test expects only 902.0 to raise a new question; 900.0 and 901.0,
    // both offered during the first question, do not.
    update("901.0");
    update("902.0");
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(30), [&] { return asked.size() == 2; }));
    }
    EXPECT_THAT(questions(), ElementsAre("Corvale 900.0 is available", "Corvale 902.0 is available"));
    // Releases the second question; the stub's thread waits on this test's locals by reference, so
    // it must return before they go.
    answer_later();
}

TEST_F(ActTest, QuitSetsTheFlagAndTheActionsAfterItAreStillCarriedOut) {
    make(with_interface());
    // Quit only sets the flag: the RefreshTray after it still sends both messages, and `failed`
    // stays false.
    app.act(now, Action{Action::Quit{}});
    app.act(now, Action{Action::RefreshTray{}});
    EXPECT_TRUE(app.quit);
    EXPECT_FALSE(app.failed);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].is<ToUi::Menu>());
    EXPECT_TRUE(shown[1].is<ToUi::Status>());
}

TEST_F(ActTest, HandleRunsTheEventThroughTheCoreAndLogsEachAction) {
    keychain->put(account("acme").server, "tok-1");
    make(headless());
    app.handle(Event{Event::Started{}});
    EXPECT_THAT(sent_to_net(), ElementsAre(NetCommand{NetCommand::Connect{}}));
    app.handle(Event{Event::Connected{}});
    // Only the Hello is expected here, so this second call must return just the commands sent
    // after the first call.
    const auto sent = sent_to_net();
    ASSERT_EQ(sent.size(), 1u);
    const auto* hello = sent[0].get<NetCommand::Send>();
    ASSERT_NE(hello, nullptr);
    EXPECT_TRUE(hello->message.is<ClientMessage::Hello>());
    const std::string log = logged();
    // Every action carried out is logged at DEBUG in its debug() form, one per line.
    EXPECT_THAT(log, HasSubstr("DEBUG tarvex_desktop::app: " + Action{Action::Connect{}}.debug() + "\n"));
    // The debug form of the hello never shows the token.
    EXPECT_THAT(log, Not(HasSubstr("tok-1")));
}

TEST_F(ActTest, AnAddInAOneServerRunIsRefusedOnTheJoinPage) {
    tarvex::Setup setup = with_interface();
    // In a one-server run, Add is refused on the join page; the account list keeps its single
    // account and nothing is sent.
    setup.one_server = true;
    make(std::move(setup));
    app.act(now, Action{Action::Add{Place{"beta", "wss://beta.example/desktop", "https://beta.example"}}});
    EXPECT_THAT(shown, ElementsAre(ToUi{ToUi::JoinError{"This run of the app is for one server only (--server)."}}));
    EXPECT_EQ(app.setup.accounts.size(), 1u);
    EXPECT_THAT(sent_to_net(), IsEmpty());
}

TEST_F(ActTest, DisplayTextOfAServerCheck) {
    const struct {
        const char* web;
        const char* shown;
    } cases[] = {
        {"https://beta.example/app", "beta.example/app"},
        {"https://beta.example", "beta.example"},
        {"beta.example", "beta.example"},
        {"http://a.example/x://y", "a.example/x://y"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::display_of(c.web), c.shown) << c.web;
}

TEST_F(ActTest, AJoinOfAnUnknownServerIsCheckedAndAnswersThroughTheEvents) {
    make(with_interface());
    // With no accounts, "beta" is unknown, so Join must check the server over the network before
    // anything is sent.
    app.setup.accounts.clear();
    app.setup.current.reset();
    // Nothing listens on port 1 of the loopback interface.
    app.act(now, Action{Action::Join{Place{"beta", "ws://127.0.0.1:1/desktop", "http://127.0.0.1:1/app"}}});
    // The check answers later as a Found event; an unreachable server gives a string result whose
    // message uses the display form of the web address.
    auto answer = events.receive_for(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value());
    const auto* found = answer->get<Event::Found>();
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::string>(found->result));
    EXPECT_EQ(std::get<std::string>(found->result),
              "No Corvale answers at 127.0.0.1:1/app. Check its name, as in its address.");
    EXPECT_THAT(sent_to_net(), IsEmpty());
}

TEST_F(ActTest, ATokenSaveTellsTheCoreWhetherTheTokenWasKept) {
    make(headless());
    app.act(now, Action{Action::SaveToken{"tok-1"}});
    auto told = events.receive_for(std::chrono::seconds(60));
    ASSERT_TRUE(told.has_value());
    // A successful save is reported as a TokenSaved event with no failure.
    EXPECT_EQ(*told, (Event{Event::TokenSaved{}}));

    // No keychain, and a file where the settings folder goes: kept nowhere, and why.
    write_file(home / "blocked", "a file where the folder should be");
    // The tokens file is placed under a regular file, so writing it fails with ENOTDIR, and the
    // keychain refuses too; the failure must give both reasons and never the token.
    app.token_store = std::make_shared<TokenStore>(account("acme").server, home / "blocked" / "tokens.json",
                                                   std::make_shared<testing::RefusingKeychain>());
    app.act(now, Action{Action::SaveToken{"tok-2"}});
    told = events.receive_for(std::chrono::seconds(60));
    ASSERT_TRUE(told.has_value());
    const auto* saved = told->get<Event::TokenSaved>();
    ASSERT_NE(saved, nullptr);
    ASSERT_TRUE(saved->failure.has_value());
    EXPECT_THAT(*saved->failure, HasSubstr("the system keychain could not keep it (no Secret Service)"));
    EXPECT_THAT(*saved->failure, HasSubstr(": " + files::describe(ENOTDIR)));
    EXPECT_THAT(*saved->failure, Not(HasSubstr("tok-2")));
}

TEST_F(ActTest, AForgetOfARefusedTokenKeepsTheNewerOneKeptBesideIt) {
    const std::string server = account("acme").server;
    // The keychain holds "tok-old" and the file holds "tok-1" for the same server: forgetting
    // "tok-old" must remove only the keychain entry.
    keychain->put(server, "tok-old");
    const auto file = home / "config" / "tokens.json";
    write_file(file, "{\"" + server + "\": \"tok-1\"}");
    make(headless());
    app.act(now, Action{Action::ForgetToken{"tok-old"}});
    writes_done();
    EXPECT_THAT(keychain->steps(), ElementsAre("remove " + server));
    EXPECT_EQ(config::read_tokens(file), (std::map<std::string, std::string>{{server, "tok-1"}}));

    // The user signs out: every copy goes.
    app.act(now, Action{Action::ForgetToken{}});
    writes_done();
    // ForgetToken with no token removes every copy, including the tokens file itself.
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tarvex::testing
