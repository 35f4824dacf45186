// The Linux platform against a real X server and PulseAudio (those that scripts/test starts),
// with stand-in call apps: copies of fake_call_app under the names of call apps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux.hpp"

// Passed to posix_spawn, so each app inherits DISPLAY and PULSE_SERVER.
extern char** environ;

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used both to open the window and as the expected title, so the bytes only need to match.
const std::string meet_title = "Meet \xE2\x80\x93 abc-defg-hij";

// A stand-in app; it ends when its standard input closes.
struct App {
    pid_t pid = 0;
    std::uint32_t child = 0;  // the recording child, when it has one
    // Write end of the app's standard input; closing it ends the app.
    int in = -1;

    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Standard input is closed before waitpid, since the app ends only then; in the other order
    // waitpid would block.
    ~App() {
        if (in >= 0) close(in);
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    // Keeps the earlier value for restoring; name_ points at the caller's string, which must
    // outlive the object.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class LinuxPlatform : public testing::Test {
protected:
    // mkdtemp replaces the Xs in place, giving a new private directory.
    void SetUp() override {
        char path[] = "/tmp/tarvex-platform.XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir_ = path;
    }
    void TearDown() override {
        // Ends and reaps the apps before their binaries are deleted.
        apps_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The tests that need X and PulseAudio skip unless both variables are set.
    static bool have_servers() { return std::getenv("DISPLAY") && std::getenv("PULSE_SERVER"); }

    // Starts a copy of the stand-in under `name` and waits until its windows and recording are up.
    const App& start(const std::string& name, std::vector<std::string> args) {
        const fs::path helper = fs::path(TARVEX_BINARY).parent_path() / "fake_call_app";
        EXPECT_TRUE(fs::exists(helper)) << "build the target fake_call_app first";
        const fs::path copy = dir_ / name;
        // The copy carries the call app's name, so that name is what the process runs as.
        fs::copy_file(helper, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all);

        int in[2], out[2];
        // O_CLOEXEC keeps the parent's ends out of the app; dup2 in the child gives fds 0 and 1
        // without the flag.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> all{copy.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto app = std::make_unique<App>();
        const int spawned = posix_spawn(&app->pid, copy.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent keeps in[1] and out[0]; closing out[1] lets read return 0 once the app exits.
        close(in[0]);
        close(out[1]);
        app->in = in[1];
        EXPECT_EQ(spawned, 0);

        // "ready PID [CHILD]"
        std::string line;
        const auto until = Clock::now() + std::chrono::seconds(30);
        // Reads until a newline or for 30 s, polling in 1 s steps so the deadline is checked; end
        // of file or an error stops it.
        while (line.find('\n') == std::string::npos && Clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buffer[128];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        std::istringstream words(line);
        std::string ready;
        long pid = 0, child = 0;
        // "ready 1234 1240\n" gives pid 1234 and child 1240; with no child, child stays 0.
        words >> ready >> pid >> child;
        EXPECT_EQ(ready, "ready") << name << " did not start: '" << line << "'";
        EXPECT_EQ(pid, app->pid);
        app->child = static_cast<std::uint32_t>(child);
        apps_.push_back(std::move(app));
        // The reference stays valid as apps_ grows, because the vector moves only the unique_ptrs.
        return *apps_.back();
    }

    // Lists the calls until `done` holds for the list, for at most 30 s; the last list.
    std::vector<Call> list_until(const std::function<bool(const std::vector<Call>&)>& done) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        std::vector<Call> calls = platform_.calls();
        while (!done(calls) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            calls = platform_.calls();
        }
        return calls;
    }

    static std::optional<Call> call_of(const std::vector<Call>& calls, std::uint32_t pid) {
        for (const Call& c : calls)
            if (c.pid == pid) return c;
        return std::nullopt;
    }

    std::vector<Call> list_until_found(std::uint32_t pid) {
        return list_until([&](const std::vector<Call>& calls) { return call_of(calls, pid).has_value(); });
    }

    platform::linux::Linux platform_;
    fs::path dir_;
    std::vector<std::unique_ptr<App>> apps_;
};

TEST_F(LinuxPlatform, FindsACallAppWithItsProcessAndTitle) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& zoom = start("zoom", {"--window", "Zoom Meeting", "800", "600"});
    const auto call = call_of(list_until_found(zoom.id()), zoom.id());
    // The first two fields are both "zoom": the kind of call and the app's name.
    EXPECT_EQ(call, (Call{"zoom", "zoom", "Zoom Meeting", zoom.id()}));
}

TEST_F(LinuxPlatform, ABrowsersSmallerMeetingWindowBeatsALargerPage) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // The page is larger, yet the call is reported as "meet" with the smaller meeting window's
    // title.
    const App& chrome = start("chrome", {"--window", "Inbox - Mail", "1200", "900", "--window", meet_title, "640", "480"});
    const auto call = call_of(list_until_found(chrome.id()), chrome.id());
    EXPECT_EQ(call, (Call{"meet", "chrome", meet_title, chrome.id()}));
}

TEST_F(LinuxPlatform, ARecordingChildCountsAsItsParent) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // --child makes the app start a recording child; only the parent is listed.
    const App& chrome = start("chrome", {"--child", "--window", "Weekly | Microsoft Teams", "800", "600"});
    ASSERT_NE(chrome.child, 0u);
    const auto calls = list_until_found(chrome.id());
    EXPECT_EQ(call_of(calls, chrome.id()), (Call{"teams", "chrome", "Weekly | Microsoft Teams", chrome.id()}));
    EXPECT_EQ(call_of(calls, chrome.child), std::nullopt);
}

TEST_F(LinuxPlatform, ARecorderWithAnotherNameIsNoCall) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // Both have the same window and both record; only the name tells them apart.
    const App& recorder = start("recorder", {"--window", "Zoom Meeting", "800", "600"});
    const App& zoom = start("zoom", {"--window", "Zoom Meeting", "800", "600"});
    // Both record: once the one is listed, the other would be too.
    const auto calls = list_until_found(zoom.id());
    ASSERT_TRUE(call_of(calls, zoom.id()).has_value());
    EXPECT_EQ(call_of(calls, recorder.id()), std::nullopt);
}

TEST_F(LinuxPlatform, AWindowThatDoesNotNameItsProcessIsFoundThroughTheXServer) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // --no-pid: the window does not carry its process id, and the process is still found.
    const App& zoom = start("zoom", {"--no-pid", "--window", "Zoom Meeting", "800", "600"});
    const auto call = call_of(list_until_found(zoom.id()), zoom.id());
    EXPECT_EQ(call, (Call{"zoom", "zoom", "Zoom Meeting", zoom.id()}));
}

TEST_F(LinuxPlatform, AWindowOfAnotherTypeGivesNoTitle) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // A utility window: the call is still listed, but without a title.
    const App& zoom = start("zoom", {"--type", "_NET_WM_WINDOW_TYPE_UTILITY", "--window", "Zoom Meeting", "800", "600"});
    const auto call = call_of(list_until_found(zoom.id()), zoom.id());
    EXPECT_EQ(call, (Call{"zoom", "zoom", std::nullopt, zoom.id()}));
}

// PULSE_SERVER names a path with no socket; this needs no X server, so it does not skip.
TEST_F(LinuxPlatform, WithoutPulseAudioThereAreNoCalls) {
    const ScopedEnv server("PULSE_SERVER", "unix:" + (dir_ / "nobody-here").string());
    EXPECT_EQ(platform_.calls(), std::vector<Call>{});
}

TEST_F(LinuxPlatform, APulseAudioThatDoesNotAnswerGivesNoCallsInBoundedTime) {
    // A socket that takes connections and never says a word.
    const fs::path path = dir_ / "silent";
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With a backlog, connections complete without accept, yet the server never reads or writes.
    ASSERT_EQ(listen(server, 8), 0);
    const ScopedEnv env("PULSE_SERVER", "unix:" + path.string());

    const auto start = Clock::now();
    EXPECT_EQ(platform_.calls(), std::vector<Call>{});
    // Far above the bound of 2 s: this only catches a listing that waits for the server.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    close(server);
}

// All three permissions are granted, and requesting them leaves that unchanged.
TEST_F(LinuxPlatform, PermissionsAreAllGrantedAndAskingChangesNothing) {
    const Permissions all{Permission::Granted, Permission::Granted, Permission::Granted};
    EXPECT_EQ(platform_.permissions(), all);
    platform_.request_permissions();
    EXPECT_EQ(platform_.permissions(), all);
}

}  // namespace
