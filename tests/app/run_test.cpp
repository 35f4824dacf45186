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
#include "links.hpp"
#include "support.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// The program, started with its output read as it comes.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> argv{const_cast<char*>(TARVEX_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::execve(TARVEX_BINARY, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        if (pid_ > 0 && code_ == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads until the output holds `part`; false at the end of the output or the time limit.
    bool wait_for(const std::string& part, std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (output_.find(part) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The exit code (128 + the signal for a death by signal), once all output is read; -1
    // when the program has not ended in time.
    int exit_code(std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (read_some(deadline)) {
        }
        if (!eof_) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }

    const std::string& output() const { return output_; }

private:
    bool read_some(Clock::time_point deadline) {
        if (eof_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool eof_ = false;
    int code_ = -2;
    std::string output_;
};

constexpr const char* welcome =
    R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}]})";

std::vector<std::string> welcome_on_hello(const std::string& got) {
    if (got.find(R"("t":"hello")") != std::string::npos) return {welcome};
    return {};
}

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
    ScriptedServer server(welcome_on_hello);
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
    auto traced = env();
    traced["LD_DEBUG"] = "files";
    Child child({"--list-calls"}, traced);
    ASSERT_EQ(child.exit_code(), 0) << child.output();
    EXPECT_THAT(child.output(), HasSubstr("file=libc.so"));
    for (const char* library : interface_libraries) EXPECT_THAT(child.output(), Not(HasSubstr(library)));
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
