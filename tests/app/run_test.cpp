// The program run headless against a scripted server on the loopback interface: pairing,
// signing in with a stored token, one-shot listening and the interrupt signal.
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "runtime.hpp"
#include "app_server.hpp"
#include "child.hpp"
#include "links.hpp"
#include "support.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* welcome =
    R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}]})";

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
    // Keeps a token for the server in the token file, as a run without a keychain does.
    void store_token(const ScriptedServer& server, const std::string& token) {
        auto place = links::place(server.address());
        ASSERT_TRUE(place.ok());
        write_file(home / "config" / "tarvex-desktop" / "tokens.json",
                   "{\n  \"" + place->socket + "\": \"" + token + "\"\n}");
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
        if (got.find(R"("t":"hello")") != std::string::npos) return {welcome};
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
}

TEST_F(RunTest, WithoutATokenOrPairingItSaysSoAndStartsNothing) {
    ScriptedServer server([](const std::string&) { return std::vector<std::string>{}; });
    Child child({"--headless", "--server", server.address()}, env());
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("\nThis computer is not connected to Corvale yet: run with --pair first.\n"));
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(RunTest, OneInterruptSignsOffInOrder) {
    ScriptedServer server([](const std::string& got) -> std::vector<std::string> {
        if (got.find(R"("t":"hello")") != std::string::npos) return {welcome};
        return {};
    });
    store_token(server, "tok-kept");
    Child child({"--headless", "--server", server.address()}, env());
    ASSERT_TRUE(server.wait_for(R"("t":"hello","token":"tok-kept")")) << child.output();
    child.signal(SIGINT);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    const std::string& out = child.output();
    const auto interrupted = out.find("INFO tarvex_desktop::app: interrupted: quitting");
    const auto quitting = out.find("INFO tarvex_desktop::app: quitting");
    ASSERT_NE(interrupted, std::string::npos) << out;
    ASSERT_NE(quitting, std::string::npos) << out;
    EXPECT_LT(interrupted, quitting);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("took too long")));
}

TEST_F(RunTest, AOneShotRunQuitsWhenTheServerEndsTheMeeting) {
    const std::string started = std::to_string(app::wall_clock_now());
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (got.find(R"("t":"hello")") != std::string::npos) return {welcome};
        if (got.find(R"("t":"meeting_start")") != std::string::npos)
            return {R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Call","startedAt":)" + started + "}}",
                    R"({"t":"meeting_ended","meetingId":"m1","reason":""})"};
        return {};
    });
    store_token(server, "tok-kept");
    // The session must really capture, or it ends before the server ends its meeting.
    const char* pulse = std::getenv("PULSE_SERVER");
    if (!pulse) GTEST_SKIP() << "needs PULSE_SERVER (scripts/test sets it)";
    auto with_sound = env();
    with_sound["PULSE_SERVER"] = pulse;
    Child child({"--headless", "--server", server.address(), "--listen", "system", "--for", "3600"}, with_sound);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("\nStopped listening: The meeting ended in Corvale.\n"));
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_start","projectId":"p1","app":"system")", 1s));
}

// Starts the watcher and waits until it has taken the signal over.
app::Task watched(app::Runtime& runtime, queue::Sender<Event> events) {
    app::Task task = app::interrupt(runtime, std::move(events));
    struct sigaction now {};
    while (::sigaction(SIGINT, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) std::this_thread::yield();
    return task;
}

[[noreturn]] void second_signal_before_the_stop() {
    auto runtime = std::move(app::Runtime::make()).value();
    auto queue = queue::unbounded<Event>();
    app::Task task = watched(*runtime, std::move(queue.first));
    std::raise(SIGINT);
    auto quit = queue.second.receive_for(60s);
    if (!quit || *quit != Event{Event::Command{Command{Command::Quit{}}}}) std::_Exit(3);
    std::raise(SIGINT);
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
    std::raise(SIGINT);
    runtime->shutdown(5s);
    std::_Exit(queue.second.try_receive().has_value() ? 5 : 7);
}

// The watcher in a child of the test: a second signal must come before the stop begins, which
// a signal sent from outside to the program cannot be sure of.
TEST(InterruptWatcher, ASecondSignalBeforeTheStopEndsTheProcessWith130) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(second_signal_before_the_stop(), ::testing::ExitedWithCode(130), "");
}

TEST(InterruptWatcher, AfterTheStopBeganSignalsChangeNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signals_after_the_stop_began(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tarvex::testing
