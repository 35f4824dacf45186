// The command line of tarvex-desktop: long options only, a value as the next argument or after
// "=", -h/--help, -V/--version, and at most one address (scheme:…) on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::start {

inline constexpr std::string_view command_name = "tarvex-desktop";
inline constexpr std::string_view version = "0.3.7";

struct Args {
    std::optional<std::string> server;
    std::optional<std::string> web;
    std::optional<std::string> app_url;
    bool background = false;
    bool headless = false;
    bool pair = false;
    std::optional<std::string> listen;
    std::optional<std::string> project;
    std::optional<std::string> lang;
    bool no_screen = false;
    std::optional<std::uint64_t> for_secs;
    bool list_calls = false;
    bool log = false;
    // An address given alone, as the desktop's launcher hands one over; it only asks for the window.
    std::optional<std::string> address;

    friend bool operator==(const Args&, const Args&) = default;
};

struct Parsed {
    enum class Kind { Run, Help, Version, Wrong };
    Kind kind = Kind::Run;
    Args args;         // Run
    std::string text;  // Help and Version: for standard output; Wrong: for standard error
};

// Reads the arguments after the command's name. `env` gives an environment variable's value,
// or none when it is unset or empty.
Parsed parse_args(const std::vector<std::string_view>& arguments,
                  const std::function<std::optional<std::string>(const char*)>& env);

std::string help_text();

}  // namespace tarvex::start
