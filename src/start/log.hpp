// The app's logger: records with a level and a target (a module path such as
// "tarvex_desktop::net"). The core never logs; it returns Log actions instead.
//
// Until `install` runs, records at INFO and above go to standard error, so that a test or a
// helper that never installs the logger still shows what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_targets.hpp"
#include "result.hpp"

namespace tarvex::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Which records pass: comma-separated directives, each a level ("off", "error", "warn", "info",
// "debug", "trace") or "target=level". A target covers itself and every module path below it
// ("tarvex_desktop" covers "tarvex_desktop::net", not "tarvex_desktop_core"); the longest
// matching target decides, a bare level counts for every target, and a target that nothing
// matches logs nothing.
class Filter {
public:
    // Nothing when the text is not a valid filter.
    static std::optional<Filter> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // -1: off, else a Level
    };
    std::vector<Directive> directives_;  // longest target first
};

// Sets the filter and where records go: `fd` (standard output or the log file; -1 for nowhere),
// with terminal colours or not. A log file is kept to `limit` bytes by `append` (0: no limit).
// Only the first call takes effect: later ones fail, since another thread may already log
// through the first.
Result<void> install(Filter filter, int fd, bool colours, std::uint64_t limit = 0);

// Adds `data` at the end of the file `fd`, opened for adding; when that would take the file
// past `limit` bytes (0: no limit), the file is emptied first, so that a long run cannot fill
// the disk. To a regular file `data` goes whole or not at all (a full disk leaves no part of
// it behind). The error is the system's.
Result<void> append(int fd, std::string_view data, std::uint64_t limit);

bool enabled(Level level, std::string_view target);
// One record: formatted and written in one write under one lock.
void write(Level level, std::string_view target, std::string_view message);

// A plain line for the user on standard output (headless runs), under the records' lock so
// that it never lands inside a record. `line` comes without its line feed; control characters
// in it other than tabs are written visibly, as in records. Once a write to standard output
// failed (its reader gone, a full disk), neither lines nor records are written there again.
void print_line(std::string_view line);

// The longest record, line feed included; a longer message is cut and ends with "…".
inline constexpr std::size_t largest_record = 64 * 1024;

// The record's text: "2026-03-01T09:05:07.123456Z  INFO target: message\n", with control
// characters in the message written visibly (as \u001b), at most `largest_record` bytes.
// `unix_micros` is the time in microseconds since the Unix epoch.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::int64_t unix_micros, bool colours);

// For tests: while a watcher is set, every record also goes to it, whatever the filter lets
// through; an empty function removes it.
using Watcher = std::function<void(Level level, std::string_view target, std::string_view message)>;
void watch(Watcher watcher);

template <typename... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tarvex::log
