// Kept apart from the rest of the interface: Xlib's header defines names such as ClientMessage
// and Status as macros.
#include "display_lost.hpp"

#include <poll.h>

#include <cstdlib>
#include <utility>

#include "guarded.hpp"
#include "log.hpp"
#include "loop.hpp"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <wayland-client.h>

// Last: nothing after it may use the names it takes.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tarvex::ui {

namespace {

std::function<void()> quit_without_display;

// The app is stopped in order (the meeting's end, the close of the connection) before the run
// ends, as a failed one: left to GDK or Xlib, the process would end without its stop, and the
// server would keep the meeting open.
[[noreturn]] void stop_without_display() {
    guarded(targets::tray, "the stop after the display was lost", [] {
        log::error(targets::tray, "the display was lost");
        if (auto quit = std::exchange(quit_without_display, nullptr)) quit();
    });
    std::_Exit(1);
}

// Xlib calls this when the connection to the X server broke, and ends the process itself if it
// returns; GDK's own handler ends it at once.
int display_lost(Display*) { stop_without_display(); }

gboolean set_display_lost_again(gpointer) {
    XSetIOErrorHandler(display_lost);
    return G_SOURCE_REMOVE;
}

// GDK ends the process as soon as it notices that the compositor is gone, whether on reading,
// on dispatching or on flushing its requests: it logs a record (a message, or in some versions a
// fatal error) and exits. Two watches come first: the connection's hang-up, seen by a source
// that runs ahead of GDK's own in the same turn of the loop; and GDK's records, for a loss that
// GDK meets before the loop polls (a flush), each looked at only for whether the display is gone.
wl_display* wayland = nullptr;

bool wayland_gone() {
    if (wl_display_get_error(wayland) != 0) return true;
    pollfd p{wl_display_get_fd(wayland), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

gboolean wayland_hung_up(gint, GIOCondition, gpointer) { stop_without_display(); }

void gdk_record(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (wayland_gone()) stop_without_display();
    g_log_default_handler(domain, level, message, nullptr);
}

void watch_wayland(GdkDisplay* display) {
    wayland = gdk_wayland_display_get_wl_display(display);
    g_unix_fd_add_full(G_PRIORITY_HIGH, wl_display_get_fd(wayland), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                       caught<targets::tray, "the display's watch", wayland_hung_up>, nullptr, nullptr);
    g_log_set_handler("Gdk",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      caught<targets::tray, "the display's watch", gdk_record>, nullptr);
}

}  // namespace

void on_display_lost(std::function<void()> quit) {
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        quit_without_display = std::move(quit);
        watch_wayland(display);
        return;
    }
    if (!GDK_IS_X11_DISPLAY(display)) return;
    quit_without_display = std::move(quit);
    // GDK puts its own in place again as it makes the window: set now, after the window, and
    // once more when the loop runs.
    XSetIOErrorHandler(display_lost);
    g_idle_add_full(G_PRIORITY_HIGH, caught<targets::tray, "the display's watch", set_display_lost_again>, nullptr,
                    nullptr);
}

}  // namespace tarvex::ui
