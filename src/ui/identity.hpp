// The app's one identity on the desktop: the id that names its launcher entry, its icon, its
// window's class, its place on the session bus and its notifications; and its mark as pictures.
#pragma once

#include <string_view>

#include <gtk/gtk.h>

#include "result.hpp"
#include "tray.hpp"

namespace tarvex::ui {

inline constexpr std::string_view app_id = "app.corvale.Desktop";

// Once GTK has started (its start sets the class from the program's name) and before any
// window: the program's name and class become the id, so that the desktop matches the window to
// the launcher entry (its StartupWMClass), and the name shown is "Corvale".
void take_identity();

// The app's mark, `size` pixels square. Fails when the SVG reader of GdkPixbuf is missing.
Result<Owned<GdkPixbuf>> mark_picture(int size);

// The window's icon at the sizes the desktop picks from; the tray's picture when the mark
// cannot be drawn.
void set_window_icons(GtkWindow* window);

}  // namespace tarvex::ui
