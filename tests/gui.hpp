// What the interface's tests share: GTK on the display that scripts/test started, a session bus
// of the process's own (so that parallel tests never meet on well-known names), and waiting on
// the main context for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "bus.hpp"

namespace tarvex::gui {

// Empty when the display and a bus are there, else why not.
inline std::string need() {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        return "needs DISPLAY and DBUS_SESSION_BUS_ADDRESS, which scripts/test sets";
    static const std::string why = [] {
        // Up for the rest of the process, in the environment before anything connects.
        static const testing::PrivateBus bus;
        if (bus.address().empty()) return std::string("dbus-daemon could not be started");
        g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
        return gtk_init_check(nullptr, nullptr) != FALSE ? std::string() : std::string("the display cannot be opened");
    }();
    return why;
}

#define TARVEX_NEED_GUI()                                           \
    do {                                                            \
        if (const std::string why = ::tarvex::gui::need(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

inline gboolean tick(gpointer) { return G_SOURCE_CONTINUE; }

// Runs the main context until `done` holds; false when it did not within the limit.
template <typename F>
bool until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the blocking iterations now and then, so that the deadline is looked at.
    const guint waker = g_timeout_add(20, tick, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(waker);
    return ok;
}

// What a subprocess wrote on its piped outputs, once it has ended.
struct Output {
    bool done = false;
    std::string out;
    std::string err;
};

// Reads the process's piped outputs on the main context into `output`, which must stay until
// `done` is set.
inline void collect(GSubprocess* process, Output& output) {
    g_subprocess_communicate_utf8_async(
        process, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* output = static_cast<Output*>(data);
            gchar* out = nullptr;
            gchar* err = nullptr;
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, &err, nullptr);
            output->out = out != nullptr ? out : "";
            output->err = err != nullptr ? err : "";
            g_free(out);
            g_free(err);
            output->done = true;
        },
        &output);
}

// Runs what is ready on the main context now, without waiting.
inline void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace tarvex::gui
