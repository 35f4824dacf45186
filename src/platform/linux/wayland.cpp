#include "linux/wayland.hpp"

#include <cstdlib>
#include <string_view>

namespace tarvex::platform::linux::wayland {

bool session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::string_view(type) == "wayland");
}

}  // namespace tarvex::platform::linux::wayland
