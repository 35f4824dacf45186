#include "log.hpp"

#include <cstdio>
#include <mutex>

namespace tarvex::log {

namespace {
std::mutex lock;
}

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
    static constexpr std::string_view names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    const std::string line = fmt::format("{:>5} {}: {}\n", names[static_cast<int>(level)], target, message);
    std::lock_guard guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarvex::log
