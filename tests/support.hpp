// Small things the app's tests share: private folders, files, and running the program.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log.hpp"

namespace tarvex::testing {

// A folder of its own for one test, removed at its end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline ino_t inode_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

struct Ran {
    int code = -1;  // the exit code, or -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

// A program's arguments and environment as execve takes them.
struct ExecArgs {
    ExecArgs(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Runs `program` with `args` and exactly the environment `env`, as user `uid` when given;
// collects what it writes and its exit code.
inline Ran run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, std::optional<uid_t> uid = std::nullopt) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    ExecArgs command(program, args, env);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(125);
        ::execve(program.c_str(), command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Ran ran;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buffer[65536];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
    return ran;
}

// Runs `program` as run_program does, but with standard output and error on a terminal of its
// own (a pseudo-terminal); what it wrote there is `out`, both streams together.
inline Ran run_in_terminal(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
        return {};
    ExecArgs command(program, args, env);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(name, O_RDWR);
        if (slave < 0) ::_exit(126);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::execve(program.c_str(), command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    Ran ran;
    char buffer[65536];
    // The terminal's reading end fails (EIO) once the last writer has closed it.
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            ran.out.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
    return ran;
}

// Starts `program` with `args` and exactly the environment `env`, its standard input and output
// on pipes (the ends kept here), its errors thrown away. -1 when it could not be started.
inline pid_t start_with_pipes(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int& in, int& out) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return -1;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return -1;
    }
    ExecArgs command(program, args, env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        // Ended with the test, also when the test ends without stopping it.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
        ::execve(program.c_str(), command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return pid;
}

// Reads from `fd` until the text holds `part` (at most 20 s); what was read.
inline std::string read_until(int fd, const std::string& part) {
    std::string said;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (said.find(part) == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

// Stops a program that start_with_pipes started, and waits for its end.
inline void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Every record of this process goes, at every level and without colours, to one file that the
// tests read: what a test logged is what was added to it while the test ran.
class Logged : public ::testing::Test {
protected:
    static const std::string& log_path() {
        static const std::string path = [] {
            std::string p = (std::filesystem::temp_directory_path() / ("tarvex-log-" + std::to_string(::getpid()))).string();
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
            ::unlink(p.c_str());  // read through the descriptor, gone with the process
            (void)log::install(*log::Filter::parse("trace"), fd, false);
            return "/proc/self/fd/" + std::to_string(fd);
        }();
        return path;
    }
    void SetUp() override { start_ = read_file(log_path()).size(); }
    std::string logged() const { return read_file(log_path()).substr(start_); }

private:
    std::size_t start_ = 0;
};

// A TCP socket listening on 127.0.0.1 at a port the system picks, or -1. `receive_buffer`, when
// above 0, is what the system may hold of what a connection sent and was not read yet (set
// before the listening, so that the connections it accepts have it).
inline int listen_on_loopback(int backlog, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port that a socket on 127.0.0.1 is bound to.
inline unsigned short port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A port on 127.0.0.1 where nothing listens, just given back: connections to it are refused.
inline unsigned short refused_port() {
    const int fd = listen_on_loopback(1);
    const unsigned short port = port_of(fd);
    ::close(fd);
    return port;
}

// The threads this process has now.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tarvex::testing
