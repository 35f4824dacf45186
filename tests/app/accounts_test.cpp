// Account changes, the settings record and the chain of writes.
#include <future>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "json.hpp"
#include "start.hpp"

namespace tarvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One fixed instant for every action, so time plays no part in these tests.
constexpr Now now{1'800'000'000'000, 1'800'000'000'000};

// acme (index 0) is current. "forced" stands for a project given for this run, and the settings
// hold values the tests check survive a switch.
tarvex::Setup two_accounts() {
    tarvex::Setup setup;
    setup.accounts = {account("acme", "p-acme"), account("beta", "p-beta")};
    setup.current = 0;
    setup.project = "forced";
    setup.settings.mic = "Desk mic";
    setup.settings.screen = false;
    setup.settings.auto_listen = true;
    setup.settings.lang = "es";
    return setup;
}

class AccountsTest : public AppTest {
protected:
    std::filesystem::path config_file() const { return home / "config" / "config.json"; }
    json::Document saved() {
        // Waits for queued writes first, so the file read is the last one written. A parse failure
        // fails the test, printing the file, and returns an empty document so later finds return
        // null.
        writes_done();
        auto parsed = json::parse(read_file(config_file()));
        EXPECT_TRUE(parsed.ok()) << read_file(config_file());
        return parsed.ok() ? std::move(parsed).value() : json::Document{};
    }
};

bool has_key(const json::Value& object, std::string_view key) { return object.find(key) != nullptr; }

TEST_F(AccountsTest, SwitchingGoesToTheOtherServerWithAFreshStateAndStartsIt) {
    // beta's token is stored before the app is made, so the keychain lookup of the switch finds
    // it.
    keychain->put(account("beta").server, "tok-b");
    make(two_accounts());
    // Non-default state is set here so the checks below show which parts a switch keeps and which
    // it resets.
    app.state.calls = {DetectedCall{"zoom", "zoom", std::nullopt, 7}};
    app.state.microphones = {"Desk mic"};
    app.state.session_counter = 4;
    app.state.connection = Connection::Ready;

    app.act(now, Action{Action::SwitchAccount{"beta"}});
    // The switch only asks the keychain. The account changes once that lookup's answer is let
    // through here.
    lookup_answered();

    EXPECT_THAT(sent_to_net(),
                ElementsAre(NetCommand{NetCommand::Disconnect{}}, NetCommand{NetCommand::Address{account("beta").server}},
                            NetCommand{NetCommand::Connect{}}));
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(1));
    EXPECT_EQ(app.token_store->address(), account("beta").server);
    const State& s = app.state;
    EXPECT_EQ(s.token, std::optional<std::string>("tok-b"));
    // The project comes from beta's account, not from the run's "forced" one.
    EXPECT_EQ(s.project, std::optional<std::string>("p-beta"));  // not --project again
    EXPECT_EQ(s.web, account("beta").web);
    EXPECT_EQ(s.settings.lang, "es");
    EXPECT_EQ(s.settings.mic, std::optional<std::string>("Desk mic"));
    EXPECT_FALSE(s.settings.screen);
    EXPECT_TRUE(s.settings.auto_listen);
    // What this computer has is no account's: the watchers report only changes, so the lists stay.
    EXPECT_THAT(s.calls, ElementsAre(DetectedCall{"zoom", "zoom", std::nullopt, 7}));
    EXPECT_THAT(s.microphones, ElementsAre("Desk mic"));
    // Session state (counter, connection, listen target, pairing) starts afresh for the new
    // server.
    EXPECT_EQ(s.session_counter, 0u);
    EXPECT_EQ(s.connection, Connection::Closed);
    EXPECT_FALSE(s.listen_for.has_value());
    EXPECT_FALSE(s.pair_at_start);
    EXPECT_EQ(s.account, std::optional<std::string>("beta"));
    EXPECT_THAT(s.accounts, ElementsAre("acme", "beta"));
    EXPECT_THAT(logged(), HasSubstr("INFO tarvex_desktop::app: going to the account beta (wss://beta.example/desktop)"));

    const json::Document saved_file = saved();
    const json::Value& file = saved_file.root();
    ASSERT_NE(file.find("account"), nullptr);
    EXPECT_EQ(file.find("account")->string(), "beta");
}

// A value of a setting that is not its default. A setting of a new type needs one here.
void change(bool& value) { value = !value; }
// Toggles to "zz" unless the value already is "zz", so the result always differs from what it was,
// whatever the default. For example, "" becomes "zz".
void change(std::string& value) { value = value == "zz" ? "yy" : "zz"; }
// An empty optional becomes "zz", a "zz" becomes "yy", and anything else becomes "zz".
void change(std::optional<std::string>& value) { value = value == "zz" ? "yy" : "zz"; }

// Every setting, each changed from its default, goes through an account change, into the file
// and back into the next run's start whole: a member added to Settings is covered here as it is.
TEST_F(AccountsTest, EverySettingSurvivesAnAccountChangeAndASave) {
    const Settings defaults;
    Settings chosen;
    each_setting([](std::string_view, auto& value) { change(value); }, chosen);
    const auto expect_chosen = [&](const Settings& found, std::string_view where) {
        each_setting(
            [&](std::string_view key, const auto& value, const auto& wanted, const auto& by_default) {
                // Guards the test itself: a setting whose change() left it at its default would
                // prove nothing.
                EXPECT_NE(wanted, by_default) << key;
                EXPECT_EQ(value, wanted) << where << ": " << key;
            },
            found, chosen, defaults);
    };
    keychain->put(account("beta").server, "tok-b");
    tarvex::Setup setup = two_accounts();
    setup.settings = chosen;
    make(std::move(setup));

    app.act(now, Action{Action::SwitchAccount{"beta"}});
    lookup_answered();
    ASSERT_EQ(app.setup.current, std::optional<std::size_t>(1));
    expect_chosen(app.state.settings, "after the account change");

    writes_done();
    const Config saved = Config::load(config_file());
    expect_chosen(saved.settings, "in the file");
    // Every setting must be recorded in the file as given, not only equal in value, or the next
    // start could treat it as a default.
    each_setting([&](std::string_view key, const auto&) { EXPECT_TRUE(saved.given.contains(key)) << key; }, chosen);
    // A start with no arguments and an empty environment reads the same home, as a later run of
    // the program would.
    auto next_run = start::make_setup(start::Args{}, Paths{home / "config", home / "data"}, start::Environment{});
    ASSERT_TRUE(next_run.ok()) << next_run.error().text();
    expect_chosen(next_run->settings, "at the next start");
}

// A locked keyring that prompts holds its answer for as long as D-Bus waits: the app answers
// meanwhile on the account it has, and of two changes asked for, the later one is made.
TEST_F(AccountsTest, TheKeychainIsAskedOffTheAppThreadAndTheLastChangeWins) {
    tarvex::Setup setup = two_accounts();
    setup.accounts.push_back(account("gamma", "p-gamma"));
    keychain->put(account("beta").server, "tok-b");
    keychain->put(account("gamma").server, "tok-g");
    make(std::move(setup));
    // beta's lookup is held so its answer comes only when the test lets it go.
    keychain->hold(account("beta").server);

    app.act(now, Action{Action::SwitchAccount{"beta"}});
    // Two lookups asked means acme's at start and beta's. beta's is now pending.
    ASSERT_TRUE(keychain->wait_asked(2));
    // A command handled while the keychain is held shows the app thread was not blocked by the
    // lookup.
    app.handle(Event{Event::Command{Command{Command::Lang{"pt"}}}});
    EXPECT_EQ(app.state.settings.lang, "pt");
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(0));
    EXPECT_EQ(app.state.account, std::optional<std::string>("acme"));
    EXPECT_THAT(sent_to_net(), IsEmpty());

    // With beta's lookup still pending, gamma is only remembered and no second lookup starts.
    app.act(now, Action{Action::SwitchAccount{"gamma"}});
    keychain->let_go(account("beta").server);
    // beta's answer is dropped because a later change was asked for, and gamma's lookup is started
    // in its place.
    lookup_answered();  // beta's, overtaken: gamma's lookup starts only now
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(0));
    lookup_answered();

    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(2));
    EXPECT_EQ(app.state.token, std::optional<std::string>("tok-g"));
    EXPECT_EQ(app.state.project, std::optional<std::string>("p-gamma"));
    EXPECT_EQ(app.state.settings.lang, "pt");
    EXPECT_EQ(app.token_store->address(), account("gamma").server);
    EXPECT_THAT(sent_to_net(),
                ElementsAre(NetCommand{NetCommand::Disconnect{}}, NetCommand{NetCommand::Address{account("gamma").server}},
                            NetCommand{NetCommand::Connect{}}));
    EXPECT_THAT(keychain->asked(), ElementsAre(account("acme").server, account("beta").server, account("gamma").server));
    // The overtaken change to beta is never logged as made.
    EXPECT_THAT(logged(), Not(HasSubstr("going to the account beta")));
    EXPECT_FALSE(events.try_receive().has_value());
}

// What happened while the keychain was asked holds over its late answer: the user went back to
// the current account, or a session started.
TEST_F(AccountsTest, AChangeOvertakenWhileTheKeychainIsAskedIsNotMade) {
    // The late answer is overtaken in two ways: a switch back to acme, or a session running when
    // it comes.
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening);
        keychain->put(account("beta").server, "tok-b");
        make(two_accounts());
        keychain->hold(account("beta").server);
        app.act(now, Action{Action::SwitchAccount{"beta"}});
        // Listening is set directly in the state so that the switch itself was admitted before it.
        if (listening)
            app.state.listening = Listening{};
        else
            app.act(now, Action{Action::SwitchAccount{"acme"}});
        keychain->let_go(account("beta").server);
        // beta's answer comes after it was overtaken and must change nothing.
        lookup_answered();

        EXPECT_EQ(app.setup.current, std::optional<std::size_t>(0));
        EXPECT_EQ(app.token_store->address(), account("acme").server);
        EXPECT_EQ(app.state.account, std::optional<std::string>("acme"));
        EXPECT_EQ(app.state.listening.has_value(), listening);
        EXPECT_THAT(sent_to_net(), IsEmpty());
        // The warning appears only in the listening case. Going back to acme just drops the
        // pending change.
        EXPECT_EQ(logged().find("WARN tarvex_desktop::app: not changing account while listening") != std::string::npos,
                  listening);
        EXPECT_FALSE(events.try_receive().has_value());
    }
}

TEST(Switching, OneLookupAtATimeAndTheLastChangeAskedForWins) {
    using app::Lookup;
    // A Want names an account index and the lookup expected to start, if any. An Answer names the
    // answering lookup's id and the expected target and next lookup.
    struct Step {
        enum { Want, Cancel, Answer } op;
        std::uint64_t arg = 0;  // the account's index, or the answering lookup's id
        std::optional<Lookup> starts = std::nullopt;
        std::optional<std::size_t> go_to = std::nullopt;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a lone change", {{Step::Want, 1, Lookup{1, 1}}, {Step::Answer, 1, std::nullopt, 1}}},
        {"a second change while the first is looked up",
         {{Step::Want, 1, Lookup{1, 1}}, {Step::Want, 2}, {Step::Answer, 1, Lookup{2, 2}}, {Step::Answer, 2, std::nullopt, 2}}},
        {"back to the first before its answer",
         {{Step::Want, 1, Lookup{1, 1}}, {Step::Want, 2}, {Step::Want, 1}, {Step::Answer, 1, std::nullopt, 1}}},
        {"back to the current account", {{Step::Want, 1, Lookup{1, 1}}, {Step::Cancel}, {Step::Answer, 1}, {Step::Want, 1, Lookup{2, 1}}}},
        {"a stray or repeated answer",
         {{Step::Want, 1, Lookup{1, 1}}, {Step::Answer, 7}, {Step::Answer, 1, std::nullopt, 1}, {Step::Answer, 1}}},
        {"a change after one made", {{Step::Want, 1, Lookup{1, 1}}, {Step::Answer, 1, std::nullopt, 1}, {Step::Want, 2, Lookup{2, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Switching for each case, so no lookup or wish carries over between cases.
        app::Switching switching;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            if (step.op == Step::Want) {
                EXPECT_EQ(switching.want(step.arg), step.starts);
            } else if (step.op == Step::Cancel) {
                switching.cancel();
            } else {
                // Each answer gives both where to go, if anywhere, and which lookup to start next,
                // if any.
                EXPECT_EQ(switching.answered(step.arg), (app::Switching::Answered{step.go_to, step.starts}));
            }
        }
    }
}

// Picking the current account only shows the window: nothing goes to the network and no settings
// file is written.
TEST_F(AccountsTest, SwitchingToTheCurrentAccountOnlyShowsTheWindow) {
    make(two_accounts());
    app.state.session_counter = 3;
    app.act(now, Action{Action::SwitchAccount{"acme"}});
    EXPECT_THAT(shown, ElementsAre(ToUi{ToUi::Show{}}));
    EXPECT_THAT(sent_to_net(), IsEmpty());
    EXPECT_EQ(app.state.session_counter, 3u);
    EXPECT_EQ(app.token_store->address(), account("acme").server);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(AccountsTest, AnUnknownNameChangesNothingAndSaysNothing) {
    make(two_accounts());
    // "Beta" is not "beta": names are matched case by case. The app logs nothing for it.
    app.act(now, Action{Action::SwitchAccount{"Beta"}});
    EXPECT_THAT(sent_to_net(), IsEmpty());
    EXPECT_THAT(shown, IsEmpty());
    EXPECT_THAT(logged(), Not(HasSubstr("tarvex_desktop::app")));
}

TEST_F(AccountsTest, NoChangeWhileListening) {
    make(two_accounts());
    app.state.listening = Listening{};
    app.state.session_counter = 3;
    app.act(now, Action{Action::SwitchAccount{"beta"}});
    EXPECT_THAT(logged(), HasSubstr("WARN tarvex_desktop::app: not changing account while listening"));
    EXPECT_THAT(sent_to_net(), IsEmpty());
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(0));
    EXPECT_EQ(app.token_store->address(), account("acme").server);
    EXPECT_TRUE(app.state.listening.has_value());
    EXPECT_EQ(app.state.session_counter, 3u);
    EXPECT_EQ(app.state.account, std::optional<std::string>("acme"));
}

TEST_F(AccountsTest, AJoinOfASavedServerUnderAnotherNameSwitchesWithoutACheck) {
    make(two_accounts());
    // A join naming beta's server is matched by server, not by name or web address, so no account
    // is added and the app switches to index 1.
    app.act(now, Action{Action::Join{Place{"other-name", account("beta").server, "https://elsewhere.example"}}});
    lookup_answered();
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(1));
    EXPECT_EQ(app.setup.accounts.size(), 2u);
    // A saved server needs no server check, so no answer event arrives.
    EXPECT_FALSE(events.try_receive().has_value());  // no server check answers
}

TEST_F(AccountsTest, AnAddedAccountIsAppendedAndBecomesCurrent) {
    make(two_accounts());
    app.act(now, Action{Action::Add{Place{"gamma", "wss://gamma.example/desktop", "https://gamma.example"}}});
    lookup_answered();
    ASSERT_EQ(app.setup.accounts.size(), 3u);
    // The added account has no project until one is chosen.
    EXPECT_EQ(app.setup.accounts[2], (Account{"gamma", "wss://gamma.example/desktop", "https://gamma.example", std::nullopt}));
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(2));
    EXPECT_THAT(app.state.accounts, ElementsAre("acme", "beta", "gamma"));
    EXPECT_THAT(logged(), HasSubstr("INFO tarvex_desktop::app: gamma is added as an account (wss://gamma.example/desktop)"));
}

TEST_F(AccountsTest, AnAddRefusedForListeningStaysInTheListAndReachesTheFileWithTheNextWrite) {
    make(two_accounts());
    app.state.listening = Listening{};
    app.act(now, Action{Action::Add{Place{"gamma", "wss://gamma.example/desktop", "https://gamma.example"}}});
    // A refused add is still appended to the setup, but current stays on acme.
    EXPECT_EQ(app.setup.accounts.size(), 3u);
    EXPECT_EQ(app.setup.current, std::optional<std::size_t>(0));
    // The state's account names are updated only when the current account changes.
    EXPECT_THAT(app.state.accounts, ElementsAre("acme", "beta"));  // marked only at a change
    app.act(now, Action{Action::SaveSettings{}});
    const json::Document saved_file = saved();
    const json::Value* accounts = saved_file.root().find("accounts");
    ASSERT_NE(accounts, nullptr);
    EXPECT_EQ(accounts->items().size(), 3u);
}

// Keychain steps go to the store of the account current when each action was taken, not when the
// write runs.
TEST_F(AccountsTest, ATokenSavedBeforeAChangeGoesToTheOldStoreAndAForgetAfterItToTheNewOne) {
    make(two_accounts());
    app.act(now, Action{Action::SaveToken{"tok-new"}});
    app.act(now, Action{Action::SwitchAccount{"beta"}});
    lookup_answered();
    app.act(now, Action{Action::ForgetToken{}});
    writes_done();
    const auto steps = keychain->steps();
    ASSERT_GE(steps.size(), 2u);
    // Lookups are not steps. The first step is the set under acme's server and the second the
    // remove under beta's.
    EXPECT_EQ(steps[0], "set wss://acme.example/desktop tok-new");
    EXPECT_EQ(steps[1], "remove wss://beta.example/desktop");
}

TEST_F(AccountsTest, SavedAccountsLeftOutOfTheRunAreWrittenBackWhereTheyStood) {
    tarvex::Setup setup = two_accounts();
    const Account by_hand{"by hand", "ws://user:secret@host.example/desktop", "https://host.example", std::nullopt};
    // The left-out account stood at index 1 in the saved list. The run never shows it, and a save
    // puts it back there, between acme and beta.
    setup.left_out = {LeftOut{1, by_hand}};
    make(setup);
    EXPECT_THAT(app.state.accounts, ElementsAre("acme", "beta"));
    app.act(now, Action{Action::SaveSettings{}});
    const json::Document saved_file = saved();
    const json::Value* accounts = saved_file.root().find("accounts");
    ASSERT_NE(accounts, nullptr);
    std::vector<std::string> written;
    for (const json::Value& item : accounts->items()) written.emplace_back(item.find("server")->string());
    EXPECT_THAT(written, ElementsAre(account("acme").server, by_hand.server, account("beta").server));
}

TEST_F(AccountsTest, WritesRunOneAfterAnotherInTheOrderStarted) {
    make(two_accounts());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // The first write holds until the test has seen that the second has not run.
    app.start_write([&] {
        // The first write reports that it has started, then blocks until the test releases it.
        entered.set_value();
        released.wait();
    });
    app.act(now, Action{Action::SaveSettings{}});
    entered.get_future().wait();
    // The settings write queued behind the blocked one has not run yet.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    release.set_value();
    writes_done();
    EXPECT_TRUE(std::filesystem::exists(config_file()));
}

TEST_F(AccountsTest, AWriteThatFailsIsToldAndTheChainGoesOn) {
    make(two_accounts());
    // A write that throws is logged, and the queued SaveToken after it still reaches the keychain.
    app.start_write([] { throw std::runtime_error("the disk is gone"); });
    app.act(now, Action{Action::SaveToken{"tok-after"}});
    writes_done();
    EXPECT_THAT(logged(), HasSubstr("WARN tarvex_desktop::app: saving failed: "));
    EXPECT_THAT(logged(), HasSubstr("the disk is gone"));
    EXPECT_THAT(keychain->steps(), ElementsAre("set wss://acme.example/desktop tok-after"));
}

TEST_F(AccountsTest, SettingsThatCannotBeWrittenAreToldWithTheirCauses) {
    make(two_accounts());
    // A plain file where the config folder should be makes the settings write fail.
    write_file(home / "config", "a file where the folder should be");
    app.act(now, Action{Action::SaveSettings{}});
    writes_done();
    EXPECT_THAT(logged(), HasSubstr("WARN tarvex_desktop::app: the settings could not be saved: "));
}

// The user hears once a run that a version of the settings was kept aside, and where; the
// log names every one.
TEST_F(AccountsTest, AVersionKeptAsideIsToldOnceARun) {
    make(two_accounts());
    std::vector<std::string> notified;
    app.desktop.notify = [&](std::string_view title, std::string_view body) {
        notified.push_back(std::string(title) + " | " + std::string(body));
    };
    std::vector<std::filesystem::path> kept;
    for (int i = 0; i < 3; ++i) {
        // The file is changed outside the app before each save, so each of the three saves keeps
        // the changed version aside.
        write_file(config_file(), fmt::format(R"({{"mic": "by hand {}"}})", i));
        app.act(now, Action{Action::SaveSettings{}});
        writes_done();
    }
    for (const auto& entry : std::filesystem::directory_iterator(config_file().parent_path()))
        if (entry.path().filename().string().starts_with("config.json.changed-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 3u);
    std::sort(kept.begin(), kept.end());
    // The first version kept is found by its content rather than by name order, and the single
    // notice must name that one.
    const auto first = std::find_if(kept.begin(), kept.end(),
                                    [](const auto& p) { return read_file(p) == R"({"mic": "by hand 0"})"; });
    ASSERT_NE(first, kept.end());
    EXPECT_THAT(notified, ElementsAre("Corvale kept a version of its settings aside | Its settings file was changed "
                                      "while it ran; that version is kept as " + first->string() + "."));
}

TEST_F(AccountsTest, TheSavedSettingsComeFromTheRunAndTheState) {
    tarvex::Setup setup = two_accounts();
    // The config's server, web and project values belong to no account, and a save must not write
    // them at the top level.
    setup.config.server = "wss://old.example";
    setup.config.web = "https://old.example";
    setup.config.project = "old";
    make(std::move(setup));
    app.state.project = "chosen";
    app.state.settings.lang = "pt";
    // A microphone cleared to none is left out of the file, not written as null.
    app.state.settings.mic.reset();
    app.state.settings.screen = true;
    app.state.settings.auto_listen = false;
    app.act(now, Action{Action::SaveSettings{}});
    const json::Document saved_file = saved();
    const json::Value& file = saved_file.root();
    EXPECT_FALSE(has_key(file, "server"));
    EXPECT_FALSE(has_key(file, "web"));
    EXPECT_FALSE(has_key(file, "project"));
    EXPECT_FALSE(has_key(file, "mic"));
    ASSERT_TRUE(has_key(file, "lang"));
    EXPECT_EQ(file.find("lang")->string(), "pt");
    ASSERT_TRUE(has_key(file, "screen"));
    EXPECT_TRUE(file.find("screen")->boolean());
    ASSERT_TRUE(has_key(file, "autoListen"));
    EXPECT_FALSE(file.find("autoListen")->boolean());
    // The state's project is saved into the current account; beta keeps its own.
    EXPECT_EQ(app.setup.accounts[0].project, std::optional<std::string>("chosen"));
    EXPECT_EQ(app.setup.accounts[1].project, std::optional<std::string>("p-beta"));
}

// --lang, --no-screen and --project are for one run: a save for another reason (here a
// microphone chosen) keeps the user's own settings, until the user changes one in the app.
TEST_F(AccountsTest, WhatTheCommandLineGaveForThisRunStaysOutOfTheFile) {
    tarvex::Setup setup = two_accounts();
    setup.config.settings.lang = "pt";
    setup.config.settings.screen = true;
    // The file holds lang "pt" and screen true. The run's values, lang "es" and screen false, are
    // marked for this run only.
    setup.config.given = {"lang", "screen"};
    setup.for_run = {"lang", "screen"};
    make(std::move(setup));
    const auto user = [&](auto command) { app.handle(Event{Event::Command{Command{std::move(command)}}}); };
    const auto in_file = [&](std::string_view key) {
        const json::Document file = saved();
        const json::Value* value = file.root().find(key);
        if (value == nullptr) return std::string("(none)");
        if (value->is_string()) return std::string(value->string());
        return std::string(value->boolean() ? "true" : "false");
    };
    const auto project_in_file = [&] {
        const json::Document file = saved();
        return std::string(file.root().find("accounts")->items()[0].find("project")->string());
    };

    // Choosing a microphone saves, but the file keeps its own lang, screen and account project.
    user(Command::Mic{"Headset"});
    EXPECT_EQ(in_file("lang"), "pt");
    EXPECT_EQ(in_file("screen"), "true");
    EXPECT_EQ(project_in_file(), "p-acme");
    EXPECT_EQ(app.state.settings.lang, "es");  // the run itself goes on with them
    EXPECT_EQ(app.state.project, std::optional<std::string>("forced"));

    user(Command::Lang{"en"});
    EXPECT_EQ(in_file("lang"), "en");
    EXPECT_EQ(in_file("screen"), "true");
    // The run's screen is false, so the first toggle makes it true, equal to the file's value. The
    // second toggle writes false.
    user(Command::Screen{});
    EXPECT_EQ(in_file("screen"), "true");
    user(Command::Screen{});
    EXPECT_EQ(in_file("screen"), "false");
    // p2 must be among the known projects for the command to choose it, and the choice is then
    // written to the current account.
    app.state.projects = {Project{"p2", "Support"}};
    user(Command::Project{"p2"});
    EXPECT_EQ(project_in_file(), "p2");
}

TEST_F(AccountsTest, WithoutACurrentAccountTheFileHasNoAccountKey) {
    tarvex::Setup setup = two_accounts();
    setup.current.reset();
    make(std::move(setup));
    app.act(now, Action{Action::SaveSettings{}});
    // With no current account, the file has no "account" key.
    EXPECT_FALSE(has_key(saved().root(), "account"));
}

TEST_F(AccountsTest, RunsThatKeepNoSettingsWriteNothingAndChangeNothing) {
    // The three runs that keep no settings are a headless run, a single-server run and a run
    // without paths.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        tarvex::Setup setup = two_accounts();
        make(std::move(setup));
        if (kind == 0) app.setup.headless = true;
        if (kind == 1) app.setup.one_server = true;
        if (kind == 2) app.setup.paths.reset();
        app.state.project = "chosen";
        app.act(now, Action{Action::SaveSettings{}});
        // No write is even queued, and the state's project is not copied into the account.
        EXPECT_FALSE(app.last_write.has_value());
        EXPECT_FALSE(std::filesystem::exists(config_file()));
        EXPECT_EQ(app.setup.accounts[0].project, std::optional<std::string>("p-acme"));
    }
}

TEST_F(AccountsTest, SaveWebChangesTheCurrentAccountOnly) {
    make(two_accounts());
    app.act(now, Action{Action::SaveWeb{"https://acme.example/new"}});
    EXPECT_EQ(app.setup.accounts[0].web, "https://acme.example/new");
    EXPECT_EQ(app.setup.accounts[1].web, account("beta").web);
    EXPECT_TRUE(has_key(saved().root(), "accounts"));

    app.setup.current.reset();
    // With no current account, SaveWeb changes no account.
    app.act(now, Action{Action::SaveWeb{"https://nowhere.example"}});
    EXPECT_EQ(app.setup.accounts[0].web, "https://acme.example/new");
}

TEST_F(AccountsTest, TheStateIsToldTheAccountNamesAndTheAppAddress) {
    tarvex::Setup setup = two_accounts();
    setup.current = 1;
    setup.app_url = "http://localhost:5180";
    make(std::move(setup));
    EXPECT_THAT(app.state.accounts, ElementsAre("acme", "beta"));
    EXPECT_EQ(app.state.account, std::optional<std::string>("beta"));
    // The app address comes from the current account's server together with the run's app URL.
    EXPECT_EQ(app.state.app_url, window::app_url(account("beta").server, std::string_view("http://localhost:5180")));
    app.setup.current.reset();
    // Telling the accounts again after current is cleared clears both the account name and the app
    // address.
    app.tell_accounts();
    EXPECT_FALSE(app.state.account.has_value());
    EXPECT_FALSE(app.state.app_url.has_value());
}

}  // namespace
}  // namespace tarvex::testing
