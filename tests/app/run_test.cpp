// The program run headless against a scripted server on the loopback interface: pairing,
// signing in with a stored token, one-shot listening and the interrupt signal.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "runtime.hpp"
#include "app_server.hpp"
#include "config.hpp"
#include "child.hpp"
#include "fake_platform.hpp"
#include "helper_process.hpp"
#include "private_wayland.hpp"
#include "keyring.hpp"
#include "links.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* welcome =
    R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}]})";
constexpr const char* welcome_without_projects =
    R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[]})";

std::string welcome_with_meeting() {
    return R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}],)"
           R"("meeting":{"id":"m9","projectId":"p1","title":"Call","startedAt":)" +
           std::to_string(app::wall_clock_now()) + "}}";
}

// What the run printed for a script, without the log's records (which begin with their time).
std::vector<std::string> printed_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const bool record = line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-';
        if (!record && !line.empty()) lines.push_back(line);
    }
    return lines;
}

// The environment's own sound server (scripts/test starts one), or none.
std::optional<std::string> sound_server() {
    const char* pulse = std::getenv("PULSE_SERVER");
    return pulse ? std::optional<std::string>(pulse) : std::nullopt;
}

// A sound server that is not there: every capture fails.
constexpr const char* no_sound_server = "unix:/nonexistent/tarvex-test/pulse-native";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Welcomes the app and confirms the meeting it starts, then sends `then`.
ScriptedServer::Script confirms_meetings(std::vector<std::string> then = {}) {
    const std::string started = std::to_string(app::wall_clock_now());
    return [started, then](const std::string& got) -> std::vector<std::string> {
        if (has(got, R"("t":"hello")")) return {welcome};
        if (!has(got, R"("t":"meeting_start")")) return {};
        std::vector<std::string> out{
            R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Call","startedAt":)" + started + "}}"};
        out.insert(out.end(), then.begin(), then.end());
        return out;
    };
}

std::vector<std::string> replies(const std::string& got, const char* kind, std::vector<std::string> answer) {
    return has(got, std::string(R"("t":")") + kind + "\"") ? answer : std::vector<std::string>{};
}

// A pairing that the server approves at once: the code, good for ten more minutes, and the token.
std::vector<std::string> approved_pairing(const std::string& token) {
    const Millis later = app::wall_clock_now() + 600'000;
    return {R"({"t":"pair_code","code":"ABCD1234","expiresAt":)" + std::to_string(later) + "}",
            R"({"t":"paired","token":")" + token + R"(","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1"})"};
}

std::vector<std::string> welcome_on_hello(const std::string& got) { return replies(got, "hello", {welcome}); }

class RunTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"NO_COLOR", "1"},
                {"LANG", "en_US.UTF-8"},
                {"PATH", "/usr/bin:/bin"}};
    }
    // The same with this sound server.
    std::map<std::string, std::string> env(const std::string& pulse_server) const {
        auto with = env();
        with["PULSE_SERVER"] = pulse_server;
        return with;
    }
    // Keeps a token for the server in the token file, as a run without a keychain does.
    void store_token(const ScriptedServer& server, const std::string& token) {
        auto place = links::place(server.address());
        ASSERT_TRUE(place.ok());
        write_file(home / "config" / "tarvex-desktop" / "tokens.json",
                   "{\n  \"" + place->socket + "\": \"" + token + "\"\n}");
    }
    // A run waiting for a Zoom call, beside which a second run that comes to listen refuses to
    // start, naming the listening lock's file.
    std::unique_ptr<Child> listening_alone(const ScriptedServer& server, const std::filesystem::path& lock) {
        auto first = std::make_unique<Child>(
            std::vector<std::string>{"--headless", "--server", server.address(), "--listen", "zoom"}, env());
        EXPECT_TRUE(first->wait_for("\nWaiting for a Zoom call…\n")) << first->output();
        Child second({"--headless", "--server", server.address(), "--listen", "system", "--for", "60"}, env());
        EXPECT_EQ(second.exit_code(), 1) << second.output();
        EXPECT_THAT(second.output(), HasSubstr("tarvex-desktop: another run is listening on this computer already (it "
                                               "holds " + lock.string() + ")\n"));
        return first;
    }
    TempDir home;
};

TEST_F(RunTest, PairingPrintsTheCodeAndThePageAndQuitsOncePaired) {
    const Millis later = app::wall_clock_now() + 600'000;
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (got.find(R"("t":"pair_start")") != std::string::npos)
            return {R"({"t":"pair_code","code":"ABCD1234","expiresAt":)" + std::to_string(later) +
                        R"(,"web":"http://127.0.0.1:5180"})",
                    R"({"t":"paired","token":"tok-new","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1"})"};
        // The server holds a meeting open for this computer: a run that only pairs leaves it be.
        if (got.find(R"("t":"hello")") != std::string::npos) return {welcome_with_meeting()};
        return {};
    });
    Child child({"--headless", "--pair", "--server", server.address()}, env());
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    const std::string& out = child.output();
    const auto code = out.find("\nPairing code ");
    const auto link = out.find("\nOpen http");
    const auto connected = out.find("\nConnected to Corvale as Ana Lima.\n");
    ASSERT_NE(code, std::string::npos) << out;
    ASSERT_NE(link, std::string::npos) << out;
    ASSERT_NE(connected, std::string::npos) << out;
    EXPECT_LT(link, code);
    EXPECT_LT(code, connected);
    EXPECT_TRUE(server.wait_for(R"("t":"hello","token":"tok-new")", 1s));
    EXPECT_THAT(out, HasSubstr("INFO tarvex_desktop::app: quitting"));
    for (const std::string& sent : server.received()) EXPECT_THAT(sent, Not(HasSubstr("meeting_"))) << sent;
    EXPECT_THAT(out, Not(HasSubstr("Listening again")));
}

// No keychain (the run has no session bus) and a settings folder that cannot be written: the
// pairing went through, but the next run would not be connected, and the run says so.
TEST_F(RunTest, APairingWhoseTokenCanBeKeptNowhereFailsAndSaysWhy) {
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (has(got, R"("t":"pair_start")")) return approved_pairing("tok-new");
        return welcome_on_hello(got);
    });
    // Root writes into a read-only folder all the same: it gets a file where the folder goes.
    const bool root = ::geteuid() == 0;
    const auto folder = home / "config";
    if (root) {
        write_file(folder, "a file where the folder should be");
    } else {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    Child child({"--headless", "--pair", "--server", server.address()}, env());
    const int code = child.exit_code();
    if (!root) std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(code, 1) << child.output();
    const auto lines = printed_lines(child.output());
    ASSERT_FALSE(lines.empty()) << child.output();
    EXPECT_THAT(lines.back(), ::testing::StartsWith("The token could not be kept, so the next run will not be "
                                                    "connected: the system keychain could not keep it ("));
    EXPECT_THAT(lines.back(), HasSubstr(root ? "Not a directory" : "Permission denied"));
    // Nothing says it is connected: neither the line of the end nor the notification's.
    EXPECT_THAT(child.output(), Not(HasSubstr("Connected to Corvale")));
    EXPECT_THAT(child.output(), Not(HasSubstr("tok-new")));
}

// A run with a keyring of its own, on a bus of its own.
class KeyringRunTest : public RunTest {
protected:
    void SetUp() override {
        bus = std::make_unique<PrivateBus>();
        if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
        keyring = std::make_unique<KeyringDaemon>(home / "keyring", bus->address());
        if (!keyring->started()) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
        with_keyring = env();
        with_keyring["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    }
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<KeyringDaemon> keyring;
    std::map<std::string, std::string> with_keyring;
};

// A real keyring, locked while the computer is paired anew: the new token goes into
// tokens.json, and the older one stays in the keyring. When the server then refuses the older
// one (a run still signed in with it), only that one is forgotten: the next run signs in with
// the new one.
TEST_F(KeyringRunTest, ARefusedOlderTokenLeavesTheOneKeptWhileTheKeyringWasLocked) {
    std::atomic<int> pairings = 0;
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (has(got, R"("t":"pair_start")")) return approved_pairing(++pairings == 1 ? "tok-old" : "tok-new");
        return welcome_on_hello(got);
    });
    const auto hellos_with = [&](const std::string& token, int count) {
        return server.wait_until([&](const std::vector<std::string>& texts, const std::vector<std::string>&) {
            return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
                       return has(t, R"("t":"hello","token":")" + token + "\"");
                   }) >= count;
        });
    };
    const std::string socket = links::place(server.address())->socket;
    const auto file = home / "config" / "tarvex-desktop" / "tokens.json";

    // Paired while the keyring is open: the token goes there.
    Child first({"--headless", "--pair", "--server", server.address()}, with_keyring);
    ASSERT_EQ(first.exit_code(), 0) << first.output();
    EXPECT_FALSE(std::filesystem::exists(file));
    // A run signed in with it goes on.
    Child signed_in({"--headless", "--server", server.address()}, with_keyring);
    ASSERT_TRUE(hellos_with("tok-old", 2)) << signed_in.output();

    // The keyring locks, and the computer is paired again: the keyring refuses the new token.
    ASSERT_TRUE(keyring->lock());
    Child again({"--headless", "--pair", "--server", server.address()}, with_keyring);
    ASSERT_EQ(again.exit_code(), 0) << again.output();
    EXPECT_THAT(again.output(), HasSubstr("the system keychain could not keep the token"));
    EXPECT_EQ(config::read_tokens(file), (std::map<std::string, std::string>{{socket, "tok-new"}}));

    // Unlocked; the server refuses the older token of the run still signed in with it, which
    // forgets that one only and signs in with the newer one at once.
    ASSERT_TRUE(keyring->unlock());
    server.send(R"({"t":"denied","reason":"This token was replaced."})");
    ASSERT_TRUE(hellos_with("tok-new", 2)) << signed_in.output();
    signed_in.signal(SIGTERM);
    ASSERT_EQ(signed_in.exit_code(), 0) << signed_in.output();
    EXPECT_THAT(signed_in.output(), HasSubstr("trying the other one kept for it"));
    EXPECT_THAT(signed_in.output(), Not(HasSubstr("Corvale disconnected this computer")));
    EXPECT_EQ(config::read_tokens(file), (std::map<std::string, std::string>{{socket, "tok-new"}}));

    // The next run signs in with the newer token.
    Child next({"--headless", "--server", server.address()}, with_keyring);
    EXPECT_TRUE(hellos_with("tok-new", 3)) << next.output();
    EXPECT_THAT(next.output(), Not(HasSubstr("not connected to Corvale yet")));
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit_code(), 0) << next.output();
}

// A token file that cannot be changed (its lock cannot be taken, as in a folder that is read
// only) holds an older token, which is read first: a pairing whose token went into the keyring
// says that the older one stays and fails; a run that the server then refuses with the older
// one signs in with the keyring's.
TEST_F(KeyringRunTest, AnOlderTokenThatCannotLeaveTheFileNeverHidesTheKeyringsOne) {
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (has(got, R"("t":"pair_start")")) return approved_pairing("tok-new");
        if (has(got, R"("token":"tok-old")")) return {R"({"t":"denied","reason":"This token was replaced."})"};
        return welcome_on_hello(got);
    });
    store_token(server, "tok-old");
    std::filesystem::create_directories(home / "config" / "tarvex-desktop" / "tokens.json.lock");

    Child pairing({"--headless", "--pair", "--server", server.address()}, with_keyring);
    EXPECT_EQ(pairing.exit_code(), 1) << pairing.output();
    const auto lines = printed_lines(pairing.output());
    ASSERT_FALSE(lines.empty()) << pairing.output();
    EXPECT_THAT(lines.back(), ::testing::StartsWith("The token could not be kept, so the next run will not be "
                                                    "connected: it is in the system keychain, but an older token in "));
    EXPECT_THAT(pairing.output(), Not(HasSubstr("Connected to Corvale")));

    Child run({"--headless", "--server", server.address()}, with_keyring);
    ASSERT_TRUE(server.wait_until([&](const std::vector<std::string>& texts, const std::vector<std::string>&) {
        return std::count_if(texts.begin(), texts.end(),
                             [](const std::string& t) { return has(t, R"("t":"hello","token":"tok-new")"); }) >= 2;
    })) << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 0) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("trying the other one kept for it"));
    EXPECT_THAT(run.output(), Not(HasSubstr("Corvale disconnected this computer")));
    // The refused one was offered once, by the run, and never again.
    const auto texts = server.received();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return has(t, R"("token":"tok-old")"); }),
              1);
}

TEST_F(RunTest, WithoutATokenOrPairingItSaysSoAndStartsNothing) {
    ScriptedServer server([](const std::string&) { return std::vector<std::string>{}; });
    Child child({"--headless", "--server", server.address()}, env());
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("\nThis computer is not connected to Corvale yet: run with --pair first.\n"));
    EXPECT_EQ(server.connections(), 0);
}

// The reader of standard output goes away mid-meeting (a closed terminal, an ended `| head`):
// the next line printed fails, and the run goes on; a signal still stops it in order, ending
// the meeting on the server.
TEST_F(RunTest, AStandardOutputWithoutAReaderNeitherKillsNorStopsAListeningRun) {
    if (!sound_server()) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    PrivatePulse pulse;  // its microphone's tone makes frames flow
    ASSERT_TRUE(pulse.up());
    ScriptedServer server(confirms_meetings());
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address(), "--listen", "system"}, env(pulse.server()), true);
    ASSERT_TRUE(child.wait_for_stdout("Listening to this computer")) << child.stdout_text();
    ASSERT_TRUE(server.wait_for(R"("t":"capturing")")) << child.output();
    child.close_stdout();
    // A note of the assistant is printed: that line finds no reader, and the audio goes on.
    server.send(R"({"t":"agent","meetingId":"m1","kind":"suggested","text":"Ask about the budget."})");
    const std::size_t frames = server.binary().size();
    EXPECT_TRUE(server.wait_until([&](const std::vector<std::string>&, const std::vector<std::string>& binary) {
        return binary.size() >= frames + 30;
    })) << child.output();
    // The stop is printed too.
    child.signal(SIGTERM);
    EXPECT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_end")", 1s));
}

struct Stopping {
    int signal;
    const char* said;
};

class OneSignal : public RunTest, public ::testing::WithParamInterface<Stopping> {};

// The interrupt, and the termination signal that a logout or a service manager sends: either
// stops a listening run in order, ending the meeting, and the run ends with 0.
TEST_P(OneSignal, StopsInOrder) {
    const auto pulse = sound_server();
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    ScriptedServer server(confirms_meetings());
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address(), "--listen", "system"}, env(*pulse));
    ASSERT_TRUE(server.wait_for(R"("t":"capturing")")) << child.output();
    child.signal(GetParam().signal);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    const std::string& out = child.output();
    const auto said = out.find(std::string("INFO tarvex_desktop::app: ") + GetParam().said);
    const auto quitting = out.find("INFO tarvex_desktop::app: quitting");
    ASSERT_NE(said, std::string::npos) << out;
    ASSERT_NE(quitting, std::string::npos) << out;
    EXPECT_LT(said, quitting);
    EXPECT_THAT(out, Not(HasSubstr("took too long")));
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_end")", 1s));
}

INSTANTIATE_TEST_SUITE_P(RunTest, OneSignal,
                         ::testing::Values(Stopping{SIGINT, "interrupted: quitting"},
                                           Stopping{SIGTERM, "terminated: quitting"},
                                           Stopping{SIGHUP, "the terminal closed: quitting"}),
                         [](const ::testing::TestParamInfo<Stopping>& info) {
                             return std::string(info.param.signal == SIGINT    ? "Interrupt"
                                                : info.param.signal == SIGTERM ? "Termination"
                                                                               : "HangUp");
                         });

TEST_F(RunTest, AOneShotRunQuitsWhenTheServerEndsTheMeeting) {
    ScriptedServer server(confirms_meetings({R"({"t":"meeting_ended","meetingId":"m1","reason":""})"}));
    store_token(server, "tok-kept");
    // The session must really capture, or it ends before the server ends its meeting.
    const auto pulse = sound_server();
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    Child child({"--headless", "--server", server.address(), "--listen", "system", "--for", "3600"}, env(*pulse));
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("\nStopped listening: The meeting ended in Corvale.\n"));
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_start","projectId":"p1","app":"system")", 1s));
}

// A one-shot run that cannot do what it was asked, against the server's script.
struct Failure {
    const char* name;
    std::vector<std::string> args;
    bool token;
    std::function<std::vector<std::string>(const std::string&)> script;
    bool sound;  // captures must work, or they fail before what is tried here
    std::string last;
};

const std::vector<std::string> listen_briefly = {"--headless", "--listen", "system", "--for", "3"};

const Failure failures[] = {
    {"PairingRefused", {"--headless", "--pair"}, false,
     [](const std::string& got) { return replies(got, "pair_start", {R"({"t":"denied","reason":"Too many devices."})"}); },
     false, "Could not connect to Corvale: Too many devices."},
    {"PairingCodeExpired", {"--headless", "--pair"}, false,
     [](const std::string& got) {
         // Expires a few seconds after the code is given.
         const std::string soon = std::to_string(app::wall_clock_now() + 3'000);
         return replies(got, "pair_start", {R"({"t":"pair_code","code":"ABCD1234","expiresAt":)" + soon + "}"});
     },
     false, "The pairing code expired: Choose “Connect to Corvale…” to get a new one."},
    {"TokenRefused", listen_briefly, true,
     [](const std::string& got) { return replies(got, "hello", {R"({"t":"denied","reason":"Removed."})"}); }, false,
     "Corvale disconnected this computer: Removed. Choose “Connect to Corvale…” in the menu to connect it again."},
    {"NotConnected", listen_briefly, false, [](const std::string& got) { return replies(got, "hello", {welcome}); },
     false, "This computer is not connected to Corvale yet: run with --pair first."},
    {"ListeningCouldNotStart", listen_briefly, true,
     [](const std::string& got) { return replies(got, "hello", {welcome_without_projects}); }, false,
     "Could not start listening."},
    {"MeetingRefused", {"--headless", "--listen", "system", "--for", "60"}, true,
     [](const std::string& got) {
         if (has(got, R"("t":"hello")")) return std::vector<std::string>{welcome};
         return replies(got, "meeting_start", {R"({"t":"error","message":"No room."})"});
     },
     true, "Could not listen to the call: No room."},
    {"NothingCaptured", listen_briefly, true, [](const std::string& got) { return replies(got, "hello", {welcome}); },
     false, "Could not listen to the call: Neither the microphone nor the call's audio could be captured."},
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class OneShotFailure : public RunTest, public ::testing::WithParamInterface<Failure> {};

// Each ends by itself, with 1 and its reason as the last line it prints.
TEST_P(OneShotFailure, EndsWithOneAndSaysWhy) {
    const Failure& c = GetParam();
    const auto pulse = sound_server();
    if (c.sound && !pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    ScriptedServer server(c.script);
    if (c.token) store_token(server, "tok-kept");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--server", server.address()});
    Child child(args, env(c.sound ? *pulse : no_sound_server));
    ASSERT_EQ(child.exit_code(), 1) << child.output();
    const auto lines = printed_lines(child.output());
    ASSERT_FALSE(lines.empty()) << child.output();
    EXPECT_EQ(lines.back(), c.last) << child.output();
}

INSTANTIATE_TEST_SUITE_P(RunTest, OneShotFailure, ::testing::ValuesIn(failures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// One computer streams one meeting: a second headless run that comes to listen, with the same
// folders, refuses to start while the first one runs.
TEST_F(RunTest, ASecondListeningRunRefusesToStart) {
    ScriptedServer server(welcome_on_hello);
    store_token(server, "tok-kept");
    // No runtime folder here: the lock is in the data folder.
    auto first = listening_alone(server, home / "data" / "tarvex-desktop" / "listening.lock");
    EXPECT_EQ(server.connections(), 1);
    // A run that only pairs or watches is no second listener.
    Child watching({"--headless", "--server", server.address()}, env());
    EXPECT_TRUE(server.wait_until([](const std::vector<std::string>& texts, const std::vector<std::string>&) {
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return has(t, R"("t":"hello")"); }) >= 2;
    })) << watching.output();
    watching.signal(SIGINT);
    EXPECT_EQ(watching.exit_code(), 0) << watching.output();
    first->signal(SIGINT);
    EXPECT_EQ(first->exit_code(), 0) << first->output();
    // Once the first has ended, the lock is free again.
    Child third({"--headless", "--server", server.address(), "--listen", "zoom"}, env());
    ASSERT_TRUE(third.wait_for("\nWaiting for a Zoom call…\n")) << third.output();
    third.signal(SIGINT);
    EXPECT_EQ(third.exit_code(), 0) << third.output();
}

// A home that cannot be written (here the data folder is a file) keeps no run from listening:
// the lock lives in the runtime folder, where it still keeps a second run out.
TEST_F(RunTest, AListeningRunWhoseDataFolderCannotBeWrittenListensAllTheSame) {
    ScriptedServer server(welcome_on_hello);
    store_token(server, "tok-kept");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    write_file(home / "data", "a file where the data folder should be");
    auto first = listening_alone(server, home / "run" / "tarvex-desktop" / "listening.lock");
    first->signal(SIGINT);
    EXPECT_EQ(first->exit_code(), 0) << first->output();
}

// A pairing run against a server that is not there says so at once, and tries on.
TEST_F(RunTest, AServerThatCannotBeReachedIsSaidOnce) {
    ScriptedServer server([](const std::string&) { return std::vector<std::string>{}; });
    const std::string gone = "ws://127.0.0.1:1";
    Child child({"--headless", "--pair", "--server", gone}, env());
    ASSERT_TRUE(child.wait_for("trying again in 2 s")) << child.output();
    child.signal(SIGINT);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    const auto lines = printed_lines(child.output());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cannot reach " + gone + "/desktop, trying again"), 1)
        << child.output();
}

// A locale in another encoding gives no language tag the server could not be sent.
TEST_F(RunTest, ALocaleThatIsNotUtf8ListensInEnglish) {
    const auto pulse = sound_server();
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    ScriptedServer server(confirms_meetings());
    store_token(server, "tok-kept");
    auto odd = env(*pulse);
    odd["LANG"] = "es_AR\xff.UTF-8";
    Child child({"--headless", "--server", server.address(), "--listen", "system", "--for", "1"}, odd);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_start","projectId":"p1","app":"system","lang":"en")", 1s));
}

// A session that ran its time but whose audio did not reach the server fails the run, and its
// last line says how much did.
TEST_F(RunTest, AOneShotSessionWhoseMeetingWasNeverConfirmedEndsWithOne) {
    if (!sound_server()) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    PrivatePulse pulse;  // its microphone's tone makes frames flow
    ASSERT_TRUE(pulse.up());
    ScriptedServer server(welcome_on_hello);  // "meeting_start" gets no answer
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address(), "--listen", "system", "--for", "3"},
                env(pulse.server()));
    ASSERT_EQ(child.exit_code(), 1) << child.output();
    const auto lines = printed_lines(child.output());
    ASSERT_FALSE(lines.empty()) << child.output();
    EXPECT_THAT(lines.back(), ::testing::MatchesRegex("Corvale never confirmed the meeting: 0 of [1-9][0-9]* audio "
                                                      "frames reached it\\."));
    EXPECT_EQ(server.binary().size(), 0u);
}

TEST_F(RunTest, AOneShotSessionWhoseServerWentForGoodEndsWithOne) {
    if (!sound_server()) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.up());
    auto server = std::make_unique<ScriptedServer>(confirms_meetings());
    store_token(*server, "tok-kept");
    Child child({"--headless", "--server", server->address(), "--listen", "system", "--for", "8"},
                env(pulse.server()));
    ASSERT_TRUE(server->wait_until([](const std::vector<std::string>&, const std::vector<std::string>& binary) {
        return binary.size() >= 10;
    })) << child.output();
    const std::size_t reached = server->binary().size();
    server.reset();  // its port refuses every attempt from now on
    ASSERT_EQ(child.exit_code(), 1) << child.output();
    const auto lines = printed_lines(child.output());
    ASSERT_FALSE(lines.empty()) << child.output();
    unsigned long long sent = 0, taken = 0;
    char end = 0;
    ASSERT_EQ(std::sscanf(lines.back().c_str(), "The connection to Corvale was lost: %llu of %llu audio frames reached it%c",
                          &sent, &taken, &end),
              3)
        << child.output();
    EXPECT_EQ(end, '.') << lines.back();
    EXPECT_GE(sent, reached);
    EXPECT_LT(sent + 30, taken);
}

TEST_F(RunTest, AOneShotSessionThatRanItsTimeEndsWithZero) {
    const auto pulse = sound_server();
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    ScriptedServer server(confirms_meetings());
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address(), "--listen", "system", "--for", "2"}, env(*pulse));
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    // A second or so later under load: the ticks that end it come once a second.
    EXPECT_THAT(printed_lines(child.output()), ::testing::Contains(::testing::StartsWith("Stopped listening after ")));
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_end")", 1s));
}

// Every thread that the app starts is named, so that `top -H` and a debugger tell them apart. A
// thread started without a name carries its starter's, so the main thread's name appears once,
// and only the names that a group of threads shares may repeat.
TEST_F(RunTest, EveryThreadOfAListeningRunIsNamed) {
    const auto pulse = sound_server();
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    ScriptedServer server(confirms_meetings());
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address(), "--listen", "system", "--for", "3600"}, env(*pulse));
    ASSERT_TRUE(server.wait_for(R"("t":"meeting_start")", 30s)) << child.output();
    ASSERT_TRUE(child.wait_for("Listening to", std::chrono::seconds(30))) << child.output();
    std::this_thread::sleep_for(1s);  // the captures' threads are under way

    // Library threads: GLib's and GIO's, and libpulse's threaded main loop.
    const auto library = [](const std::string& name) {
        return name == "gmain" || name == "gdbus" || name.starts_with("pool-") || name == "threaded-ml";
    };
    const std::set<std::string> shared_names = {"tarvex-rt", "tarvex-blocking"};
    std::map<std::string, int> names;
    const auto tasks = "/proc/" + std::to_string(child.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        ++names[name];
    }
    std::string seen;
    for (const auto& [name, count] : names) seen += name + " x" + std::to_string(count) + "\n";
    EXPECT_EQ(names["tarvex-desktop"], 1) << seen;
    for (const auto& [name, count] : names) {
        if (library(name)) continue;
        EXPECT_TRUE(name.starts_with("tarvex-")) << name << "\n" << seen;
        if (!shared_names.contains(name)) {
            EXPECT_EQ(count, 1) << name << "\n" << seen;
        }
    }
    EXPECT_GE(names.size(), 4u) << seen;
    child.signal(SIGTERM);
    EXPECT_EQ(child.exit_code(), 0) << child.output();
}

// A fault that ends the app thread fails the run, as a script must learn: here the interface's
// first message throws.
TEST(AppThread, AFaultEndsTheRunWithOne) {
    TempDir home;
    tarvex::Setup setup;
    setup.headless = false;
    setup.paths = Paths{home / "config", home / "data"};
    auto started = app::start(std::move(setup), std::make_shared<FakePlatform>(), [](ToUi message) {
        if (message.is<ToUi::Status>()) throw std::runtime_error("the interface broke");
    });
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(std::move(started).value().join(), 1);
}

// The threads of this process.
std::size_t threads_now() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// A server that keeps changing the project makes the app save its settings each time: the
// saves queue behind one writer and the newest reaches the file, while the app's threads stay
// as they were.
TEST(AppThread, AFloodOfSettingsWritesDoesNotGrowTheThreads) {
    TempDir home;
    constexpr int changes = 3200;
    ScriptedServer server([](const std::string& got) -> std::vector<std::string> {
        if (!has(got, R"("t":"hello")")) return {};
        std::vector<std::string> out{welcome};
        for (int i = 0; i < changes; ++i)
            out.push_back(fmt::format(R"({{"t":"projects","projects":[{{"id":"p{}","name":"P"}}]}})", 2 + i % 2));
        out.push_back(R"({"t":"projects","projects":[{"id":"p-last","name":"Last"}]})");
        return out;
    });
    auto account = start::account_for(server.address(), std::nullopt, std::nullopt);
    ASSERT_TRUE(account.ok());
    write_file(home / "config" / "tokens.json", "{\n  \"" + account->server + "\": \"tok-kept\"\n}");

    tarvex::Setup setup;
    setup.headless = false;
    setup.show_window = false;
    setup.paths = Paths{home / "config", home / "data"};
    setup.accounts = {*account};
    setup.current = 0;
    setup.settings.lang = "en";
    setup.device_name = "desk";
    const std::size_t before = threads_now();
    auto started = app::start(std::move(setup), std::make_shared<FakePlatform>(), [](ToUi) {});
    ASSERT_TRUE(started.ok());
    Handle handle = std::move(started).value();

    const std::filesystem::path settings = home / "config" / "config.json";
    std::size_t most = 0;
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        most = std::max(most, threads_now());
        if (std::filesystem::exists(settings) && has(read_file(settings), R"("project": "p-last")")) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_THAT(read_file(settings), HasSubstr(R"("project": "p-last")"));
    // The app thread, its runtime's two workers, the connection's reader of large messages,
    // the capture thread and a full blocking pool, at the very most.
    EXPECT_LE(most, before + 5 + app::Runtime::most_blocking_threads);
    handle.command(Command{Command::Quit{}});
    EXPECT_EQ(std::move(handle).join(), 0);
}

// The interface is a module that only runs with the interface open: the libraries it brings
// along (GTK, WebKit and theirs) are never in a headless run's memory, nor in a listing's.
const char* const interface_libraries[] = {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                           "libayatana-appindicator", "libnotify", "tarvex-desktop-ui"};

TEST_F(RunTest, AHeadlessRunMapsNoInterfaceLibrary) {
    ScriptedServer server(welcome_on_hello);
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address()}, env());
    ASSERT_TRUE(server.wait_for(R"("t":"hello","token":"tok-kept")")) << child.output();
    const std::string maps = read_file("/proc/" + std::to_string(child.pid()) + "/maps");
    EXPECT_THAT(maps, HasSubstr("/libc.so"));  // what the program itself needs is there
    for (const char* library : interface_libraries) EXPECT_THAT(maps, Not(HasSubstr(library)));
    child.signal(SIGINT);
    EXPECT_EQ(child.exit_code(), 0) << child.output();
}

TEST_F(RunTest, AListingOfCallsLoadsNoInterfaceLibrary) {
    // The dynamic loader names every object it maps, at the start and later.
    const char* pulse = std::getenv("PULSE_SERVER");
    if (!pulse) GTEST_SKIP() << "no PulseAudio (PULSE_SERVER is not set)";
    auto traced = env(pulse);
    traced["LD_DEBUG"] = "files";
    Child child({"--list-calls"}, traced);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("file=libc.so"));
    for (const char* library : interface_libraries) EXPECT_THAT(child.output(), Not(HasSubstr(library)));
}

// A browser that is a native Wayland client, in a meeting, under sway: --list-calls lists the
// meeting with its title, and --listen meet starts, its window's capture saying what the session
// withholds.
TEST_F(RunTest, ANativeBrowserMeetingUnderSwayIsListedAndListenedTo) {
    const auto pulse = sound_server();
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    PrivateWayland session;
    if (!session.why_not().empty()) GTEST_SKIP() << "no Wayland session here: " << session.why_not();
    const std::filesystem::path firefox = home / "firefox";
    std::filesystem::copy_file(std::filesystem::path(TARVEX_BINARY).parent_path() / "fake_call_app", firefox);
    const std::string title = "Meet - abc-defg-hij - Mozilla Firefox";
    ScopedEnv wayland("WAYLAND_DISPLAY", session.socket());
    HelperProcess browser(HelperProcess::by_path, firefox, {"--wayland-window", title, "firefox"});
    ASSERT_TRUE(browser.ok()) << browser.line();
    auto in_session = env(*pulse);
    in_session["WAYLAND_DISPLAY"] = session.socket();
    in_session["SWAYSOCK"] = session.sway_socket();

    Child listing({"--list-calls"}, in_session);
    ASSERT_EQ(listing.exit_code(), 0) << listing.output();
    EXPECT_THAT(listing.output(),
                HasSubstr(fmt::format("meet\tGoogle Meet\tpid {}\tfirefox\t{}\n", browser.pid(), title)));

    ScriptedServer server(confirms_meetings());
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address(), "--listen", "meet", "--for", "2"}, in_session);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_start","projectId":"p1","app":"meet")", 1s)) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("in a Wayland session, Linux does not let apps capture other apps' windows"));
}

TEST_F(RunTest, AListingWithoutASoundServerSaysWhyAndEndsWithOne) {
    Child child({"--list-calls"}, env("unix:" + (home / "no-such-server").string()));
    EXPECT_EQ(child.exit_code(), 1) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("tarvex-desktop: the calls cannot be listed: the sound server cannot be asked: "));
    EXPECT_THAT(child.output(), Not(HasSubstr("No calls going on.")));
}

// Starts the watcher and waits until it has taken both signals over.
app::Task watched(app::Runtime& runtime, queue::Sender<Event> events) {
    app::Task task = app::interrupt(runtime, std::move(events));
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        while (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) std::this_thread::yield();
    }
    return task;
}

[[noreturn]] void second_signal_before_the_stop(int first, int second) {
    auto runtime = std::move(app::Runtime::make()).value();
    auto queue = queue::unbounded<Event>();
    app::Task task = watched(*runtime, std::move(queue.first));
    std::raise(first);
    auto quit = queue.second.receive_for(60s);
    if (!quit || *quit != Event{Event::Command{Command{Command::Quit{}}}}) std::_Exit(3);
    std::raise(second);
    (void)queue.second.receive_for(60s);
    std::_Exit(4);
}

[[noreturn]] void signals_after_the_stop_began() {
    auto runtime = std::move(app::Runtime::make()).value();
    auto queue = queue::unbounded<Event>();
    app::Task task = watched(*runtime, std::move(queue.first));
    task.cancel();
    if (!task.wait_until(Clock::now() + 60s)) std::_Exit(3);
    std::raise(SIGINT);
    std::raise(SIGTERM);
    runtime->shutdown(5s);
    std::_Exit(queue.second.try_receive().has_value() ? 5 : 7);
}

// The watcher in a child of the test: a second signal must come before the stop begins, which
// a signal sent from outside to the program cannot be sure of.
// The second signal's own code, as a shell gives for a death by it.
TEST(InterruptWatcher, ASecondSignalBeforeTheStopEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(second_signal_before_the_stop(SIGINT, SIGINT), ::testing::ExitedWithCode(130), "");
    EXPECT_EXIT(second_signal_before_the_stop(SIGTERM, SIGTERM), ::testing::ExitedWithCode(143), "");
    EXPECT_EXIT(second_signal_before_the_stop(SIGTERM, SIGINT), ::testing::ExitedWithCode(130), "");
}

TEST(InterruptWatcher, AfterTheStopBeganSignalsChangeNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signals_after_the_stop_began(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tarvex::testing
