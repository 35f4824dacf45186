// Notifications through a notification service of the test's own, on the test's own bus, and
// the yes/no question as a dialog on the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bus.hpp"
#include "gui.hpp"
#include "notify.hpp"
#include "support.hpp"

namespace {

using namespace tarvex;

// The table runs each input through escape and compares the result with the expected text. The
// fifth case shows that existing entities are escaped again: the ampersand of "&amp;" becomes
// "&amp;", which gives "&amp;amp;". The last case shows that non-ASCII UTF-8, such as the
// ellipsis, passes through unchanged.
TEST(NotifyEscapeTest, MakesMarkupCharactersText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Plain words", "Plain words"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &apos;single&apos;"},
        {"Saved in ~/Downloads \u2026", "Saved in ~/Downloads \u2026"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ui::notify::escape(in), out) << in;
    // A default-constructed string_view, with null data and zero size, must give the empty string
    // just as "" does.
    EXPECT_EQ(ui::notify::escape(std::string_view()), "");
}

// This introspection data is for the standard notification interface. Notify takes the app name,
// the id to replace, the icon, summary, body, action list, hints and timeout, and returns a new
// id; on_call unpacks its arguments in that same order.
constexpr const char* service_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// A notification service on a connection of its own, answering on the main loop.
class FakeService {
public:
    // One Notify call as the service received it, where id is the number the service returned for
    // that call.
    struct Shown {
        std::string app;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        guint id = 0;
        std::string icon;
        std::string desktop_entry;  // the hint
    };

    // `markup`: whether the service says it reads markup in bodies.
    explicit FakeService(bool markup = true) : markup_(markup) {
        // If the connection fails, the constructor returns early with bus_ null, and the
        // destructor checks that same null to skip teardown.
        GError* error = nullptr;
        bus_ = tarvex::testing::connect_to_bus(g_getenv("DBUS_SESSION_BUS_ADDRESS"), &error);
        EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
        if (bus_ == nullptr) return;
        node_ = g_dbus_node_info_new_for_xml(service_xml, nullptr);
        // The instance goes in as user data so the static callbacks can reach it. Only method
        // calls are handled; no property getters or setters are given.
        static const GDBusInterfaceVTable table = {on_call, nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, path, node_->interfaces[0], &table, this, nullptr, &error);
        EXPECT_NE(object_, 0u);
        // The constructor spins the main loop until on_acquired sets owned_. Because of this, no
        // test can call show before the well-known name exists on the bus.
        name_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             on_acquired, nullptr, this, nullptr);
        EXPECT_TRUE(gui::until([&] { return owned_; }));
    }
    // Teardown runs in the reverse order of setup: release the name, unregister the object, free
    // the introspection data, then close and drop the connection.
    ~FakeService() {
        if (bus_ == nullptr) return;
        g_bus_unown_name(name_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(node_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // The signal is a broadcast (null destination) from the service's path. The flush puts it on
    // the wire before the caller starts waiting for its effect.
    void emit(const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(bus_, nullptr, path, "org.freedesktop.Notifications", signal, args, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // Every Notify call is appended here in arrival order.
    std::vector<Shown> shown;

private:
    static constexpr const char* path = "/org/freedesktop/Notifications";

    // This runs on the main loop once the bus grants the name; the constructor waits on this flag.
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeService*>(self)->owned_ = true; }

    // Every branch answers the invocation before returning, either with a value or with an error.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<FakeService*>(data);
        const std::string name = method;
        if (name == "GetCapabilities") {
            // The capability list ends at the first null. With markup off, the "body-markup" slot
            // becomes the terminator, so the list is only body and actions.
            const gchar* caps[] = {"body", "actions", self->markup_ ? "body-markup" : nullptr, nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "tarvex", "1", "1.2"));
        } else if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint replaces = 0;
            gint expires = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            // The "&s" formats borrow strings from args, which lives for the whole call; they are
            // copied into Shown before the reply. The actions iterator and the hints variant are
            // owned here and are freed below.
            g_variant_get(args, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &expires);
            // Ids count up from one: the first notification gets 1, the second gets 2, and so on,
            // as shown.size() + 1.
            Shown s{app, summary, body, {}, static_cast<guint>(self->shown.size() + 1)};
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) s.actions.emplace_back(action);
            g_variant_iter_free(actions);
            s.icon = icon;
            const gchar* entry = nullptr;
            // The desktop-entry hint is optional; when it is absent, desktop_entry stays empty.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
            g_variant_unref(hints);
            self->shown.push_back(s);
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", s.id));
        } else if (name == "CloseNotification") {
            guint id = 0;
            g_variant_get(args, "(u)", &id);
            g_dbus_method_invocation_return_value(call, nullptr);
            // The reply goes out before NotificationClosed, with reason 3, which the notification
            // spec uses for a close by CloseNotification.
            self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        } else {
            // Any other method gets the standard UnknownMethod error, with the method name as its
            // message.
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    // Chosen at construction; it decides whether GetCapabilities lists body-markup.
    bool markup_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    // These are the registration and ownership ids that the destructor gives back.
    guint object_ = 0;
    guint name_ = 0;
    bool owned_ = false;
};

// This is the process's current thread count. The flood test uses it to check that showing
// notifications does not start a thread for each one.
std::size_t threads() { return tarvex::testing::thread_count(); }

// These are globals because the handler passed to setup stays in place after its test ends; later
// setup calls do not replace it.
std::atomic<int> clicks{0};
std::atomic<int> late_clicks{0};
std::atomic<bool> clicked_on_main{false};

TEST(NotifyShowTest, TheServiceGetsTheEscapedBodyAndADefaultClickComesBackOnTheMainLoop) {
    TARVEX_NEED_GUI();
    FakeService service;
    // Captured by value so the handler can tell whether it ran on the main loop's thread.
    const std::thread::id main = std::this_thread::get_id();
    ui::notify::setup([main] {
        clicks++;
        clicked_on_main = std::this_thread::get_id() == main;
    });
    ui::notify::setup([] { late_clicks++; });  // the first handler stays

    // Both texts hold markup characters, but only the body is expected to arrive escaped, because
    // the service lists body-markup.
    ui::notify::show("Tom & Jerry <3", "Build <b>1.2</b> & \"more\"");
    // Shown one after the other: once the service has the second, the first is wholly shown
    // (the service's answer with its id has reached the notification), and a click on it counts.
    ui::notify::show("Second", "");
    ASSERT_TRUE(gui::until([&] { return service.shown.size() == 2; }));
    // A copy, so later appends to shown cannot leave it dangling.
    const FakeService::Shown got = service.shown[0];
    EXPECT_EQ(got.app, "Corvale");
    // The desktop's launcher entry and the icon that the install puts in the icon theme.
    EXPECT_EQ(got.desktop_entry, "app.corvale.Desktop");
    EXPECT_EQ(got.icon, "app.corvale.Desktop");
    EXPECT_EQ(got.summary, "Tom & Jerry <3");
    // <, >, & and " become entities in the body; the summary stays as it was sent.
    EXPECT_EQ(got.body, "Build &lt;b&gt;1.2&lt;/b&gt; &amp; &quot;more&quot;");
    ASSERT_GE(got.actions.size(), 2u);
    // Actions travel as key/label pairs, so a single action takes two entries, with "default" as
    // its key.
    EXPECT_EQ(got.actions[0], "default");

    // This simulates a click on the first notification, by its id and the default key. The first
    // handler must run once, on the main thread, and the second must never run.
    service.emit("ActionInvoked", g_variant_new("(us)", got.id, "default"));
    ASSERT_TRUE(gui::until([&] { return clicks.load() == 1; }));
    EXPECT_TRUE(clicked_on_main.load());
    EXPECT_EQ(late_clicks.load(), 0);

    // The other notification, closed without a click, reaches nobody.
    EXPECT_EQ(service.shown[1].summary, "Second");
    // Reason 2 is the spec's dismissal by the user. Closing the unclicked second notification,
    // then the already clicked first one, must not call the handler again; settle lets both
    // signals be handled before the count is read.
    service.emit("NotificationClosed", g_variant_new("(uu)", service.shown[1].id, 2u));
    service.emit("NotificationClosed", g_variant_new("(uu)", got.id, 2u));
    gui::settle();
    EXPECT_EQ(clicks.load(), 1);
}

// \xff is never valid UTF-8, and \xc3 is a lead byte with no continuation. Each becomes one
// U+FFFD, and the body's '<' is still escaped.
TEST(NotifyShowTest, InvalidTextIsMadeValidBeforeItTravels) {
    TARVEX_NEED_GUI();
    FakeService service;
    ui::notify::show("bad \xff title", "bad \xc3 body <");
    ASSERT_TRUE(gui::until([&] { return service.shown.size() == 1; }));
    EXPECT_EQ(service.shown[0].summary, "bad \uFFFD title");
    EXPECT_EQ(service.shown[0].body, "bad \uFFFD body &lt;");
}

// With markup off, the fake leaves out body-markup, so the body arrives exactly as given,
// ampersand and angle brackets included.
TEST(NotifyShowTest, ABodyIsEscapedOnlyForAServiceThatReadsMarkup) {
    TARVEX_NEED_GUI();
    FakeService service(false);
    ui::notify::show("Q&A", "Q&A at 5 <today>");
    ASSERT_TRUE(gui::until([&] { return service.shown.size() == 1; }));
    EXPECT_EQ(service.shown[0].summary, "Q&A");
    EXPECT_EQ(service.shown[0].body, "Q&A at 5 <today>");
}

TEST(NotifyShowTest, AFloodIsShownByOneThreadAndTheRestIsDropped) {
    TARVEX_NEED_GUI();
    FakeService service;
    ui::notify::show("first", "");
    ASSERT_TRUE(gui::until([&] { return service.shown.size() == 1; }));
    // The baseline is taken after the first notification is shown, so any thread that showing
    // needs already exists and is counted.
    const std::size_t before = threads();

    // The service answers on this thread, so none of these is shown while they are sent.
    for (int i = 0; i < 2000; ++i) ui::notify::show("flood", std::to_string(i));
    // The 2000 calls must not add threads beyond the baseline.
    EXPECT_LE(threads(), before);
    // The few that found room are shown, in order: at least the queue's worth, and at most one
    // more that the thread had taken out before the queue filled.
    ASSERT_TRUE(gui::until([&] { return service.shown.size() >= 1 + 8; }));
    EXPECT_LE(threads(), before);
    // At most one is left waiting by now, so there is room again: the burst is over.
    ui::notify::show("after", "");
    ASSERT_TRUE(gui::until([&] { return service.shown.back().summary == "after"; }));
    // The bound adds the first notification, the eight queued, the one taken out early, and
    // "after", for at most 11.
    EXPECT_LE(service.shown.size(), 1u + 8u + 1u + 1u);
    // Starting at i = 2 compares pairs from shown[1] onward, which skips "first" and its empty
    // body. The condition i + 1 < size leaves out "after", whose empty body stoi could not parse.
    for (std::size_t i = 2; i + 1 < service.shown.size(); ++i)
        EXPECT_LT(std::stoi(service.shown[i - 1].body), std::stoi(service.shown[i].body));
}

// The threadsafe style re-runs the test binary for this one test, so in that process setup has
// never been called. The child exits 0 only when ask fails with exactly this text.
TEST(NotifyAskTest, WithoutTheInterfaceTheQuestionFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto answer = ui::notify::ask("Update", "A new version", "Download", "Later");
            std::exit(!answer.ok() && answer.error().text() == "there is no interface to ask with" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Returns the last visible message dialog among the toplevels, or null. Only the list is freed,
// not the windows in it.
GtkWidget* open_dialog() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* at = all; at != nullptr; at = at->next)
        if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data))) found = GTK_WIDGET(at->data);
    g_list_free(all);
    return found;
}

// Copies the label into a std::string; the pointer gtk_button_get_label returns stays owned by the
// button.
std::string button_text(GtkWidget* button) { return gtk_button_get_label(GTK_BUTTON(button)); }

// Each case runs ask on a worker thread, finds its dialog from the main thread, checks how the
// dialog is built, and then answers with the case's response. Yes maps to true; No and closing the
// window both map to false.
TEST(NotifyAskTest, TheDialogAsksOnTheMainLoopAndAnswersTheWaitingThread) {
    TARVEX_NEED_GUI();
    // Setup comes first, because ask without it fails, as the death test above shows.
    ui::notify::setup([] {});
    struct Case {
        gint response;
        bool want;
    };
    for (const Case& c : {Case{GTK_RESPONSE_YES, true}, Case{GTK_RESPONSE_NO, false},
                          Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
        // launch::async gives ask a real thread of its own to block in, while gui::until spins the
        // main loop that runs the dialog.
        std::future<Result<bool>> answer = std::async(std::launch::async, [] {
            return ui::notify::ask("Corvale 0.4 is out", "Get it <now> & then?", "Down_load", "Later");
        });
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(gui::until([&] { return (dialog = open_dialog()) != nullptr; }));
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), "Corvale 0.4 is out");
        gchar* text = nullptr;
        gboolean markup = TRUE;
        g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
        // The text is shown literally because use-markup is off, so "<now> &" appears as typed.
        EXPECT_EQ(std::string(text), "Get it <now> & then?");
        EXPECT_FALSE(markup);
        g_free(text);

        GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        ASSERT_NE(yes, nullptr);
        ASSERT_NE(no, nullptr);
        // With use-underline off, the label keeps its underscore as shown instead of turning it
        // into a mnemonic.
        EXPECT_EQ(button_text(yes), "Down_load");
        EXPECT_FALSE(gtk_button_get_use_underline(GTK_BUTTON(yes)));
        EXPECT_EQ(button_text(no), "Later");
        GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(yes)));
        // No comes before Yes in their shared row of buttons.
        EXPECT_LT(g_list_index(row, no), g_list_index(row, yes));
        g_list_free(row);
        EXPECT_TRUE(gtk_widget_has_default(yes));

        // Before any response arrives, the worker is still blocked inside ask.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        gtk_dialog_response(GTK_DIALOG(dialog), c.response);
        ASSERT_TRUE(gui::until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        Result<bool> got = answer.get();
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, c.want) << c.response;
        // Once answered, the dialog must be gone.
        EXPECT_EQ(open_dialog(), nullptr);
    }
}

// ask called from the main thread must fail at once rather than block the loop its dialog would
// need, and it must leave no dialog open.
TEST(NotifyAskTest, TheMainThreadCannotWaitForItsOwnDialog) {
    TARVEX_NEED_GUI();
    ui::notify::setup([] {});
    std::optional<Result<bool>> got;
    // The unary + turns the captureless lambda into the plain function pointer that GSourceFunc
    // needs. got is passed by address and filled inside the callback.
    g_idle_add(
        +[](gpointer data) -> gboolean {
            static_cast<std::optional<Result<bool>>*>(data)->emplace(ui::notify::ask("t", "m", "y", "n"));
            return G_SOURCE_REMOVE;
        },
        &got);
    ASSERT_TRUE(gui::until([&] { return got.has_value(); }));
    EXPECT_FALSE(got->ok());
    EXPECT_EQ(open_dialog(), nullptr);
}

}  // namespace
