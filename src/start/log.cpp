#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "text.hpp"

namespace tarvex::log {

namespace {

struct Sink {
    Filter filter;
    int fd;
    bool colours;
    std::uint64_t limit;
};

// Set once by `install` and never freed: threads may still log while the process ends.
std::atomic<const Sink*> installed{nullptr};
std::mutex install_lock;
std::mutex write_lock;
std::mutex watcher_lock;
Watcher watcher;
std::atomic<bool> watched{false};
// Set once a write to standard output failed (no reader any more, a full disk): nothing more is
// written there, and the run goes on without it.
std::atomic<bool> stdout_failed{false};

// Never destroyed, like the installed sink: a detached thread (a call listing stuck on a
// server) may still log while the process runs its exit handlers.
const Filter& default_filter() {
    static const Filter* const filter = new Filter(*Filter::parse("info"));
    return *filter;
}

int level_of(std::string_view name) {
    static constexpr std::string_view names[] = {"error", "warn", "info", "debug", "trace"};
    if (text::ascii_iequals(name, "off")) return -1;
    for (int i = 0; i < 5; ++i)
        if (text::ascii_iequals(name, names[i])) return i;
    return -2;
}

// A module path: words of letters, digits and "_" joined by "::" ("tarvex_desktop::net").
bool valid_target(std::string_view target) {
    for (;;) {
        const std::size_t sep = target.find("::");
        const std::string_view word = target.substr(0, sep);
        if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            }))
            return false;
        if (sep == std::string_view::npos) return true;
        target.remove_prefix(sep + 2);
    }
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "tarvex_desktop" covers "tarvex_desktop" and "tarvex_desktop::net", not "tarvex_desktop_core".
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    const std::string_view rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

std::int64_t now_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part =
            trim_blanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        Directive directive;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            directive.level = level_of(part);
        } else {
            const std::string_view target = trim_blanks(part.substr(0, eq));
            if (!valid_target(target)) return std::nullopt;
            directive.target = std::string(target);
            directive.level = level_of(trim_blanks(part.substr(eq + 1)));
        }
        if (directive.level == -2) return std::nullopt;
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == directive.target; });
        if (same != filter.directives_.end())
            same->level = directive.level;
        else
            filter.directives_.push_back(std::move(directive));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& d : directives_)
        if (covers(d.target, target)) return static_cast<int>(level) <= d.level;
    return false;
}

Result<void> install(Filter filter, int fd, bool colours, std::uint64_t limit) {
    std::lock_guard guard(install_lock);
    if (installed.load(std::memory_order_acquire) != nullptr) return Error("a logger is already in place");
    installed.store(new Sink{std::move(filter), fd, colours, limit}, std::memory_order_release);
    return {};
}

Result<void> append(int fd, std::string_view data, std::uint64_t limit) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return files::write_all(fd, data);
    if (limit > 0 && static_cast<std::uint64_t>(st.st_size) + data.size() > limit && ::ftruncate(fd, 0) != 0)
        return Error(files::describe(errno));
    // One write: a record lands whole, or (a full disk) the part that got in is taken out again,
    // so that the file never holds a cut record for the next one to run on from.
    ssize_t n = 0;
    do n = ::write(fd, data.data(), data.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return Error(files::describe(errno));
    if (static_cast<std::size_t>(n) == data.size()) return {};
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    // Only when nothing was added after it meanwhile (another process on the same file).
    if (end >= n && ::fstat(fd, &st) == 0 && st.st_size == end) (void)::ftruncate(fd, end - n);
    return Error(files::describe(ENOSPC));
}

void watch(Watcher w) {
    std::lock_guard guard(watcher_lock);
    watcher = std::move(w);
    watched = static_cast<bool>(watcher);
}

namespace {
bool filtered(Level level, std::string_view target) {
    const Sink* sink = installed.load(std::memory_order_acquire);
    if (sink == nullptr) return default_filter().enabled(level, target);
    return sink->fd >= 0 && sink->filter.enabled(level, target);
}
}  // namespace

bool enabled(Level level, std::string_view target) { return watched || filtered(level, target); }

namespace {
// Under write_lock. Once a write failed, standard output is left alone: its reader is gone or it
// cannot take more, and there is nowhere to say so.
void to_stdout(std::string_view data) {
    if (stdout_failed.load(std::memory_order_relaxed)) return;
    if (!files::write_all(STDOUT_FILENO, data)) stdout_failed.store(true, std::memory_order_relaxed);
}
}  // namespace

std::string format_record(Level level, std::string_view target, std::string_view message, std::int64_t unix_micros,
                          bool colours) {
    static constexpr std::string_view names[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    static constexpr std::string_view paints[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
    constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m";

    std::int64_t seconds = unix_micros / 1'000'000;
    std::int64_t micros = unix_micros % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        seconds -= 1;
    }
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                                         utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    const auto index = static_cast<std::size_t>(level);
    // Messages carry outside text (the server's, window titles, file names): written visibly,
    // it can neither drive the terminal nor start a record of its own.
    // Written visibly, a message only grows: what lies past the bound is never shown.
    std::string shown = text::visible(message.substr(0, largest_record));
    std::string record = colours ? fmt::format("{}{}{} {}{}{} {}{}:{} ", dim, time, reset, paints[index], names[index],
                                               reset, dim, target, reset)
                                 : fmt::format("{} {} {}: ", time, names[index], target);
    // A server's text can be megabytes long: one record may not take the log's whole bound.
    constexpr std::string_view cut = "\u2026";
    if (record.size() + shown.size() + 1 > largest_record) {
        std::size_t keep = largest_record - std::min(largest_record, record.size() + cut.size() + 1);
        while (keep > 0 && (static_cast<unsigned char>(shown[keep]) & 0xC0) == 0x80) --keep;
        shown.resize(keep);
        shown += cut;
    }
    record += shown;
    record += '\n';
    return record;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (watched) {
        std::lock_guard guard(watcher_lock);
        if (watcher) watcher(level, target, message);
        if (!filtered(level, target)) return;
    }
    const Sink* sink = installed.load(std::memory_order_acquire);
    const int fd = sink == nullptr ? STDERR_FILENO : sink->fd;
    if (fd < 0) return;
    const std::string record = format_record(level, target, message, now_micros(), sink != nullptr && sink->colours);
    std::lock_guard guard(write_lock);
    if (fd == STDOUT_FILENO) {
        to_stdout(record);
        return;
    }
    // A log that cannot be written is dropped: there is nowhere to say so.
    (void)append(fd, record, sink == nullptr ? 0 : sink->limit);
}

void print_line(std::string_view line) {
    std::string out = text::visible(line, "\t");
    out += '\n';
    std::lock_guard guard(write_lock);
    to_stdout(out);
}

}  // namespace tarvex::log
