// The sound thread's priority: the steps by table, the question to RealtimeKit against one of
// the test's own on a bus of its own.
#include "linux/priority.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus.hpp"

namespace {

using namespace tarvex;
namespace priority = platform::linux::priority;

// Each row sets what reading the thread's level returns and whether each of the two ways of
// raising it succeeds. The test then checks the outcome of priority::raise and the list of
// changing calls it made, in their order.
TEST(Priority, StepsByWhatTheThreadIsAndWhatItMay) {
    struct Case {
        const char* what;
        Result<int> nice;
        // Whether setting the level by the process's own right succeeds; rtkit_gives says the same
        // for the request to RealtimeKit.
        bool own_right;
        bool rtkit_gives;
        std::optional<priority::Outcome> outcome;  // none: an error
        std::vector<std::string> asked;            // the calls that change something, in order
    };
    using O = priority::Outcome;
    // From the rows: raise first asks for -11 by its own right and turns to RealtimeKit only after
    // that is refused. A level of -11 or below (-15) counts as already raised, and a positive one
    // (5) as the user's choice. In those rows and the unreadable one, nothing is set at all.
    const std::vector<Case> cases = {
        {"a thread at the default level, with the right", 0, true, true, O::Raised, {"set -11"}},
        {"without the right: RealtimeKit", 0, false, true, O::ByRtkit, {"set -11", "rtkit -11"}},
        {"nobody gives it", 0, false, false, std::nullopt, {"set -11", "rtkit -11"}},
        {"already at the server's level", -11, true, true, O::Already, {}},
        {"above it: never lowered", -15, true, true, O::Already, {}},
        {"started lower by its user", 5, true, true, O::UserChose, {}},
        {"its level unreadable", Error("getpriority: No such process"), true, true, std::nullopt, {}},
    };
    // A fresh record per row, so each row's calls are compared alone.
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        // The three callables read the level, set it, and ask RealtimeKit, in that order. They
        // capture c and asked by reference, so they are valid only within this pass of the loop.
        const priority::Ways ways{
            [&](pid_t thread) -> Result<int> {
                // Every callable must be handed the thread that was given to raise.
                EXPECT_EQ(thread, 4321);
                return c.nice;
            },
            [&](pid_t thread, int nice) -> Result<void> {
                EXPECT_EQ(thread, 4321);
                asked.push_back("set " + std::to_string(nice));
                if (c.own_right) return {};
                return Error("setpriority: Permission denied");
            },
            [&](pid_t thread, int nice) -> Result<void> {
                EXPECT_EQ(thread, 4321);
                asked.push_back("rtkit " + std::to_string(nice));
                if (c.rtkit_gives) return {};
                return Error("no system bus");
            },
        };
        const auto got = priority::raise(4321, ways);
        EXPECT_EQ(asked, c.asked) << c.what;
        if (c.outcome) {
            // An ASSERT failure returns from the whole test, so the rows after a failed one are
            // not run.
            ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
            EXPECT_EQ(*got, *c.outcome) << c.what;
        } else {
            EXPECT_FALSE(got.ok()) << c.what;
        }
    }
    // Both refusals are kept for the log.
    const priority::Ways refused{[](pid_t) -> Result<int> { return 0; },
                                 [](pid_t, int) -> Result<void> { return Error("setpriority: Permission denied"); },
                                 [](pid_t, int) -> Result<void> { return Error("no system bus"); }};
    const auto got = priority::raise(1, refused);
    ASSERT_FALSE(got.ok());
    // With level 0 and both ways refused, the text names the level the thread keeps and then each
    // refusal under its source, joined by a semicolon.
    EXPECT_EQ(got.error().text(),
              "the thread stays at nice 0: its own right: setpriority: Permission denied; RealtimeKit: no system bus");
}

// Introspection data for the one method the fake serves. The thread is an unsigned 64-bit value
// ("t") and the priority a 32-bit integer ("i"); serve registers the first interface.
constexpr const char* rtkit_xml = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadHighPriority">
      <arg type="t" name="thread" direction="in"/><arg type="i" name="priority" direction="in"/>
    </method>
  </interface>
</node>)";

// A RealtimeKit that answers on a thread and a connection of its own, as the system's does from
// its own process; it grants or refuses, and keeps what it was asked.
class FakeRtkit {
public:
    // Starts the serving thread and blocks for at most 30 s, until the name is owned or setup has
    // failed. On a timeout it returns anyway and owned() stays false, which the test asserts.
    FakeRtkit(const std::string& address, bool grants) : grants_(grants) {
        // The lambda holds its own copy of address rather than a reference to the caller's string.
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        // The predicate covers a notify that comes before the wait, and spurious wakeups.
        ready_.wait_for(lock, std::chrono::seconds(30), [&] { return owned_ || failed_; });
    }
    // The loop is quit under the mutex because serve creates and clears loop_ under it. join then
    // waits until serve has released the connection, the name and the context.
    ~FakeRtkit() {
        {
            std::lock_guard lock(mutex_);
            if (loop_) g_main_loop_quit(loop_);
        }
        thread_.join();
    }

    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // Returns a copy taken under the lock, because the serving thread appends to asked_ from
    // on_call.
    std::vector<std::pair<guint64, gint32>> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    // Runs on thread_ with a GMainContext of its own, pushed as the thread default, so the name
    // and method callbacks are dispatched by this thread's loop. Teardown after the loop releases
    // everything in reverse order of setup.
    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        // May return null; then nothing is registered and failed_ is set.
        GDBusConnection* bus = tarvex::testing::connect_to_bus(address.c_str());
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(rtkit_xml, nullptr);
        guint object = 0, name = 0;
        if (bus) {
            // Only method calls are handled; there are no property handlers.
            static const GDBusInterfaceVTable table = {on_call, nullptr, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/RealtimeKit1", node->interfaces[0],
                                                       &table, this, nullptr, nullptr);
            // on_acquired runs inside the loop once the bus grants the name; this is passed as its
            // data.
            name = g_bus_own_name_on_connection(bus, "org.freedesktop.RealtimeKit1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                on_acquired, nullptr, this, nullptr);
        }
        {
            std::lock_guard lock(mutex_);
            // Only the connection and the object registration count as failure; owning the name is
            // reported separately through owned_.
            failed_ = bus == nullptr || object == 0;
            loop_ = g_main_loop_new(context, FALSE);
        }
        // On failure this wakes the constructor at once; on success the constructor keeps waiting
        // for on_acquired.
        ready_.notify_all();
        if (!failed_) g_main_loop_run(loop_);
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        {
            // Cleared under the lock, so the destructor either sees a live loop or null.
            std::lock_guard lock(mutex_);
            g_main_loop_unref(loop_);
            loop_ = nullptr;
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Runs on the serving thread: it marks the name as owned and wakes the constructor.
    static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FakeRtkit*>(data);
        {
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
        }
        self->ready_.notify_all();
    }

    // Records the arguments before answering, so a refused call is recorded too. A grant is an
    // empty reply; a refusal is an AccessDenied error, whose message the test looks for.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                        GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<FakeRtkit*>(data);
        guint64 thread = 0;
        gint32 level = 0;
        g_variant_get(args, "(ti)", &thread, &level);
        {
            std::lock_guard lock(self->mutex_);
            self->asked_.emplace_back(thread, level);
        }
        if (self->grants_) g_dbus_method_invocation_return_value(call, nullptr);
        else g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.AccessDenied", "Operation not permitted");
    }

    const bool grants_;
    std::mutex mutex_;
    std::condition_variable ready_;
    GMainLoop* loop_ = nullptr;
    bool owned_ = false;
    bool failed_ = false;
    std::vector<std::pair<guint64, gint32>> asked_;
    std::thread thread_;
};

// Each test gets a private bus and a client connection of its own, separate from the one FakeRtkit
// opens; with no bus address the test is skipped.
struct PriorityRtkit : ::testing::Test {
    void SetUp() override {
        if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
        connection = tarvex::testing::connect_to_bus(bus.address().c_str());
        ASSERT_NE(connection, nullptr);
    }
    void TearDown() override {
        if (connection) g_object_unref(connection);
    }
    tarvex::testing::PrivateBus bus;
    GDBusConnection* connection = nullptr;
    // The kernel id of the thread running the test, not the process id.
    const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
};

TEST_F(PriorityRtkit, AsksForTheThreadAndTheLevelAndTakesAGrantOrARefusal) {
    // A new fake for each pass; it is destroyed at the end of the pass, which gives up the name
    // before the next one claims it.
    for (const bool grants : {true, false}) {
        FakeRtkit rtkit(bus.address(), grants);
        ASSERT_TRUE(rtkit.owned());
        const auto asked = priority::ask_rtkit(connection, me, priority::sound_server_nice, 10'000);
        // Exactly one call, naming this thread and -11, the value of sound_server_nice.
        EXPECT_EQ(rtkit.asked(), (std::vector<std::pair<guint64, gint32>>{{static_cast<guint64>(me), -11}}));
        if (grants) {
            EXPECT_TRUE(asked.ok()) << asked.error().text();
        } else {
            ASSERT_FALSE(asked.ok());
            EXPECT_NE(asked.error().text().find("Operation not permitted"), std::string::npos) << asked.error().text();
        }
    }
}

TEST_F(PriorityRtkit, ABusWithoutItIsAnErrorAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    // No FakeRtkit exists in this test, so nothing owns the RealtimeKit name on the private bus.
    const auto asked = priority::ask_rtkit(connection, me, priority::sound_server_nice, 25'000);
    EXPECT_FALSE(asked.ok());
    // Told by the bus, not after the wait for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

}  // namespace
