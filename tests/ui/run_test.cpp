// The interface's start: the app's messages through the loop's queue, a run without a display,
// and a second launch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "app.hpp"
#include "gui.hpp"
#include "loop.hpp"

namespace {

using namespace tarvex;

TEST(TrayRunTest, TheAppsMessagesComeThroughTheQueueToTheLoop) {
    TARVEX_NEED_GUI();
    char temp[] = "/tmp/tarvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    std::vector<std::string> journal;
    tray::Hooks h;
    h.command = [&](Command c) { journal.push_back("command " + c.id()); };
    h.make_window = [](tray::WindowSettings) -> Result<std::unique_ptr<tray::Window>> { return Error("none here"); };
    h.notify = [&](std::string_view title, std::string_view body) {
        journal.push_back(std::string(title) + " | " + std::string(body));
    };
    h.open_web = [&](std::string address) { journal.push_back("open " + address); };
    h.join_app = [&] { journal.push_back("join app"); };
    h.exit = [&](int code) { journal.push_back("exit " + std::to_string(code)); };
    h.icons = [&]() -> Result<std::filesystem::path> { return std::filesystem::path(temp); };
    tray::Loop loop("https://acme.corvale.app", {}, std::move(h));
    auto state = std::make_shared<tray::Proxy::State>();
    state->loop = &loop;
    const UiSink sink = tray::ui_sink(tray::Proxy(state));

    Menu menu = tray::starting_menu();
    menu.tooltip = "Corvale: ready";
    sink(ToUi{ToUi::Menu{menu}});
    gui::settle();  // held: there is no tray icon yet
    EXPECT_FALSE(loop.tray().has_value());
    loop.start();
    loop.tray_host(true);
    ASSERT_TRUE(loop.tray().has_value());
    EXPECT_EQ(loop.tray()->menu, menu);
    journal.clear();

    sink(ToUi{ToUi::Show{}});
    sink(ToUi{ToUi::JoinError{"no such Corvale"}});
    sink(ToUi{ToUi::Quit{}});
    ASSERT_TRUE(gui::until([&] { return journal.size() == 4; }));
    EXPECT_EQ(journal, (std::vector<std::string>{"open https://acme.corvale.app",
                                                 "That is not a Corvale to add | no such Corvale", "join app", "exit 0"}));
    std::filesystem::remove_all(temp);
}

}  // namespace

namespace {

TEST(TrayRunTest, WithoutADisplayTheInterfaceDoesNotStart) {
    ASSERT_TRUE(std::filesystem::exists(TARVEX_BINARY)) << TARVEX_BINARY;
    char temp[] = "/tmp/tarvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::string home = temp;
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
    g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
    g_subprocess_launcher_setenv(launcher, "HOME", home.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", (home + "/config").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home + "/data").c_str(), TRUE);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, TARVEX_BINARY, nullptr);
    ASSERT_NE(process, nullptr) << error->message;
    gchar* err = nullptr;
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

TEST(TrayRunTest, ASecondLaunchShowsTheFirstAndSaysWhenItsOptionsWereNotUsed) {
    TARVEX_NEED_GUI();
    int again = 0;
    const tray::Claim first = tray::claim(tray::app_id, [&] { again++; });
    ASSERT_TRUE(first.first);
    char temp[] = "/tmp/tarvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    const std::string home = temp;

    struct Case {
        std::vector<const char*> arguments;
        int code;
        std::string said;
    };
    const Case cases[] = {
        {{"--background"}, 0, ""},
        {{}, 0, ""},
        {{"--listen", "system", "--pair"}, 1,
         "tarvex-desktop: Corvale is already running: its window is shown, and the options given here were not "
         "used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "none" : c.arguments[0]);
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
        struct Ended {
            bool done = false;
            std::string err;
        } ended;
        g_subprocess_communicate_utf8_async(
            second, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* ended = static_cast<Ended*>(data);
                gchar* err = nullptr;
                g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &err, nullptr);
                ended->err = err != nullptr ? err : "";
                g_free(err);
                ended->done = true;
            },
            &ended);
        const int before = again;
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
