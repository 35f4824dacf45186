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
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus.hpp"
#include "helper_process.hpp"
#include "private_wayland.hpp"
#include "sound.hpp"
#include "support.hpp"
#include "linux/linux.hpp"

extern char** environ;

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using App = tarvex::testing::HelperProcess;

const std::string meet_title = "Meet \xE2\x80\x93 abc-defg-hij";

using tarvex::testing::ScopedEnv;
using tarvex::testing::own_sound_clients;

// The X server's clients that this process holds, by their resource bases, asked on a
// connection of its own (which is among them).
std::set<std::uint32_t> own_x_clients(xcb_connection_t* c) {
    std::set<std::uint32_t> own;
    const xcb_res_client_id_spec_t every{XCB_NONE, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto* reply = xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &every), nullptr);
    if (!reply) return own;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it))
        if (xcb_res_client_id_value_value_length(it.data) == 1 &&
            *xcb_res_client_id_value_value(it.data) == static_cast<std::uint32_t>(::getpid()))
            own.insert(it.data->spec.client);
    std::free(reply);
    return own;
}

class LinuxPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/tarvex-platform.XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir_ = path;
    }
    void TearDown() override {
        apps_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static bool have_servers() { return std::getenv("DISPLAY") && std::getenv("PULSE_SERVER"); }

    // Starts a copy of the stand-in under `name` and waits until its windows and recording are up.
    const App& start(const std::string& name, std::vector<std::string> args) {
        const fs::path helper = fs::path(TARVEX_BINARY).parent_path() / "fake_call_app";
        EXPECT_TRUE(fs::exists(helper)) << "build the target fake_call_app first";
        const fs::path copy = dir_ / name;
        fs::copy_file(helper, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all);
        // "ready PID [CHILD]": CHILD is the recording child, when it has one.
        auto app = std::make_unique<App>(App::by_path, copy, std::move(args));
        EXPECT_TRUE(app->ok()) << name << " did not start: '" << app->line() << "'";
        EXPECT_EQ(app->pid(), static_cast<std::uint32_t>(app->started()));
        apps_.push_back(std::move(app));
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
    const auto call = call_of(list_until_found(zoom.pid()), zoom.pid());
    EXPECT_EQ(call, (Call{"zoom", "zoom", "Zoom Meeting", zoom.pid()}));
}

TEST_F(LinuxPlatform, ABrowsersSmallerMeetingWindowBeatsALargerPage) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& chrome = start("chrome", {"--window", "Inbox - Mail", "1200", "900", "--window", meet_title, "640", "480"});
    const auto call = call_of(list_until_found(chrome.pid()), chrome.pid());
    EXPECT_EQ(call, (Call{"meet", "chrome", meet_title, chrome.pid()}));
}

TEST_F(LinuxPlatform, ARecordingChildCountsAsItsParent) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& chrome = start("chrome", {"--child", "--window", "Weekly | Microsoft Teams", "800", "600"});
    ASSERT_NE(chrome.extra(), 0u);
    const auto calls = list_until_found(chrome.pid());
    EXPECT_EQ(call_of(calls, chrome.pid()), (Call{"teams", "chrome", "Weekly | Microsoft Teams", chrome.pid()}));
    EXPECT_EQ(call_of(calls, chrome.extra()), std::nullopt);
}

TEST_F(LinuxPlatform, ARecorderWithAnotherNameIsNoCall) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& recorder = start("recorder", {"--window", "Zoom Meeting", "800", "600"});
    const App& zoom = start("zoom", {"--window", "Zoom Meeting", "800", "600"});
    // Both record: once the one is listed, the other would be too.
    const auto calls = list_until_found(zoom.pid());
    ASSERT_TRUE(call_of(calls, zoom.pid()).has_value());
    EXPECT_EQ(call_of(calls, recorder.pid()), std::nullopt);
}

TEST_F(LinuxPlatform, AWindowThatDoesNotNameItsProcessIsFoundThroughTheXServer) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& zoom = start("zoom", {"--no-pid", "--window", "Zoom Meeting", "800", "600"});
    const auto call = call_of(list_until_found(zoom.pid()), zoom.pid());
    EXPECT_EQ(call, (Call{"zoom", "zoom", "Zoom Meeting", zoom.pid()}));
}

TEST_F(LinuxPlatform, AWindowOfAnotherTypeGivesNoTitle) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& zoom = start("zoom", {"--type", "_NET_WM_WINDOW_TYPE_UTILITY", "--window", "Zoom Meeting", "800", "600"});
    const auto call = call_of(list_until_found(zoom.pid()), zoom.pid());
    EXPECT_EQ(call, (Call{"zoom", "zoom", std::nullopt, zoom.pid()}));
}

// Listing after listing, the same connection to each server: none is opened anew while the
// ones there work.
TEST_F(LinuxPlatform, ListingsKeepTheirConnectionsToBothServers) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // The stand-in first: the X server starts afresh whenever its last client leaves, as the
    // previous test's may just have, and refuses connections meanwhile.
    const App& zoom = start("zoom", {"--window", "Zoom Meeting", "800", "600"});
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    // Found: both servers were asked, so both connections are there.
    ASSERT_TRUE(call_of(list_until_found(zoom.pid()), zoom.pid()));
    const auto sound = own_sound_clients();
    const auto display = own_x_clients(x);
    EXPECT_EQ(sound.size(), 1u);
    EXPECT_EQ(display.size(), 2u);  // the listing's and the one asking here
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(call_of(platform_.calls(), zoom.pid())) << "listing " << i;
    EXPECT_EQ(own_sound_clients(), sound);
    EXPECT_EQ(own_x_clients(x), display);
    xcb_disconnect(x);
}

// A browser that is a native Wayland client in a meeting, under sway: its title comes from the
// compositor, through sway's IPC (with the window's process) and, as on other wlroots
// compositors, through the foreign-toplevel protocol (the app id naming the process). The X
// server has no window of it, so its capture says what the session withholds.
TEST_F(LinuxPlatform, ANativeWaylandWindowGivesItsTitleFromTheCompositor) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    tarvex::testing::PrivateWayland session;
    if (!session.why_not().empty()) GTEST_SKIP() << "no Wayland session here: " << session.why_not();
    ScopedEnv wayland("WAYLAND_DISPLAY", session.socket());
    const std::string title = "Meet - abc-defg-hij - Mozilla Firefox";
    const App& firefox = start("firefox", {"--wayland-window", title, "firefox"});
    ASSERT_TRUE(firefox.ok());
    const Call expected{"meet", "firefox", title, firefox.pid()};
    struct Case {
        const char* source;
        std::string swaysock;
    };
    for (const Case& c : {Case{"sway's IPC", session.sway_socket()}, Case{"the foreign-toplevel protocol", ""}}) {
        ScopedEnv sway("SWAYSOCK", c.swaysock);
        const auto calls = list_until([&](const std::vector<Call>& calls) { return call_of(calls, firefox.pid()) == expected; });
        EXPECT_EQ(call_of(calls, firefox.pid()), expected) << c.source;
    }
    auto capture = platform_.call_frames(expected, [](Frame) {}, {});
    ASSERT_FALSE(capture.ok());
    EXPECT_TRUE(capture.error().text().starts_with(
        "Google Meet's window cannot be captured: in a Wayland session, Linux does not let apps capture other apps' windows."))
        << capture.error().text();
}

// The same browser window under KDE Plasma's KWin, on a session bus of the test's own: the title
// and the process come from KWin's scripting interface.
TEST_F(LinuxPlatform, ANativeWaylandWindowGivesItsTitleFromKWin) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    // A bus of the test's own, where KWin takes its name.
    const tarvex::testing::PrivateBus bus;
    ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
    tarvex::testing::PrivateWayland session(tarvex::testing::PrivateWayland::Kind::KWin, bus.address());
    if (!session.why_not().empty()) GTEST_SKIP() << "no KWin session here: " << session.why_not();
    ScopedEnv wayland("WAYLAND_DISPLAY", session.socket());
    ScopedEnv sway("SWAYSOCK", "");
    const std::string title = "Meet - abc-defg-hij - Mozilla Firefox";
    const App& firefox = start("firefox", {"--wayland-window", title, "firefox"});
    ASSERT_TRUE(firefox.ok());
    const Call expected{"meet", "firefox", title, firefox.pid()};
    const auto calls = list_until([&](const std::vector<Call>& calls) { return call_of(calls, firefox.pid()) == expected; });
    EXPECT_EQ(call_of(calls, firefox.pid()), expected);
    apps_.clear();
}

// A compositor that goes away or hangs leaves the listing to the X server: the calls are still
// listed, by their X windows, within the listing's bound.
TEST_F(LinuxPlatform, ACompositorThatGoesAwayOrHangsLeavesTheXWindows) {
    if (!have_servers()) GTEST_SKIP() << "needs DISPLAY and PULSE_SERVER (scripts/test sets them)";
    const App& zoom = start("zoom", {"--window", "Zoom Meeting", "800", "600"});
    ASSERT_FALSE(list_until_found(zoom.pid()).empty());
    struct Case {
        const char* what;
        std::function<void(tarvex::testing::PrivateWayland&)> lose;
    };
    const Case cases[] = {
        {"gone", [](tarvex::testing::PrivateWayland& s) { s.kill(); }},
        {"hung", [](tarvex::testing::PrivateWayland& s) { s.pause(); }},
    };
    for (const Case& c : cases) {
        tarvex::testing::PrivateWayland session;
        if (!session.why_not().empty()) GTEST_SKIP() << "no Wayland session here: " << session.why_not();
        ScopedEnv wayland("WAYLAND_DISPLAY", session.socket());
        for (const char* sway : {session.sway_socket().c_str(), ""}) {
            ScopedEnv swaysock("SWAYSOCK", sway);
            c.lose(session);
            const auto asked = Clock::now();
            const auto calls = platform_.calls_or_why();
            EXPECT_LT(Clock::now() - asked, platform::linux::Linux::listing_bound + std::chrono::seconds(1)) << c.what;
            ASSERT_TRUE(calls.ok()) << c.what << ": " << calls.error().text();
            EXPECT_EQ(call_of(*calls, zoom.pid()), (Call{"zoom", "zoom", "Zoom Meeting", zoom.pid()})) << c.what;
        }
    }
}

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
    ASSERT_EQ(listen(server, 8), 0);
    const ScopedEnv env("PULSE_SERVER", "unix:" + path.string());

    const auto start = Clock::now();
    EXPECT_EQ(platform_.calls(), std::vector<Call>{});
    // Far above the bound of 2 s: this only catches a listing that waits for the server.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    close(server);
}

TEST_F(LinuxPlatform, PermissionsAreAllGrantedAndAskingChangesNothing) {
    const Permissions all{Permission::Granted, Permission::Granted, Permission::Granted};
    EXPECT_EQ(platform_.permissions(), all);
    platform_.request_permissions();
    EXPECT_EQ(platform_.permissions(), all);
}

}  // namespace
