/*
 * Reads each process's parent and executable name from /proc, and walks from given processes up
 * through their parents. read takes the parent from the stat file, and the name from the exe link,
 * else from cmdline, else from comm. The parsing functions take text, so they work apart from
 * /proc. with_ancestors fills one map and ends a walk at pid 1 or below, at a process already in
 * the map, at an unreadable one, or after max_depth steps.
 */
#include "linux/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "text.hpp"

namespace tarvex::platform::linux::proc {

namespace {

// Bounds the number of steps up one chain of parents.
constexpr int max_depth = 64;

// The start of a small file of /proc; its size is not known ahead.
std::optional<std::string> slurp(const std::string& path, std::size_t limit) {
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::array<char, 1024> buffer;
    // Reads 1024-byte chunks until end of file, an error, or at least limit bytes; the last chunk
    // can overshoot, and the resize below trims it.
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string exe_name(std::uint32_t pid) {
    std::array<char, 4096> buffer;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink neither ends the text with NUL nor reports that it cut a name short, so a result
    // that fills the buffer is treated like a failure: no name.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    return base_name(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::string base_name(std::string_view path) {
    constexpr std::string_view deleted = " (deleted)";
    // For example, "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", and then "foo".
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

std::string name_from_cmdline(std::string_view cmdline) {
    const auto end = cmdline.find('\0');
    std::string_view first = cmdline.substr(0, end);
    // A title set over the arguments leaves one argument and nothing but NULs after it; its
    // words are the old arguments, and later ones may hold paths of their own.
    const bool rewritten = end == std::string_view::npos ||
                           cmdline.find_first_not_of('\0', end) == std::string_view::npos;
    // For example, "chrome --type=renderer" followed only by NULs is cut to "chrome", while
    // "/usr/bin/python3\0/home/a b.py\0" keeps its whole first argument and gives "python3".
    if (rewritten) first = first.substr(0, first.find(' '));
    return base_name(first);
}

std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
    // "pid (name) state ppid …"
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Field 0 is the state and field 1 the parent; the spaces before each are skipped.
    for (int field = 0; field < 2; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        if (field == 1) {
            const auto ppid = text::parse_u64(rest.substr(0, end));
            // Text that is not a number, or is a number above 32 bits, gives no parent.
            if (!ppid || *ppid > UINT32_MAX) return std::nullopt;
            return static_cast<std::uint32_t>(*ppid);
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<Process> read(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = slurp(dir + "/stat", 4096);
    if (!stat) return std::nullopt;
    const auto parent = parent_from_stat(*stat);
    // A stat file whose parent cannot be parsed drops the whole process, as if it were gone.
    if (!parent) return std::nullopt;
    Process p{*parent, exe_name(pid)};
    if (p.name.empty()) {
        if (const auto cmdline = slurp(dir + "/cmdline", 4096)) p.name = name_from_cmdline(*cmdline);
    }
    if (p.name.empty()) {
        if (auto comm = slurp(dir + "/comm", 64)) {
            while (!comm->empty() && comm->back() == '\n') comm->pop_back();
            p.name = std::move(*comm);
        }
    }
    return p;
}

Processes with_ancestors(const std::vector<std::uint32_t>& pids) {
    Processes out;
    for (std::uint32_t pid : pids) {
        // Stopping at a pid already in the map means a shared ancestor is read only once, and each
        // later chain ends where it joins an earlier one.
        for (int depth = 0; depth < max_depth && pid > 1 && !out.contains(pid); ++depth) {
            auto p = read(pid);
            if (!p) break;
            const std::uint32_t parent = p->parent;
            out.emplace(pid, std::move(*p));
            pid = parent;
        }
    }
    return out;
}

}  // namespace tarvex::platform::linux::proc
