// A helper program of the system tests (tests/helpers), run as a child: it answers "ready PID"
// (and maybe more numbers) on its standard output once it is up and ends when its standard
// input closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarvex::testing {

class HelperProcess {
public:
    // Starts the helper `name` with `args` and waits (at most 30 s) for its "ready" line;
    // ok() says whether it came.
    HelperProcess(const std::string& name, std::vector<std::string> args)
        : HelperProcess(by_path, std::filesystem::path(TARVEX_BINARY).parent_path() / name, std::move(args)) {}

    // The same for a program given by its path (a copy of a helper under another name).
    struct ByPath {};
    static constexpr ByPath by_path{};
    HelperProcess(ByPath, const std::filesystem::path& path, std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> all{path.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        if (spawned != 0) {
            pid_ = 0;
            close(out[0]);
            return;
        }
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buffer[128];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        line_ = line;
        std::istringstream words(line);
        std::string ready;
        words >> ready >> reported_ >> extra_;
        ok_ = ready == "ready";
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    ~HelperProcess() { end(); }

    bool ok() const { return ok_; }
    // The pid it reported, and the number after it (0 when none), with the whole line.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(reported_); }
    std::uint32_t extra() const { return static_cast<std::uint32_t>(extra_); }
    // The process this object started.
    pid_t started() const { return pid_; }
    const std::string& line() const { return line_; }

    void say(const std::string& line) const {
        if (in_ >= 0) (void)!write(in_, line.data(), line.size());
    }

    // Closes its input and waits for its end.
    void end() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    long reported_ = 0;
    long extra_ = 0;
    std::string line_;
    bool ok_ = false;
};

// The names of this process's threads now.
inline std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// How often this process's threads of that name went to sleep (their voluntary switches),
// summed: the wake-ups they asked for. A busy machine's preemptions (the others) are left out:
// they count the machine's load, not the thread's rhythm.
inline std::uint64_t wake_ups(std::string_view thread) {
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != thread) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

}  // namespace tarvex::testing
