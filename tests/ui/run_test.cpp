// The interface's start: the app's messages through the loop's queue, and a run without a
// display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
