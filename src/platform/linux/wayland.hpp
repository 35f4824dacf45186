// The Wayland side of a desktop session: whether there is one, and the windows its compositor
// tells of where it tells of them.
#pragma once

namespace tarvex::platform::linux::wayland {

// Whether the desktop runs a Wayland session (WAYLAND_DISPLAY is set, or the login says so). Its
// apps may then show native Wayland windows, which the X server does not know of.
bool session();

}  // namespace tarvex::platform::linux::wayland
