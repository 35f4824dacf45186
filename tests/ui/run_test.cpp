// The interface's start: the app's messages through the loop's queue, a run without a display,
// a second launch, and a display that goes away under a run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "app.hpp"
#include "app_server.hpp"
#include "bus.hpp"
#include "child.hpp"
#include "gui.hpp"
#include "links.hpp"
#include "loop.hpp"
#include "private_wayland.hpp"
#include "runtime.hpp"
#include "support.hpp"

namespace {

using namespace tarvex;

// A Loop is built with hooks that write to journal. ToUi messages are then sent through the sink,
// and the test checks that they come out as hook calls, in order.
TEST(TrayRunTest, TheAppsMessagesComeThroughTheQueueToTheLoop) {
    TARVEX_NEED_GUI();
    char temp[] = "/tmp/tarvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    std::vector<std::string> journal;
    ui::Hooks h;
    h.command = [&](Command c) { journal.push_back("command " + c.id()); };
    // Every window request fails, so the tray path runs without a window.
    h.make_window = [](ui::WindowSettings) -> Result<std::unique_ptr<ui::Window>> { return Error("none here"); };
    h.notify = [&](std::string_view title, std::string_view body) {
        journal.push_back(std::string(title) + " | " + std::string(body));
    };
    h.open_web = [&](std::string address) { journal.push_back("open " + address); };
    h.join_app = [&] { journal.push_back("join app"); };
    h.exit = [&](int code) { journal.push_back("exit " + std::to_string(code)); };
    // Icons are looked up in the temporary directory, which is removed at the end.
    h.icons = [&]() -> Result<std::filesystem::path> { return std::filesystem::path(temp); };
    ui::Loop loop("https://acme.corvale.app", {}, std::move(h));
    // The proxy state holds a raw pointer to the loop, which lives on the stack until the test
    // ends.
    auto state = std::make_shared<ui::Proxy::State>();
    state->loop = &loop;
    const UiSink sink = ui::ui_sink(ui::Proxy(state));

    Menu menu = ui::starting_menu();
    menu.tooltip = "Corvale: ready";
    sink(ToUi{ToUi::Menu{menu}});
    gui::settle();  // held: there is no tray icon yet
    EXPECT_FALSE(loop.tray().has_value());
    // The tray exists only after start and the host's arrival. It then carries the menu sent
    // before, which shows that the held message was applied.
    loop.start();
    loop.tray_host(true);
    ASSERT_TRUE(loop.tray().has_value());
    EXPECT_EQ(loop.tray()->menu, menu);
    // Cleared so that only the entries from the next three messages are counted.
    journal.clear();

    sink(ToUi{ToUi::Show{}});
    sink(ToUi{ToUi::JoinError{"no such Corvale"}});
    sink(ToUi{ToUi::Quit{}});
    // Three messages give four entries: Show opens the web address, JoinError notifies with a
    // title of its own, and the quit gives the last two, join then exit 0.
    ASSERT_TRUE(gui::until([&] { return journal.size() == 4; }));
    EXPECT_EQ(journal, (std::vector<std::string>{"open https://acme.corvale.app",
                                                 "That is not a Corvale to add | no such Corvale", "join app", "exit 0"}));
    std::filesystem::remove_all(temp);
}

}  // namespace

namespace {

// The built binary runs with DISPLAY and WAYLAND_DISPLAY removed and with fresh home and XDG
// directories. It must exit with 1 and say on standard error how to run without a display.
TEST(TrayRunTest, WithoutADisplayTheInterfaceDoesNotStart) {
    ASSERT_TRUE(std::filesystem::exists(TARVEX_BINARY)) << TARVEX_BINARY;
    char temp[] = "/tmp/tarvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::string home = temp;
    // Standard output is discarded; standard error is piped so communicate can collect it.
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
    g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
    // Config and data are pointed into the temporary home, so the run does not read or write the
    // user's own files.
    g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", (home + "/config").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home + "/data").c_str(), TRUE);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, TARVEX_BINARY, nullptr);
    ASSERT_NE(process, nullptr) << error->message;
    gchar* err = nullptr;
    // communicate waits for the process to end and returns its whole standard error in err.
    ASSERT_TRUE(g_subprocess_communicate_utf8(process, nullptr, nullptr, nullptr, &err, &error));
    EXPECT_TRUE(g_subprocess_get_if_exited(process));
    EXPECT_EQ(g_subprocess_get_exit_status(process), 1);
    EXPECT_NE(std::string(err != nullptr ? err : "").find("cannot open the display; use --headless to run without one"),
              std::string::npos)
        << err;
    g_free(err);
    g_object_unref(process);
    g_object_unref(launcher);
    std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// The test process claims the app id first, and its callback counts each later launch and answers
// with led. Each case then starts the binary, which should find the claim taken, reach this
// callback, and exit with the case's code.
TEST(TrayRunTest, ASecondLaunchShowsTheFirstAndSaysWhereItLedWhenItsOptionsWereNotUsed) {
    TARVEX_NEED_GUI();
    int again = 0;
    ui::Reopened led = ui::Reopened::Window;
    const ui::Claim first = ui::claim(ui::app_id, [&] {
        again++;
        return std::optional<ui::Reopened>(led);
    }, "");
    // The test goes no further unless this process holds the claim.
    ASSERT_TRUE(first.first);
    char temp[] = "/tmp/tarvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::string home = temp;

    struct Case {
        std::vector<const char*> arguments;
        ui::Reopened led;  // what the first says the launch led to
        int code;
        std::string said;
    };
    // A launch with no options, with only --background, or with only an address ends quietly with
    // 0. A launch with other options ends with 1 and a line saying where the first copy led.
    const Case cases[] = {
        {{"--background"}, ui::Reopened::Browser, 0, ""},
        {{}, ui::Reopened::Window, 0, ""},
        // from the launcher entry, with an address for its %u
        {{"https://acme.corvale.app/meetings"}, ui::Reopened::Window, 0, ""},
        {{"--listen", "system", "--pair"}, ui::Reopened::Window, 1,
         "tarvex-desktop: Corvale is already running: its window is shown, and the options given here were not "
         "used\n"},
        // A first copy started with --background opens the web app in the browser instead.
        {{"--pair"}, ui::Reopened::Browser, 1,
         "tarvex-desktop: Corvale is already running: the web app opens in the browser, and the options given here "
         "were not used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "none" : c.arguments[0]);
        // The callback captures led by reference, so setting it here changes the answer the next
        // launch receives.
        led = c.led;
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
        g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", (home + "/config").c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home + "/data").c_str(), TRUE);
        std::vector<const char*> argv = {TARVEX_BINARY};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back(nullptr);
        GError* error = nullptr;
        GSubprocess* second = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        ASSERT_NE(second, nullptr) << error->message;
        gui::Output ended;
        gui::collect(second, ended);
        const int before = again;
        // The test waits for both the end of the output and one more callback, so each launch is
        // seen to reach the first copy.
        ASSERT_TRUE(gui::until([&] { return ended.done && again == before + 1; }));
        g_subprocess_wait(second, nullptr, nullptr);
        EXPECT_TRUE(g_subprocess_get_if_exited(second));
        EXPECT_EQ(g_subprocess_get_exit_status(second), c.code) << ended.err;
        // The toolkit may have its own words on standard error; the app's are one whole line.
        if (c.said.empty())
            EXPECT_EQ(ended.err.find("already running"), std::string::npos) << ended.err;
        else
            EXPECT_NE(ended.err.find(c.said), std::string::npos) << ended.err;
        g_object_unref(second);
        g_object_unref(launcher);
    }
    std::filesystem::remove_all(home);
}

}  // namespace

// ---- the display going away under a running interface ----

namespace tarvex::testing {
namespace {

// An X server of the test's own, which the test can take away.
class OwnDisplay {
public:
    // The constructor forks Xvfb, passing it the write end of a pipe through -displayfd, and reads
    // back the display number.
    OwnDisplay() {
        int pipe[2];
        if (::pipe(pipe) != 0) return;
        pid_ = ::fork();
        // In the child: close the read end, silence its output, and hand the write end's number to
        // Xvfb.
        if (pid_ == 0) {
            ::close(pipe[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // If exec fails, the child exits with 127 through _exit, so it never returns into the
            // test's code.
            const std::string fd = std::to_string(pipe[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     nullptr);
            ::_exit(127);
        }
        ::close(pipe[1]);
        // Xvfb writes the number it chose once it listens.
        std::string number;
        // Bytes are read one at a time until a newline, and each wait lasts at most 30 s. End of
        // file, an error or a timeout stops the loop with whatever was read.
        pollfd p{pipe[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 30'000) > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipe[0]);
        // Nothing read leaves name_ empty, which the test checks.
        if (!number.empty()) name_ = ":" + number;
    }
    ~OwnDisplay() { stop(); }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    // ":N", or empty when it did not start.
    const std::string& name() const { return name_; }
    // pid_ is -1 after a failed fork and 0 after a stop, and both return here, so the destructor's
    // stop after a test's own stop does nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // waitpid has reaped the child before pid_ is cleared.
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    std::string name_;
};

using namespace std::chrono_literals;

// An interface run that listens, on the display that `display` names in its environment; the
// display is taken away by `lose` once the run listens and its loop runs.
void lost_display_ends_the_run(const std::map<std::string, std::string>& display, const std::function<void()>& lose) {
    // The run's audio server is the one the test's environment names.
    const char* pulse = std::getenv("PULSE_SERVER");
    // A bus of the run's own: the interface takes its well-known name there.
    const PrivateBus bus;
    const std::string bus_address = bus.address();

    // This goes into the meeting reply as startedAt.
    const std::string started = std::to_string(app::wall_clock_now());
    // The scripted server answers hello with a welcome, answers meeting_start with a meeting, and
    // ignores everything else.
    ScriptedServer server([&](const std::string& got) -> std::vector<std::string> {
        if (got.find(R"("t":"hello")") != std::string::npos)
            return {R"({"t":"welcome","user":{"id":"u1","name":"Ana Lima"},"deviceId":"d1","projects":[{"id":"p1","name":"Sales"}]})"};
        if (got.find(R"("t":"meeting_start")") != std::string::npos)
            return {R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Call","startedAt":)" + started + "}}"};
        return {};
    });
    TempDir home;
    // The socket name derived from the server's address keys the token file, so the run finds a
    // token stored for this server.
    auto place = links::place(server.address());
    ASSERT_TRUE(place.ok());
    write_file(home / "config" / "tarvex-desktop" / "tokens.json", "{\n  \"" + place->socket + "\": \"tok-kept\"\n}");
    std::filesystem::create_directories(home / "run");
    // The runtime directory is made owner-only.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_RUNTIME_DIR", (home / "run").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                 {"PULSE_SERVER", pulse},
                 {"NO_COLOR", "1"},
                 {"LANG", "en_US.UTF-8"},
                 {"PATH", "/usr/bin:/bin"}};
    // insert never overwrites a key; the display keys are not among env's, so they are added.
    env.insert(display.begin(), display.end());
    Child child({"--server", server.address(), "--listen", "system"}, env);
    // Seeing capturing at the server means the run listens.
    const bool listening = server.wait_for(R"("t":"capturing")");
    // And the interface's loop runs: without a tray host on its bus, its window stands in.
    const auto log = home / "data" / "tarvex-desktop" / "tarvex-desktop.log";
    // The log is checked every 50 ms, for up to 60 s, for the line the run writes when no tray
    // host shows the icon.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         read_file(log).find("no tray shows the icon") == std::string::npos && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    // The exit code is read only after the display has been taken away.
    lose();
    const int code = child.exit_code();
    ASSERT_TRUE(listening) << child.output();
    EXPECT_EQ(code, 1) << child.output();
    // An interface run logs into its file.
    const std::string out = read_file(log);
    // Both lines must be in the log, with the loss logged before the quit.
    const auto lost = out.find("ERROR tarvex_desktop::tray: the display was lost\n");
    const auto quitting = out.find("INFO tarvex_desktop::app: quitting\n");
    ASSERT_NE(lost, std::string::npos) << out << child.output();
    ASSERT_NE(quitting, std::string::npos) << out;
    EXPECT_LT(lost, quitting);
    // The server heard the meeting end and the connection close, as at any quit.
    EXPECT_TRUE(server.wait_for(R"("t":"meeting_end")", 1s));
    EXPECT_TRUE(server.wait_closed(1));
}

// Both services must be named in the environment before a run can be started.
bool has_services() { return std::getenv("PULSE_SERVER") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

TEST(TrayRunTest, ALostDisplayEndsTheRunThroughTheAppsStop) {
    if (!has_services()) GTEST_SKIP() << "needs the services that scripts/test starts";
    OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    // stop kills Xvfb under the running interface.
    lost_display_ends_the_run({{"DISPLAY", display.name()}}, [&] { display.stop(); });
}

// GDK's Wayland side ends the process itself on a lost compositor, at whichever of its reads,
// dispatches or flushes meets it first.
TEST(TrayRunTest, ALostWaylandCompositorEndsTheRunThroughTheAppsStop) {
    if (!has_services()) GTEST_SKIP() << "needs the services that scripts/test starts";
    PrivateWayland session;
    if (!session.why_not().empty()) GTEST_SKIP() << "no Wayland session here: " << session.why_not();
    // GDK_BACKEND makes GDK use the private compositor, and killing the session takes it away.
    lost_display_ends_the_run({{"WAYLAND_DISPLAY", session.socket()}, {"GDK_BACKEND", "wayland"}},
                              [&] { session.kill(); });
}

}  // namespace
}  // namespace tarvex::testing
