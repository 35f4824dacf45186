// The interface loop: its start, the app's messages with and without a tray icon or window,
// menu choices and shortcuts, the quit, and the question whether a tray host is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdkkeysyms.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include "bus.hpp"
#include "gui.hpp"
#include "support.hpp"
#include "loop.hpp"
#include "main_window.hpp"

namespace {

using namespace tarvex;

// What happened, in order, as short lines.
using Journal = std::vector<std::string>;

// What the loop last told the window about its close: hide (true) or minimise (false).
std::optional<bool> close_hides;

// Records each call the loop makes on its window as one line in the shared journal, so tests can
// check both what arrived and in what order. It owns a real GTK toplevel so that native() and the
// accelerator tests have a widget to work on.
class FakeWindow : public ui::Window {
public:
    // Keeps references to the fixture's journal and loop, so both must outlive the window. The
    // loop is kept only so that status() can ask whether the loop already holds a window.
    FakeWindow(Journal& journal, const ui::Loop& loop) : journal_(journal), loop_(loop) {
        native_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    }
    // Destroys the GTK widget it made, then journals "window gone". The quit tests rely on this
    // line appearing before "join app".
    ~FakeWindow() override {
        gtk_widget_destroy(GTK_WIDGET(native_));
        journal_.push_back("window gone");
    }
    void status(Status s) override {
        // has_account() reports this flag back to the loop. The reopen cases expect "join" rather
        // than "show" while the last status carried no account.
        account_ = s.account.has_value();
        // Whether the loop had stored its window yet when the status came.
        journal_.push_back(std::string("status ") + s.account.value_or("-") + (loop_.window() ? " stored" : " first"));
    }
    void show() override { journal_.push_back("show"); }
    void ticket(std::uint64_t id, TicketReply reply) override {
        journal_.push_back("ticket " + std::to_string(id) + " " + reply.text);
    }
    void strayed(std::string address) override { journal_.push_back("strayed " + address); }
    void reload() override { journal_.push_back("reload"); }
    void splash_done() override { journal_.push_back("splash done"); }
    void join() override { journal_.push_back("join"); }
    void join_error(std::string text) override { journal_.push_back("join error " + text); }
    GtkWindow* native() override { return native_; }
    bool has_account() const override { return account_; }
    // Stores into the namespace-level optional. The leading :: is needed because this member
    // function has the same name as that variable.
    void close_hides(bool hides) override { ::close_hides = hides; }

private:
    Journal& journal_;
    const ui::Loop& loop_;
    GtkWindow* native_ = nullptr;
    bool account_ = false;
};

// Builds a Status with an account set. Status{} elsewhere gives one without an account, which the
// window journals as "-".
Status status_of(std::string account) {
    Status s;
    s.account = std::move(account);
    return s;
}

// Tests compare whole menus with ==, so the tooltip, icon and all four items must match. The tray
// test expects the indicator's title to follow the tooltip, as in "…: second".
Menu menu_with(std::string text, IconState icon = IconState::Ready) {
    Menu m;
    m.tooltip = "Corvale: " + text;
    m.icon = icon;
    m.items = {Item::text(std::move(text)), Item::separator(), Item::action("Open Corvale", Command{Command::Open{}}),
               Item::action("Quit", Command{Command::Quit{}})};
    return m;
}

// gtk_container_get_children returns a new list, but the widgets in it are not referenced. Only
// the list is freed here, and the menu still owns the widgets that are returned.
std::vector<GtkWidget*> entries(GtkMenu* menu) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = list; at != nullptr; at = at->next) out.push_back(GTK_WIDGET(at->data));
    g_list_free(list);
    return out;
}

// Each test gets a fresh temporary folder, a journal, and switches that make the window or icon
// hooks fail. make() builds the loop from hooks that only journal what they are asked to do.
class TrayLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVEX_NEED_GUI();
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char temp[] = "/tmp/tarvex-loop-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        folder = temp;
    }
    void TearDown() override {
        // Drops the loop, and with it its window and icon, before clearing the menu handler, which
        // captures this fixture and calls into the loop. folder stays empty when mkdtemp failed,
        // so there is nothing to remove then.
        loop.reset();
        ui::set_menu_handler(nullptr);
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }

    // Every hook records a line in the journal. The "post" lines mark the reload and click hooks,
    // which are kept apart from app commands.
    ui::Hooks hooks() {
        ui::Hooks h;
        h.command = [this](Command c) { journal.push_back("command " + c.id()); };
        h.reload = [this] { journal.push_back("post reload"); };
        h.clicked = [this] { journal.push_back("post show"); };
        // The journal line shows whether the window starts shown and its data folder, or "-" when
        // there is none.
        h.make_window = [this](ui::WindowSettings s) -> Result<std::unique_ptr<ui::Window>> {
            journal.push_back(std::string("make window ") + (s.show_window ? "shown" : "hidden") + " " +
                              (s.data_dir ? s.data_dir->string() : "-"));
            // A non-empty window_fails makes window creation fail. The failure notification is
            // expected to carry this context text in parentheses.
            if (!window_fails.empty()) return Error("no WebKit here").context(window_fails);
            // Dereferences the fixture's loop, which make() assigns before any test calls start().
            // Calling this hook earlier would dereference null.
            return std::unique_ptr<ui::Window>(std::make_unique<FakeWindow>(journal, *loop));
        };
        h.join_app = [this] { journal.push_back("join app"); };
        h.exit = [this](int code) { journal.push_back("exit " + std::to_string(code)); };
        h.notify = [this](std::string_view title, std::string_view body) {
            journal.push_back("notify " + std::string(title) + " | " + std::string(body));
        };
        h.open_web = [this](std::string address) { journal.push_back("open " + address); };
        // The icon hook returns the temporary folder, or an error while icons_fail is set.
        h.icons = [this]() -> Result<std::filesystem::path> {
            if (icons_fail) return Error("the runtime folder is gone");
            return folder;
        };
        return h;
    }

    // By default the window starts hidden with data folder "/data/webview". The menu handler sends
    // GTK menu activations by id to the loop, as a real tray click would.
    ui::Loop& make(ui::WindowSettings settings = {std::filesystem::path("/data/webview"), false}) {
        loop = std::make_unique<ui::Loop>("https://acme.corvale.app", std::move(settings), hooks());
        ui::set_menu_handler([this](std::string_view id) { loop->menu_event(id); });
        return *loop;
    }

    std::filesystem::path folder;
    Journal journal;
    // When empty, window creation succeeds; otherwise the window fails with this text as the
    // error's context.
    std::string window_fails;
    bool icons_fail = false;
    std::unique_ptr<ui::Loop> loop;
};

// With show_window true and no data folder, the journal expects "make window shown -". No icon
// exists until a host is reported, and the starting menu shows the Offline icon.
TEST_F(TrayLoopTest, WithoutAMenuItStartsWithTheStartingMenuAndItsQuitReachesTheApp) {
    ui::Loop& l = make({std::nullopt, true});
    l.start();
    EXPECT_FALSE(l.tray().has_value());  // until a tray host is there
    l.tray_host(true);
    ASSERT_TRUE(l.tray().has_value());
    EXPECT_EQ(l.tray()->menu, ui::starting_menu());
    AppIndicator* icon = l.tray()->icon.get();
    EXPECT_EQ(std::string(app_indicator_get_title(icon)), "Corvale");
    EXPECT_EQ(std::string(app_indicator_get_icon(icon)), ui::icon_name(IconState::Offline));

    const std::vector<GtkWidget*> items = entries(l.tray()->native.menu.get());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0]))), "Starting\u2026");
    EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
    EXPECT_EQ(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(items[2]))), "Quit");

    // The first item is insensitive, so activating it journals nothing. Only Quit adds "command
    // quit".
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
    EXPECT_EQ(journal, (Journal{"make window shown -", "command quit"}));
}

// Menus and statuses sent before start() are held, and only the newest of each is applied.
TEST_F(TrayLoopTest, AMenuAndAStatusThatCameBeforeTheStartAreTheFirstOnes) {
    ui::Loop& l = make();
    l.menu(menu_with("first"));
    l.menu(menu_with("second", IconState::Listening));
    l.status(status_of("old"));
    l.status(status_of("acme"));
    EXPECT_FALSE(l.tray().has_value());
    l.start();
    l.tray_host(true);

    ASSERT_TRUE(l.tray().has_value());
    EXPECT_EQ(l.tray()->menu, menu_with("second", IconState::Listening));
    EXPECT_EQ(std::string(app_indicator_get_title(l.tray()->icon.get())), "Corvale: second");
    EXPECT_EQ(std::string(app_indicator_get_icon(l.tray()->icon.get())), ui::icon_name(IconState::Listening));
    // Only the newest held status reaches the window, and it arrives as "first", meaning during
    // start() before the loop has stored its window.
    EXPECT_EQ(journal, (Journal{"make window hidden /data/webview", "status acme first"}));

    // From now on both go straight through.
    l.status(status_of("next"));
    l.menu(menu_with("third"));
    EXPECT_EQ(l.tray()->menu, menu_with("third"));
    EXPECT_EQ(journal.back(), "status next stored");
}

// After start(), each message passes to the window unchanged and in the same order it was sent.
TEST_F(TrayLoopTest, TheAppsMessagesReachTheWindow) {
    ui::Loop& l = make();
    l.start();
    journal.clear();
    l.show();
    l.ticket(7, TicketReply::of_ticket("tk"));
    l.strayed("https://elsewhere.example/");
    l.reload();
    l.splash_done();
    l.join();
    l.join_error("not a server");
    EXPECT_EQ(journal, (Journal{"show", "ticket 7 tk", "strayed https://elsewhere.example/", "reload", "splash done",
                                "join", "join error not a server"}));
}

// When the window cannot be made, the loop holds no window and sends one notification that names
// the error context.
TEST_F(TrayLoopTest, WithoutAWindowShowOpensTheBrowserAndAJoinErrorIsANotification) {
    window_fails = "the window cannot be made";
    ui::Loop& l = make();
    l.start();
    EXPECT_EQ(l.window(), nullptr);
    EXPECT_EQ(journal,
              (Journal{"make window hidden /data/webview",
                       "notify Corvale opens in the browser | Its window could not open on this computer (the window "
                       "cannot be made). Everything else works."}));
    journal.clear();

    // Without a window, a shown page becomes the site opened in the browser and a join error
    // becomes a notification. The other messages leave no trace, and so does a lost tray host.
    l.status(status_of("acme"));  // held, and never shown
    l.show();
    l.ticket(1, TicketReply::refused("no"));
    l.strayed("https://x.example/");
    l.reload();
    l.splash_done();
    l.join();
    l.join_error("no such Corvale");
    l.tray_host(false);
    l.reopen();
    EXPECT_EQ(journal, (Journal{"open https://acme.corvale.app",
                                "notify That is not a Corvale to add | no such Corvale",
                                "open https://acme.corvale.app"}));
}

// Each row sets up a second launch and states what reopen() must return and journal. With a tray
// and an account, the app is told "open". Without a tray, the window is shown if it exists, or the
// browser is opened if not. Without an account, the join page is shown, tray or not.
TEST_F(TrayLoopTest, ALaunchAgainSaysWhereItLed) {
    struct Case {
        std::string what;
        bool show_window;  // false: started with --background
        bool tray;
        bool window;
        bool account;
        ui::Reopened led;
        Journal journal;
    };
    const Case cases[] = {
        {"background, tray", false, true, true, true, ui::Reopened::Browser, {"command open"}},
        {"shown, tray", true, true, true, true, ui::Reopened::Window, {"command open"}},
        {"shown, tray, no window", true, true, false, true, ui::Reopened::Browser, {"command open"}},
        {"background, no tray", false, false, true, true, ui::Reopened::Window, {"show"}},
        {"no tray, no window", true, false, false, true, ui::Reopened::Browser, {"open https://acme.corvale.app"}},
        {"background, no account", false, true, true, false, ui::Reopened::Window, {"join"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty string lets the window be made for this row.
        window_fails = c.window ? "" : "the window cannot be made";
        ui::Loop& l = make({std::nullopt, c.show_window});
        l.start();
        // Rows without a tray never call tray_host at all, yet "background, no tray" still expects
        // the window to be shown.
        if (c.tray) l.tray_host(true);
        if (c.account) l.status(status_of("acme"));
        journal.clear();
        EXPECT_EQ(l.reopen(), c.led);
        EXPECT_EQ(journal, c.journal);
        // Dropping the loop before clearing the journal discards its "window gone" line, so the
        // next row starts with an empty journal.
        loop.reset();
        journal.clear();
    }
}

// If the icon folder cannot be had, the window is still made first and then the app is told to
// quit. After that the loop makes no further attempt at an icon.
TEST_F(TrayLoopTest, ATrayIconThatCannotBeMadeQuitsTheAppAfterTheRestOfTheStart) {
    icons_fail = true;
    ui::Loop& l = make();
    l.menu(menu_with("early"));
    l.start();
    l.tray_host(true);
    EXPECT_FALSE(l.tray().has_value());
    ASSERT_NE(l.window(), nullptr);
    EXPECT_EQ(journal, (Journal{"make window hidden /data/webview", "command quit"}));
    l.menu(menu_with("later"));  // held for the rest of the run
    l.tray_host(true);           // and not tried again
    EXPECT_FALSE(l.tray().has_value());
    l.quit();
    // Quit drops the window first, then waits for the app, then exits with code 0.
    EXPECT_EQ(journal, (Journal{"make window hidden /data/webview", "command quit", "window gone", "join app", "exit 0"}));
}

// Quit removes both the icon and the window. The window's destructor runs before "join app", so
// the interface is gone before the wait.
TEST_F(TrayLoopTest, QuitDropsTheIconAndTheWindowBeforeWaitingForTheApp) {
    ui::Loop& l = make();
    l.start();
    l.tray_host(true);
    journal.clear();
    l.quit();
    EXPECT_FALSE(l.tray().has_value());
    EXPECT_EQ(l.window(), nullptr);
    EXPECT_EQ(journal, (Journal{"window gone", "join app", "exit 0"}));
}

// "window-reload" becomes the reload hook and not a command. An unknown id adds nothing, and other
// ids become commands with the same id. With a tray and an account, a reopen sends "open".
TEST_F(TrayLoopTest, MenuIdsBecomeCommandsExceptReloadWhichStaysInTheInterface) {
    ui::Loop& l = make();
    l.start();
    l.tray_host(true);
    journal.clear();
    l.menu_event("window-reload");
    l.menu_event("no-such-thing");
    l.menu_event("open");
    l.menu_event("screen");
    l.status(status_of("acme"));
    l.reopen();
    EXPECT_EQ(journal, (Journal{"post reload", "command open", "command screen", "status acme stored", "command open"}));
}

// The window's accelerator group maps Ctrl+Q to the quit command and Ctrl+R to reload. Plain q is
// not bound, so that activation returns false and journals nothing.
TEST_F(TrayLoopTest, TheWindowTakesCtrlQAndCtrlR) {
    ui::Loop& l = make();
    l.start();
    journal.clear();
    GtkWindow* native = l.window()->native();
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(native), GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(native), GDK_KEY_r, GDK_CONTROL_MASK));
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(native), GDK_KEY_q, GdkModifierType(0)));
    EXPECT_EQ(journal, (Journal{"command quit", "post reload"}));
}

// Tracks the icon appearing and disappearing as the host comes and goes.
TEST_F(TrayLoopTest, TheTrayIconFollowsTheTrayHostAndTheWindowStandsInWithoutIt) {
    ui::Loop& l = make();
    l.start();
    journal.clear();
    // No host at start: no icon, the window shows, and a second launch shows it again (with no
    // account, the join page) instead of telling the app "open".
    l.tray_host(false);
    EXPECT_FALSE(l.tray().has_value());
    l.reopen();
    l.status(status_of("acme"));
    l.reopen();
    EXPECT_EQ(journal, (Journal{"show", "join", "status acme stored", "show"}));
    l.menu(menu_with("held"));

    // A host comes later: the icon is made with the newest menu, and a launch tells the app.
    journal.clear();
    l.tray_host(true);
    ASSERT_TRUE(l.tray().has_value());
    EXPECT_EQ(l.tray()->menu, menu_with("held"));
    l.reopen();
    // An empty Status carries no account, so the window journals "-" and the next reopen shows the
    // join page even though an icon exists.
    l.status(Status{});  // no account any more: the join page, the icon or not
    l.reopen();
    EXPECT_EQ(journal, (Journal{"command open", "status - stored", "join"}));

    // The host goes: so does the icon, and the window stands in; a new host gets the menu that
    // came in between.
    journal.clear();
    l.menu(menu_with("shown"));
    l.tray_host(false);
    EXPECT_FALSE(l.tray().has_value());
    // Repeating the same host answer shows the window no second time, so the journal holds a
    // single "show".
    l.tray_host(false);  // nothing changed
    EXPECT_EQ(journal, (Journal{"show"}));
    // The new icon is built from the menu that arrived while there was no host.
    l.tray_host(true);
    ASSERT_TRUE(l.tray().has_value());
    EXPECT_EQ(l.tray()->menu, menu_with("shown"));
}

// A tray host's watcher on a connection of its own, as a desktop panel would keep it.
class FakeWatcher {
public:
    // `refusals`: how many registrations it answers with an error before it takes one.
    explicit FakeWatcher(bool host, int refusals = 0) : host_(host), refusals_(refusals) {
        // Uses a bus connection separate from the app's, so the name and object it owns appear on
        // the bus as another process's would.
        bus_ = tarvex::testing::connect_to_bus(g_getenv("DBUS_SESSION_BUS_ADDRESS"));
        EXPECT_NE(bus_, nullptr);
        // Declares the registration method and the three read-only properties that on_get answers.
        node_ = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            </interface></node>)",
                                             nullptr);
        // Passes this object as the user data for both callbacks. No property setter is given,
        // matching the read-only properties.
        static const GDBusInterfaceVTable table = {on_call, on_get, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &table, this,
                                                    nullptr, nullptr);
        // on_acquired sets owned_, and the constructor waits for it, so the watcher name is on the
        // bus before any test goes on.
        name_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             on_acquired, nullptr, this, nullptr);
        EXPECT_TRUE(gui::until([&] { return owned_; }));
    }
    ~FakeWatcher() {
        // Releases the name and flushes first, so the bus sees the watcher leave while the
        // connection is still open. Only then are the object and connection taken down.
        g_bus_unown_name(name_);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(node_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // A host registers with the watcher, which tells everyone.
    void host_registered() {
        // Sets host_ first so that later property reads return true, then emits the signal and
        // flushes so it is sent before the test starts waiting.
        host_ = true;
        g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeWatcher*>(self)->owned_ = true; }
    // Reads the registered item's name as a string borrowed from args and counts every attempt.
    // With refusals 1, the first call sets asked to 1 and fails with "not now"; the second sets
    // asked to 2 and is recorded in items.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                        GDBusMethodInvocation* call, gpointer self) {
        auto& watcher = *static_cast<FakeWatcher*>(self);
        const gchar* item = nullptr;
        g_variant_get(args, "(&s)", &item);
        watcher.asked++;
        if (watcher.refusals_ > 0) {
            watcher.refusals_--;
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "not now");
            return;
        }
        watcher.items.emplace_back(item);
        g_dbus_method_invocation_return_value(call, nullptr);
    }
    // Any property other than the first two gets an empty string array, which is what
    // RegisteredStatusNotifierItems returns.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer self) {
        const std::string name = property;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(static_cast<FakeWatcher*>(self)->host_);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

public:
    std::vector<std::string> items;  // what registered with it
    int asked = 0;                   // registrations tried, taken or not

private:
    bool host_;
    int refusals_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint name_ = 0;
    bool owned_ = false;
};

// HostWatch reports false at once when there is no watcher, then true when a watcher with a host
// appears, and false again when it leaves. A watcher without a host adds no report until its host
// registers.
TEST(TrayHostTest, AWatcherThatComesAfterTheStartIsFoundAndFollowed) {
    TARVEX_NEED_GUI();
    std::vector<bool> told;
    const ui::HostWatch watch([&](bool shown) { told.push_back(shown); });
    ASSERT_TRUE(gui::until([&] { return told.size() == 1; }));
    EXPECT_FALSE(told[0]) << "no watcher at the start";
    {
        FakeWatcher watcher(true);
        ASSERT_TRUE(gui::until([&] { return told.size() == 2; }));
        EXPECT_TRUE(told[1]) << "a watcher with a host comes";
    }
    ASSERT_TRUE(gui::until([&] { return told.size() == 3; }));
    EXPECT_FALSE(told[2]) << "the watcher goes";
    {
        FakeWatcher watcher(false);
        // A watcher without a host changes nothing: the next answer is its host's coming.
        watcher.host_registered();
        ASSERT_TRUE(gui::until([&] { return told.size() == 4; }));
        EXPECT_TRUE(told[3]);
    }
    ASSERT_TRUE(gui::until([&] { return told.size() == 5; }));
    EXPECT_EQ(told, (std::vector<bool>{false, true, false, true, false}));
}

// The watch's first answer is false, so the window is shown and the journal holds two lines. Once
// a watcher with a host appears, the icon registers, is marked taken, and nothing more is
// journalled.
TEST_F(TrayLoopTest, AnIconReachesAHostThatComesAfterTheStart) {
    ui::Loop& l = make();
    l.start();
    const ui::HostWatch watch([&](bool shown) { l.tray_host(shown); });
    ASSERT_TRUE(gui::until([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.back(), "show");  // no host yet: the window stands in
    EXPECT_FALSE(l.tray().has_value());

    FakeWatcher watcher(true);
    ASSERT_TRUE(gui::until([&] { return !watcher.items.empty(); }));
    ASSERT_TRUE(l.tray().has_value());
    EXPECT_TRUE(gui::until([&] { return *l.tray()->taken; }));
    EXPECT_EQ(journal.size(), 2u);
}

// The tray refuses the first icon, which is then made again after a while. When `stuck`, the
// first icon also keeps a reference to itself, as the indicator does when it looked for the tray
// before it had its bus connection: it must still leave its place on the bus to the next one.
class TrayRemakeTest : public TrayLoopTest, public ::testing::WithParamInterface<bool> {};

// The watcher refuses the first registration, and the loop later builds a new icon that registers
// successfully and keeps the latest menu. In the "Stuck" case, the extra reference keeps the first
// icon alive the whole time.
TEST_P(TrayRemakeTest, AnIconTheTrayDidNotTakeIsMadeAgain) {
    ui::Loop& l = make();
    l.start();
    l.menu(menu_with("kept"));
    FakeWatcher watcher(true, 1);
    const ui::HostWatch watch([&](bool shown) { l.tray_host(shown); });
    ASSERT_TRUE(gui::until([&] { return watcher.asked == 1 && l.tray().has_value(); }));
    EXPECT_FALSE(*l.tray()->taken);
    AppIndicator* first = l.tray()->icon.get();
    if (GetParam()) g_object_ref(first);  // never given back, as the indicator's own

    ASSERT_TRUE(gui::until([&] { return !watcher.items.empty(); }));
    EXPECT_EQ(watcher.asked, 2);
    ASSERT_TRUE(l.tray().has_value());
    EXPECT_NE(l.tray()->icon.get(), first);
    EXPECT_TRUE(gui::until([&] { return *l.tray()->taken; }));
    EXPECT_EQ(l.tray()->menu, menu_with("kept"));
    // The journal holds only the window's creation: no show, because a host was present from the
    // first answer, and no quit.
    EXPECT_EQ(journal, (Journal{"make window hidden /data/webview"}));
}

// Names the two instances after whether the refused icon also holds the extra reference.
INSTANTIATE_TEST_SUITE_P(Remake, TrayRemakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stuck" : "Refused"; });

}  // namespace

namespace {

// The startup notification messages on the X root window, as a launcher reads them: each is
// sent in pieces of 20 bytes, the first of type _NET_STARTUP_INFO_BEGIN, and ends with a zero.
class StartupMessages {
public:
    // A null display name makes xcb use the DISPLAY environment variable. The startup-notification
    // messages are sent to the root window with the property-change mask, so selecting that mask
    // is what delivers them to this connection.
    StartupMessages() : x_(xcb_connect(nullptr, nullptr)) {
        begin_ = atom("_NET_STARTUP_INFO_BEGIN");
        more_ = atom("_NET_STARTUP_INFO");
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x_, xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(x_);
    }
    ~StartupMessages() { xcb_disconnect(x_); }

    // The whole messages so far.
    const std::vector<std::string>& read() {
        // Reads events without blocking. Masking with 0x7f clears the bit X sets on events sent by
        // clients, which is how these messages arrive.
        while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // A BEGIN piece drops any unfinished message before its bytes are added.
                if (message->type == begin_) part_.clear();
                if (message->type == begin_ || message->type == more_) {
                    for (const auto c : message->data.data8) {
                        // A zero byte ends the message, and anything after it in the same piece is
                        // ignored.
                        if (c == 0) {
                            whole_.push_back(std::exchange(part_, {}));
                            break;
                        }
                        part_ += char(c);
                    }
                }
            }
            std::free(event);
        }
        return whole_;
    }

private:
    // Passing 0 for only_if_exists creates the atom if it does not exist yet. A failed reply is
    // null, giving XCB_ATOM_NONE, and std::free on null does nothing.
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(x_, xcb_intern_atom(x_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t out = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return out;
    }

    xcb_connection_t* x_;
    xcb_atom_t begin_ = XCB_ATOM_NONE, more_ = XCB_ATOM_NONE;
    std::vector<std::string> whole_;
    std::string part_;
};

// The first claim keeps the id. Each helper launch asks that claim once, taking the next answer in
// order, and prints it: "browser", "window", or "-" for no answer.
TEST(TrayClaimTest, ASecondLaunchTellsTheFirstAndLearnsWhereItLed) {
    TARVEX_NEED_GUI();
    const std::string id = "app.corvale.Test" + std::to_string(getpid());
    std::vector<std::optional<ui::Reopened>> answers = {ui::Reopened::Browser, ui::Reopened::Window, std::nullopt};
    std::size_t asked = 0;
    ui::Claim first = ui::claim(id, [&] { return answers[asked++]; }, "");
    ASSERT_TRUE(first.first);
    StartupMessages messages;

    const std::string helper = std::filesystem::path(TARVEX_BINARY).parent_path() / "tray_second_launch";
    for (const char* said : {"browser", "window", "-"}) {
        SCOPED_TRACE(said);
        const std::size_t before = asked;
        // Launched from a desktop entry: its launcher waits for the launch to say it started.
        const std::string startup = fmt::format("tarvex-test-{}-{}_TIME0", getpid(), said[0] == '-' ? "none" : said);
        GError* error = nullptr;
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
        g_subprocess_launcher_setenv(launcher, "DESKTOP_STARTUP_ID", startup.c_str(), TRUE);
        GSubprocess* second = g_subprocess_launcher_spawn(launcher, &error, helper.c_str(), id.c_str(), nullptr);
        g_object_unref(launcher);
        ASSERT_NE(second, nullptr) << error->message;
        gui::Output ended;
        gui::collect(second, ended);
        ASSERT_TRUE(gui::until([&] { return ended.done; }));
        g_subprocess_wait(second, nullptr, nullptr);
        EXPECT_TRUE(g_subprocess_get_if_exited(second));
        EXPECT_EQ(g_subprocess_get_exit_status(second), 0);
        EXPECT_EQ(ended.out, said);
        // Exactly one more call to the callback, so a second launch does not also trigger a
        // separate activation.
        EXPECT_EQ(asked, before + 1);  // asked once, not also activated
        g_object_unref(second);
        // Completing a launch means a "remove" message carrying its exact startup id, sent once.
        const std::string done = "remove: ID=\"" + startup + "\"";
        EXPECT_TRUE(gui::until([&] { return std::ranges::count(messages.read(), done) == 1; }))
            << "the launcher was not told that the launch completed";
    }
}

// Another launcher activates the running app over the bus instead of starting it (as a desktop
// shell does), with the launch's startup id in the platform data as GTK sends it, under X11's
// key or Wayland's: the app is shown, and that launch, and only that one, is completed.
TEST(TrayClaimTest, APlainActivationFromAnotherLauncherCompletesItsLaunch) {
    TARVEX_NEED_GUI();
    const std::string id = "app.corvale.Activated" + std::to_string(getpid());
    std::size_t asked = 0;
    // Counts the calls and always returns no answer, so every activation is counted but none
    // reports where it led.
    ui::Claim first = ui::claim(id, [&] { return ++asked, std::optional<ui::Reopened>(); }, "");
    ASSERT_TRUE(first.first);
    StartupMessages messages;

    const std::string path = "/app/corvale/Activated" + std::to_string(getpid());
    const auto activate = [&](const std::string& platform_data) {
        const std::size_t before = asked;
        GError* error = nullptr;
        GSubprocess* launcher = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "gdbus", "call", "--session", "--dest",
                                                 id.c_str(), "--object-path", path.c_str(), "--method",
                                                 "org.freedesktop.Application.Activate", platform_data.c_str(), nullptr);
        ASSERT_NE(launcher, nullptr) << error->message;
        gui::Output ended;
        gui::collect(launcher, ended);
        ASSERT_TRUE(gui::until([&] { return ended.done; }));
        g_subprocess_wait(launcher, nullptr, nullptr);
        EXPECT_EQ(g_subprocess_get_exit_status(launcher), 0);
        g_object_unref(launcher);
        EXPECT_EQ(asked, before + 1) << platform_data;
    };
    // Empty platform data carries no startup id, so no remove message is expected for this call.
    activate("{}");  // no startup id: nothing to complete
    for (const char* key : {"desktop-startup-id", "activation-token"}) {
        SCOPED_TRACE(key);
        const std::string startup = fmt::format("tarvex-test-{}-{}_TIME0", getpid(), key);
        // Platform data is a dictionary of variants: the startup id under the key being tried,
        // plus a working directory given as a byte string.
        activate(fmt::format("{{'{}': <'{}'>, 'cwd': <b'/'>}}", key, startup));
        const std::string done = "remove: ID=\"" + startup + "\"";
        EXPECT_TRUE(gui::until([&] { return std::ranges::count(messages.read(), done) == 1; }))
            << "the launcher was not told that the launch completed";
    }
    // Counts only messages with this process's prefix. There must be two, one per key and none for
    // the plain activation.
    const std::string ours = fmt::format("remove: ID=\"tarvex-test-{}-", getpid());  // tests beside this one send theirs
    EXPECT_EQ(std::ranges::count_if(messages.read(), [&](const std::string& m) { return m.starts_with(ours); }), 2);
}

}  // namespace

namespace {

TEST(TrayProxyTest, PostsFromAnyThreadRunOnTheMainLoopInOrderUntilTheLoopEnds) {
    TARVEX_NEED_GUI();
    // An empty set of hooks is enough here: the loop is never started and only serves as the
    // target that jobs receive.
    tarvex::ui::Loop loop("https://corvale.app", {}, {});
    auto state = std::make_shared<tarvex::ui::Proxy::State>();
    state->loop = &loop;
    const tarvex::ui::Proxy proxy(state);
    const std::thread::id main = std::this_thread::get_id();
    std::vector<int> ran;
    bool elsewhere = false;
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(proxy.post([&, i](tarvex::ui::Loop& l) {
                EXPECT_EQ(&l, &loop);
                elsewhere = elsewhere || std::this_thread::get_id() != main;
                ran.push_back(i);
            }));
    });
    poster.join();
    ASSERT_TRUE(tarvex::gui::until([&] { return ran.size() == 50; }));
    EXPECT_FALSE(elsewhere);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);

    // Posted, then the loop ends before it runs: dropped; later posts fail.
    EXPECT_TRUE(proxy.post([&](tarvex::ui::Loop&) { ran.push_back(-1); }));
    // Closing the shared state makes the next post fail. The job already accepted must also be
    // dropped rather than run, which settle() and the unchanged count of 50 show.
    state->open = false;
    EXPECT_FALSE(proxy.post([&](tarvex::ui::Loop&) { ran.push_back(-2); }));
    tarvex::gui::settle();
    EXPECT_EQ(ran.size(), 50u);
}

class TrayProxyCaught : public tarvex::testing::Logged {};

// The first job throws after recording 1, and the second still runs. The exception must be caught,
// logged as an error, and that job dropped.
TEST_F(TrayProxyCaught, AJobThatThrowsIsLoggedAndDroppedAndTheLoopGoesOn) {
    TARVEX_NEED_GUI();
    tarvex::ui::Loop loop("https://corvale.app", {}, {});
    auto state = std::make_shared<tarvex::ui::Proxy::State>();
    state->loop = &loop;
    const tarvex::ui::Proxy proxy(state);
    std::vector<int> ran;
    EXPECT_TRUE(proxy.post([&](tarvex::ui::Loop&) {
        ran.push_back(1);
        throw std::runtime_error("a fault in the interface");
    }));
    EXPECT_TRUE(proxy.post([&](tarvex::ui::Loop&) { ran.push_back(2); }));
    ASSERT_TRUE(tarvex::gui::until([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_NE(logged().find("ERROR tarvex_desktop::tray: a panic in a message of the app was caught; that call was dropped"),
              std::string::npos)
        << logged();
}

}  // namespace

namespace {

// The window's close button hides it only while an icon is shown; otherwise it minimises, because
// nothing else could bring the window back.
TEST_F(TrayLoopTest, TheWindowsCloseHidesItOnlyWhileTheTrayShowsTheIcon) {
    close_hides.reset();
    ui::Loop& l = make();
    l.start();
    EXPECT_EQ(close_hides, false);  // no tray host has answered yet: nothing could bring it back
    l.tray_host(true);
    ASSERT_TRUE(l.tray().has_value());
    EXPECT_EQ(close_hides, true);
    l.tray_host(false);
    EXPECT_EQ(close_hides, false);
    l.tray_host(true);
    EXPECT_EQ(close_hides, true);
    // With icons failing, the new host's icon cannot be made, so close returns to minimising.
    icons_fail = true;  // an icon that cannot be made again leaves the window to stand in
    l.tray_host(false);
    l.tray_host(true);
    EXPECT_FALSE(l.tray().has_value());
    EXPECT_EQ(close_hides, false);
}

// Uses the real main window with outlets that accept every event. It must start hidden, become
// visible on show(), map the two shortcuts, and be gone after quit, with "exit 0" as the last
// line.
TEST_F(TrayLoopTest, TheMainWindowIsDrivenByTheLoopAndTakesTheShortcuts) {
    ui::Hooks h = hooks();
    h.make_window = [](ui::WindowSettings s) -> Result<std::unique_ptr<ui::Window>> {
        ui::CorvaleWindow::Outlets outlets;
        outlets.events = [](Event) { return true; };
        outlets.splash_done = [] { return true; };
        outlets.notify = [](std::string, std::string) {};
        auto window = ui::CorvaleWindow::create(s.show_window, std::move(s.data_dir), std::move(outlets));
        // A failed create is passed on as the hook's error, the same path window_fails takes in
        // the other tests.
        if (!window) return std::move(window).error();
        return ui::main_window(std::move(window).value());
    };
    loop = std::make_unique<ui::Loop>("https://corvale.app", ui::WindowSettings{std::nullopt, false}, std::move(h));
    ui::set_menu_handler([this](std::string_view id) { loop->menu_event(id); });
    loop->start();
    ASSERT_NE(loop->window(), nullptr);
    GtkWindow* native = loop->window()->native();
    ASSERT_NE(native, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(native)));
    loop->show();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(native)));

    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(native), GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(native), GDK_KEY_r, GDK_CONTROL_MASK));
    EXPECT_EQ(journal, (Journal{"command quit", "post reload"}));

    loop->quit();
    EXPECT_EQ(loop->window(), nullptr);
    EXPECT_EQ(journal.back(), "exit 0");
}

}  // namespace
