// The start: the command line, the log, the settings and their folders, the token store and the
// run's setup, with the helpers every layer shares (the log and the queues between threads).
// It uses only the core; every other layer may use it.
//
// This header: the steps of the start that come between the command line and the hand-over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "options.hpp"
#include "result.hpp"
#include "setup.hpp"

namespace tarvex::start {

inline constexpr std::string_view target = "tarvex_desktop";
inline constexpr std::string_view default_server = "wss://desktop.corvale.app";
inline constexpr std::string_view default_web = "https://app.corvale.app";
inline constexpr std::uint64_t log_limit = 5'000'000;

// What the process environment gives the start; kept apart so that tests can set it.
struct Environment {
    std::optional<std::string> log_filter;  // TARVEX_LOG
    std::optional<std::string> no_color;    // NO_COLOR
    std::optional<std::string> locale;      // LC_ALL, else LC_MESSAGES, else LANG
    std::string host_name;
    std::optional<std::string> term;        // TERM
    bool terminal = false;                  // standard output is a terminal

    static Environment of_process();
};

// Whether records on standard output carry colours: only on a terminal that shows them, so that
// a pipe or a file gets plain text, and never with a non-empty NO_COLOR.
bool colours(const Environment& env);

// Installs the logger: the filter, standard output or the log file in the data folder.
void set_up_logging(const Args& args, const std::optional<Paths>& paths, const Environment& env);

// Sends the records of the libraries built on GLib through the installed logger. Once per
// process, before they log.
void forward_library_logs();

// --listen as a call-app key or "system".
Result<std::string> check_listen(std::string_view value);

// The computer's name from its host name.
std::string device_name(std::string_view host_name);

// A headless run that comes to listen holds "listening.lock" in the data folder for its whole
// life, so that one computer never streams two meetings; an error names the run that holds
// it. Nothing is held by other runs, or without folders.
Result<std::optional<config::FileLock>> hold_listening(const Setup& setup);

// Steps from the checks of --listen and --for to the computer's name: the run's Setup. The
// settings are read from the settings folder, when there is one, once the checks have passed.
Result<Setup> make_setup(const Args& args, std::optional<Paths> paths, const Environment& env);

}  // namespace tarvex::start
