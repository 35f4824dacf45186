// Kept apart from the rest of the interface: Xlib's header defines names such as ClientMessage
// and Status as macros.
#include "display_lost.hpp"

#include <cstdlib>
#include <utility>

#include "guarded.hpp"
#include "log.hpp"
#include "loop.hpp"

// Last: nothing after it may use the names it takes.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tarvex::ui {

namespace {

std::function<void()> quit_without_display;

// Xlib calls this when the connection to the X server broke, and ends the process itself if it
// returns; GDK's own handler ends it at once. Either way the app would leave without its stop,
// and the server would keep the meeting open. The app is stopped in order here (the meeting's
// end, the close of the connection) before the run ends, as a failed one.
int display_lost(Display*) {
    guarded(target, "the stop after the display was lost", [] {
        log::error(target, "the display was lost");
        if (auto quit = std::exchange(quit_without_display, nullptr)) quit();
    });
    std::_Exit(1);
}

gboolean set_display_lost_again(gpointer) {
    XSetIOErrorHandler(display_lost);
    return G_SOURCE_REMOVE;
}

}  // namespace

void on_display_lost(std::function<void()> quit) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    quit_without_display = std::move(quit);
    // GDK puts its own in place again as it makes the window: set now, after the window, and
    // once more when the loop runs.
    XSetIOErrorHandler(display_lost);
    g_idle_add_full(G_PRIORITY_HIGH, caught<"tarvex_desktop::tray", "the display's watch", set_display_lost_again>, nullptr,
                    nullptr);
}

}  // namespace tarvex::ui
