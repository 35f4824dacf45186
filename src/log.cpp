/*
 * Hands each record to the test watcher while one is set, then writes it to standard error if its
 * level is Info or more severe, one line under a lock.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tarvex::log {

namespace {
std::mutex lock;
std::mutex watcher_lock;
Watcher watcher;
std::atomic<bool> watched{false};

// The enum's order lets Error, Warn and Info through; the target is ignored.
bool filter(Level level, std::string_view) { return level <= Level::Info; }
}  // namespace

void watch(Watcher w) {
    std::lock_guard guard(watcher_lock);
    watcher = std::move(w);
    watched = static_cast<bool>(watcher);
}

bool enabled(Level level, std::string_view target) { return watched || filter(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
    if (watched) {
        std::lock_guard guard(watcher_lock);
        if (watcher) watcher(level, target, message);
    }
    if (!filter(level, target)) return;
    // Indexed by the level's enum value, Error at 0 to Trace at 4.
    static constexpr std::string_view names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    const std::string line = fmt::format("{:>5} {}: {}\n", names[static_cast<int>(level)], target, message);
    std::lock_guard guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarvex::log
