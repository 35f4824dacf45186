// The start: the command line, the log, the settings and their folders, the token store and the
// run's setup, with the helpers every layer shares (the log and the queues between threads).
// It uses only the core; every other layer may use it.
//
// This header: the steps of the start that come between the command line and the hand-over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "options.hpp"
#include "result.hpp"
#include "setup.hpp"

namespace tarvex::start {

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

// Writes "tarvex-desktop: " and the line on standard error, its control characters written
// visibly; a failed write is dropped.
void say(std::string_view line);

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

// The lock that every run of this user holds while it listens, so that one computer never
// streams two meetings: "listening.lock" in this user's runtime folder, which can be made when
// the home cannot be written, and in the data folder. Each that can be made is taken, so that
// two runs meet wherever both can reach (the runtime folder may come into being while a run
// goes on).
struct ListeningLock {
    std::filesystem::path file;          // the first lock's file; with `busy`, the one held by another
    std::vector<config::FileLock> held;  // empty when busy
    bool busy = false;                   // another run holds it
};
// Takes it without waiting; an error when it can be made in neither folder.
Result<ListeningLock> take_listening_lock(const std::optional<Paths>& paths);
// What is said of a busy lock: the run that holds it, by the file.
std::string held_by_another(const ListeningLock& lock);
// A lock that cannot be made is a warning, under `target`: the run listens without it.
void listening_unlocked(std::string_view target, const Error& why);

// Whether the run comes to listen (headless with --listen or --for), and so holds the lock for its
// whole life; other runs take it while a session listens.
bool listens_for_run(const Setup& setup);

// The lock of a run that comes to listen, held from its start; an error names the run that
// holds it. A lock that cannot be made is a warning, and the run goes on without it.
Result<std::vector<config::FileLock>> hold_listening(const Setup& setup);

// Steps from the checks of --listen and --for to the computer's name: the run's Setup. The
// settings are read from the settings folder, when there is one, once the checks have passed.
Result<Setup> make_setup(const Args& args, std::optional<Paths> paths, const Environment& env);

}  // namespace tarvex::start
