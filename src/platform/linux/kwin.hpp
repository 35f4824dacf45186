// The windows of KDE Plasma's compositor, through KWin's scripting interface on the session bus:
// a small script, loaded for one listing, reports each window's caption, process and class back
// to this process over the bus. The script runs on KWin 5.27 (workspace.clientList,
// the script's object at /<id>) and on Plasma 6 (workspace.windowList, /Scripting/Script<id>).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/detect.hpp"
#include "linux/wayland.hpp"
#include "result.hpp"

namespace tarvex::platform::linux::kwin {

// The script's text: it calls back `bus_name` at `path` with `token` and its report.
std::string script(std::string_view bus_name, std::string_view path, std::string_view token);

// The windows in a report (the script's JSON: caption, pid, resourceClass, minimized,
// width, height of each).
Result<std::vector<Window>> windows_of_report(std::string_view report, wayland::Cuts& cuts);

// One listing through KWin by the deadline; nothing when KWin is not on the session bus.
std::optional<Result<std::vector<Window>>> windows(std::chrono::steady_clock::time_point deadline, wayland::Cuts& cuts);

}  // namespace tarvex::platform::linux::kwin
