/*
 * Raises a thread's nice level to the sound server's by trying its steps in a fixed order. raise
 * reads the current level, stops when the thread is already high enough or was started lower on
 * purpose, then tries setpriority and only after that RealtimeKit. The system steps live in one
 * static Ways built on first use, so a caller can pass its own steps instead.
 * raise_this_thread_soon copies those ways and swaps the RealtimeKit step for one that asks from a
 * detached thread, so the calling thread returns at once.
 */
#include "linux/priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "log.hpp"
#include "log_targets.hpp"
#include "thread.hpp"

namespace tarvex::platform::linux::priority {

namespace {

// RealtimeKit answers at once; a bus that does not is given up on before long.
constexpr int rtkit_timeout_ms = 2000;

// Reads errno when it is called, so it has to be built straight after the failing call, before
// anything else can change errno.
Error system_error(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Deleter for the unique_ptr that holds the system bus from g_bus_get_sync, so the reference is
// released on every return path.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

Result<Outcome> raise(pid_t thread, const Ways& ways) {
    const auto nice = ways.nice_of(thread);
    if (!nice) return nice.error().context("cannot read the thread's priority");
    // A lower nice means a higher priority: a thread at -15 is above -11 and is left as it is.
    if (*nice <= sound_server_nice) return Outcome::Already;
    // Only levels from 0 down to -10 are raised; a thread started at nice 5 keeps it.
    if (*nice > 0) return Outcome::UserChose;
    const auto own = ways.set_nice(thread, sound_server_nice);
    if (own) return Outcome::Raised;
    // Reached only when the thread's own right failed, so both refusals are at hand for the error
    // below.
    const auto asked = ways.ask_rtkit(thread, sound_server_nice);
    if (asked) return Outcome::ByRtkit;
    return Error(fmt::format("its own right: {}; RealtimeKit: {}", own.error().text(), asked.error().text()))
        .context(fmt::format("the thread stays at nice {}", *nice));
}

Result<void> ask_rtkit(GDBusConnection* bus, pid_t thread, int nice, int timeout_ms) {
    GError* error = nullptr;
    // The "(ti)" format sends the thread id as an unsigned 64-bit value; with G_VARIANT_TYPE_UNIT
    // expected, a null reply is the only sign of a refusal or a timeout.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
        "MakeThreadHighPriority", g_variant_new("(ti)", static_cast<guint64>(thread), static_cast<gint32>(nice)),
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (reply == nullptr) {
        // The text is taken before the GError is freed on the next line.
        Error refused(error ? error->message : "no answer");
        if (error) g_error_free(error);
        return refused;
    }
    g_variant_unref(reply);
    return {};
}

const Ways& system_ways() {
    static const Ways ways{
        [](pid_t thread) -> Result<int> {
            // getpriority can rightly return -1, so errno is cleared first to tell a real failure
            // from nice -1.
            errno = 0;
            const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
            if (nice == -1 && errno != 0) return system_error("getpriority");
            return nice;
        },
        [](pid_t thread, int nice) -> Result<void> {
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) != 0) return system_error("setpriority");
            return {};
        },
        [](pid_t thread, int nice) -> Result<void> {
            GError* error = nullptr;
            // Each ask fetches its own system bus connection, held only for this one call.
            std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
            if (!bus) {
                Error none(fmt::format("no system bus: {}", error ? error->message : "unknown"));
                if (error) g_error_free(error);
                return none;
            }
            return ask_rtkit(bus.get(), thread, nice, rtkit_timeout_ms);
        },
    };
    return ways;
}

void raise_this_thread_soon() {
    // The kernel thread id, which is what getpriority, setpriority and RealtimeKit are given here.
    const auto thread = static_cast<pid_t>(::syscall(SYS_gettid));
    // A copy, so that replacing ask_rtkit below leaves the shared static ways untouched.
    Ways ways = system_ways();
    // The thread's own right is a system call; RealtimeKit is a question on the system bus, which
    // is asked on a thread of its own, so that a bus that does not answer holds up no sound.
    ways.ask_rtkit = [](pid_t thread, int nice) -> Result<void> {
        // Shared by every call: only one question is in flight at a time, and a second one fails
        // at once, so raise reports both refusals.
        static std::atomic<bool> asking{false};
        if (asking.exchange(true)) return Error("it is being asked for another thread");
        auto started = spawn_detached("tarvex-priority", [thread, nice] {
            // The blocking question, which can wait up to rtkit_timeout_ms on this detached
            // thread.
            const auto asked = system_ways().ask_rtkit(thread, nice);
            if (asked) log::debug(targets::pulse, "the sound thread runs at nice {}, given by RealtimeKit", nice);
            else log::info(targets::pulse, "the sound thread keeps its priority: RealtimeKit: {}", asked.error().text());
            // Cleared after the answer, so that a later raise may ask again.
            asking = false;
        });
        if (!started) {
            // Cleared here because no asking thread exists to clear it.
            asking = false;
            return std::move(started).error();
        }
        // Success only means the question is under way, so raise answers ByRtkit before
        // RealtimeKit replies.
        return {};
    };
    const auto raised = raise(thread, ways);
    // ByRtkit is not logged here; the asking thread logs its own result.
    if (!raised) log::info(targets::pulse, "the sound thread keeps its priority: {}", raised.error().text());
    else if (*raised == Outcome::Raised) log::debug(targets::pulse, "the sound thread runs at nice {}", sound_server_nice);
}

}  // namespace tarvex::platform::linux::priority
