// A Wayland session of a test's own, in a runtime folder of its own, which the test may take away
// as a compositor that crashed: sway on its headless backend (with XWayland when asked), or KWin
// on its virtual one, on the session bus the test gives it.
// Sway refuses to run as root; as root (as in CI) it runs as nobody, whose socket root reaches.
// kwin_wayland is installed with a file capability that containers may refuse to grant; it
// runs from a copy without it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus.hpp"
#include "private_x.hpp"

namespace tarvex::testing {

class PrivateWayland {
public:
    enum class Kind { Sway, KWin };
    // `xwayland`: with XWayland, whose display x_display() names (sway). It runs as the test's
    // own user, not as sway's nobody: XWayland lets in clients of its own user alone.
    explicit PrivateWayland(bool xwayland = false) { why_not_ = start(xwayland); }
    // KWin, on the session bus at `bus_address`.
    PrivateWayland(Kind, const std::string& bus_address) { why_not_ = start_kwin(bus_address); }
    ~PrivateWayland() {
        kill();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    PrivateWayland(const PrivateWayland&) = delete;
    PrivateWayland& operator=(const PrivateWayland&) = delete;

    // Empty when it runs; else why it does not, for the test's skip.
    const std::string& why_not() const { return why_not_; }
    // The compositor's socket, as an absolute path (WAYLAND_DISPLAY takes one).
    const std::string& socket() const { return socket_; }
    // XWayland's ":N", when asked for and it came up.
    const std::string& x_display() const { return x_display_; }
    // Sway's IPC socket (SWAYSOCK).
    const std::string& sway_socket() const { return sway_socket_; }
    const std::string& runtime_dir() const { return dir_; }

    // Hung, as a compositor stuck on its graphics: its sockets stay open and nothing answers.
    void pause() const {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }

    // Gone at once, as when it crashes (XWayland goes with it).
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        // XWayland ends once its compositor is gone; it is not left behind if it does not.
        if (x_pid_ > 0) {
            for (int i = 0; i < 100 && ::waitpid(x_pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::kill(x_pid_, SIGKILL);
            ::waitpid(x_pid_, nullptr, 0);
            x_pid_ = 0;
        }
    }

private:
    static bool installed(const char* program) {
        for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
            if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
        return false;
    }

    static bool on_bus(const std::string& address, const char* name) {
        GDBusConnection* bus = connect_to_bus(address.c_str());
        if (!bus) return false;
        GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean has = FALSE;
        if (owned) {
            g_variant_get(owned, "(b)", &has);
            g_variant_unref(owned);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return has;
    }

    static bool answers(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    std::string start_kwin(const std::string& bus_address) {
        if (!installed("kwin_wayland"))
            return "kwin_wayland is not installed (KDE's packages are too heavy for every test run: "
                   "apt-get install kwin-wayland to run this test)";
        char temp[] = "/tmp/tarvex-kwin-XXXXXX";
        if (!::mkdtemp(temp)) return "no folder for the compositor";
        dir_ = temp;
        std::error_code copied;
        std::filesystem::copy_file("/usr/bin/kwin_wayland", dir_ + "/kwin_wayland", copied);
        if (copied) return "kwin_wayland cannot be copied: " + copied.message();
        std::vector<std::string> args{dir_ + "/kwin_wayland", "--virtual", "--socket", "wayland-tarvex", "--no-lockscreen",
                                      "--no-global-shortcuts", "--no-kactivities"};
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "PATH=/usr/bin:/bin",
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_address};
        if (const std::string why = spawn(args, env); !why.empty()) return why;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return "kwin_wayland ended at its start: " + tail(dir_ + "/log");
            }
            // Its socket takes connections before its globals are there; its name on the bus comes
            // once it is set up.
            if (answers(dir_ + "/wayland-tarvex") && on_bus(bus_address, "org.kde.KWin")) {
                socket_ = dir_ + "/wayland-tarvex";
                return "";
            }
        }
        kill();
        return "kwin_wayland did not come up within 30 s: " + tail(dir_ + "/log");
    }

    // Started with its output in the folder's "log"; empty, or why it could not be.
    std::string spawn(std::vector<std::string> args, std::vector<std::string> env) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir_ + "/log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string program = args[0][0] == '/' ? args[0] : "/usr/bin/" + args[0];
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return args[0] + " could not be started: " + std::strerror(spawned);
        pid_ = pid;
        return "";
    }

    // XWayland on the compositor, as its session would start it; it says its display on a pipe.
    std::string start_xwayland() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return "no pipe for XWayland";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        const std::string log = dir_ + "/xwayland.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{"Xwayland", "-displayfd", "3", "-noreset", "-nolisten", "tcp"};
        std::vector<std::string> env{"WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + dir_, "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&x_pid_, "/usr/bin/Xwayland", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            x_pid_ = 0;
            return std::string("Xwayland could not be started: ") + std::strerror(spawned);
        }
        x_display_ = told_display(ready[0]);
        if (x_display_.empty()) return "XWayland did not come up within 20 s: " + tail(log);
        return "";
    }

    std::string start(bool xwayland) {
        if (!installed("sway")) return "sway is not installed (scripts/deps test installs it)";
        if (xwayland && !installed("Xwayland")) return "Xwayland is not installed (scripts/deps test installs it)";
        const bool root = ::geteuid() == 0;
        if (root && !installed("setpriv")) return "sway will not run as root, and setpriv is missing to run it as nobody";
        char temp[] = "/tmp/tarvex-wayland-XXXXXX";
        if (!::mkdtemp(temp)) return "no folder for the compositor";
        dir_ = temp;
        {
            std::ofstream config(dir_ + "/config");
            config << "xwayland disable\n";
        }
        ::chmod((dir_ + "/config").c_str(), 0644);
        if (root && ::chown(dir_.c_str(), 65534, 65534) != 0) return "the compositor's folder cannot be given to nobody";

        std::vector<std::string> args;
        if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const char* a : {"sway", "-c"}) args.emplace_back(a);
        args.push_back(dir_ + "/config");
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "PATH=/usr/bin:/bin",
                                     "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
        if (const std::string why = spawn(args, env); !why.empty()) return why;
        const std::string log = dir_ + "/log";

        // Up within 20 s: its socket answers (and XWayland's display is told, when asked).
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return "sway ended at its start: " + tail(log);
            }
            if (socket_.empty() || sway_socket_.empty()) {
                for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
                    const std::string name = entry.path().filename().string();
                    if (name.starts_with("wayland-") && !name.ends_with(".lock") && answers(entry.path().string()))
                        socket_ = entry.path().string();
                    if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) sway_socket_ = entry.path().string();
                }
            }
            if (!socket_.empty() && !sway_socket_.empty()) return xwayland ? start_xwayland() : "";
        }
        kill();
        return "sway did not come up within 20 s: " + tail(log);
    }

    static std::string tail(const std::string& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        if (text.size() > 2000) text = "…" + text.substr(text.size() - 2000);
        return text;
    }

    std::string why_not_;
    std::string dir_;
    std::string socket_;
    std::string x_display_;
    std::string sway_socket_;
    pid_t pid_ = 0;
    pid_t x_pid_ = 0;
};

}  // namespace tarvex::testing
