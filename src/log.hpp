// The app's logger: records with a level and a target (a module path such as
// "tarvex_desktop::net"). The core never logs; it returns Log actions instead.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvex::log {

enum class Level { Error, Warn, Info, Debug, Trace };

bool enabled(Level level, std::string_view target);
// One record: formatted and written in one write under one lock.
void write(Level level, std::string_view target, std::string_view message);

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

}  // namespace tarvex::log
