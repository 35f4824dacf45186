// The program itself, run as a child of a test with its output read as it comes.
#pragma once

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarvex::testing {

// The program, started with its output (standard output and error together) read as it comes.
class Child {
public:
    using Clock = std::chrono::steady_clock;

    // `own_stdout`: standard output goes to a pipe of its own, which close_stdout() ends as a
    // closed terminal or an ended `| head` does; the rest is read as ever.
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          bool own_stdout = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        int only[2] = {-1, -1};
        if (own_stdout && ::pipe2(only, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> argv{const_cast<char*>(TARVEX_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(own_stdout ? only[1] : out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::execve(TARVEX_BINARY, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        if (own_stdout) {
            ::close(only[1]);
            stdout_fd_ = only[0];
        }
    }
    ~Child() {
        if (pid_ > 0 && code_ == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
        close_stdout();
    }

    // With standard output apart: reads it until it holds `part`; false at its end or the limit.
    bool wait_for_stdout(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (stdout_.find(part) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{stdout_fd_, POLLIN, 0};
            if (stdout_fd_ < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            stdout_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Nobody reads standard output any more: the program's next write to it fails.
    void close_stdout() {
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
    const std::string& stdout_text() const { return stdout_; }

    // Reads until the output holds `part`; false at the end of the output or the time limit.
    bool wait_for(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (output_.find(part) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The exit code (128 + the signal for a death by signal), once all output is read; -1
    // when the program has not ended in time.
    int exit_code(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + limit;
        while (read_some(deadline)) {
        }
        if (!eof_) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }

    const std::string& output() const { return output_; }

private:
    bool read_some(Clock::time_point deadline) {
        if (eof_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool eof_ = false;
    int code_ = -2;
    std::string output_;
    int stdout_fd_ = -1;
    std::string stdout_;
};

}  // namespace tarvex::testing
