// Every target of the log, once: the module paths that the records carry and that TARVEX_LOG
// and --log name. The log calls and the guards of C callbacks use these constants, never a
// literal, so a record lands under the target its module is known by.
#pragma once

#include <string_view>

namespace tarvex::targets {

inline constexpr std::string_view start = "tarvex_desktop";             // the entry point and the start
inline constexpr std::string_view config = "tarvex_desktop::config";    // the settings and token files
inline constexpr std::string_view app = "tarvex_desktop::app";          // the app thread and its tasks
inline constexpr std::string_view net = "tarvex_desktop::net";          // the connection to the server
inline constexpr std::string_view capture = "tarvex_desktop::capture";  // the capture and screen threads
inline constexpr std::string_view mic = "tarvex_desktop::mic";          // the microphone

// The platform's Linux layer: its guard of C callbacks, and its parts.
inline constexpr std::string_view platform = "tarvex_desktop::platform::linux";
inline constexpr std::string_view detect = "tarvex_desktop::platform::linux::detect";
inline constexpr std::string_view pulse = "tarvex_desktop::platform::linux::pulse";
inline constexpr std::string_view x11 = "tarvex_desktop::platform::linux::x11";
inline constexpr std::string_view wayland = "tarvex_desktop::platform::linux::wayland";

// The interface: the event loop and the tray, the main window and its web views, notifications.
inline constexpr std::string_view tray = "tarvex_desktop::tray";
inline constexpr std::string_view window = "tarvex_desktop::window::imp";
inline constexpr std::string_view notify = "tarvex_desktop::notify";

}  // namespace tarvex::targets
