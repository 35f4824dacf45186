// The end of an interface run whose display went away.
#pragma once

#include <functional>

namespace tarvex::ui {

// From now on, the loss of the display (an X server's, or a Wayland compositor's) runs `quit`
// (the app's stop, waited for) and ends the process with code 1. Called once the main window is
// made; nothing is watched on other displays. Main thread only, once.
void on_display_lost(std::function<void()> quit);

}  // namespace tarvex::ui
