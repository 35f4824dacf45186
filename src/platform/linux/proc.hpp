// Reading processes from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/detect.hpp"

namespace tarvex::platform::linux::proc {

// The base name of an executable's path; " (deleted)", which the kernel adds to the path of a
// replaced executable, is left out.
std::string base_name(std::string_view path);

// The executable's base name from the text of /proc/PID/cmdline: its first argument, or, when a
// program rewrote its title into that one argument with spaces, the first word of it.
std::string name_from_cmdline(std::string_view cmdline);

// The parent from the text of /proc/PID/stat (the name in it may hold spaces and parentheses).
std::optional<std::uint32_t> parent_from_stat(std::string_view stat);

// One process: its parent and its executable's name (from its exe link, else the first word of
// its command line, else its kernel name). Nothing when it is gone or unreadable.
std::optional<Process> read(std::uint32_t pid);

// The given processes and all their ancestors, as far as they can be read.
Processes with_ancestors(const std::vector<std::uint32_t>& pids);

}  // namespace tarvex::platform::linux::proc
