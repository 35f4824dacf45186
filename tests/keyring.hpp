// A real Secret Service for tests: a gnome-keyring-daemon with a login keyring of its own, on the
// tests' session bus or on a private bus that starts nothing by itself (so that no password
// prompt can appear when the keyring is locked, and every write to it is refused).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support.hpp"

namespace tarvex::testing {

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
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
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

inline void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A session bus of its own, with no services to start: nobody answers for a name until a
// program there takes it.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        const auto config = folder / "bus.conf";
        write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path=" +
                               (folder / "bus").string() +
                               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n");
        int in = -1, out = -1;
        pid_ = start_with_pipes("/usr/bin/dbus-daemon",
                                {"--nofork", "--config-file=" + config.string(), "--print-address=1"},
                                {{"PATH", "/usr/bin:/bin"}}, in, out);
        if (pid_ < 0) return;
        ::close(in);
        const std::string said = read_until(out, "\n");
        ::close(out);
        if (said.find("unix:") != std::string::npos) address_ = said.substr(0, said.find('\n'));
    }
    ~PrivateBus() { stop_child(pid_); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when it did not start.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A gnome-keyring-daemon whose login keyring, kept in `home`, has the password "test" and is
// unlocked at each start.
class KeyringDaemon {
public:
    explicit KeyringDaemon(std::filesystem::path home, std::string bus = session_bus())
        : home_(std::move(home)), bus_(std::move(bus)) {
        start();
    }
    ~KeyringDaemon() {
        freeze(false);  // a stopped one would never take its end
        stop_child(pid_);
    }
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    bool started() const { return started_; }

    // Stops the daemon where it stands, or lets it go on: stopped, it takes every call and
    // answers none, as a keyring behind a prompt that nobody sees.
    void freeze(bool frozen) const {
        if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
    }

    // Locks the login keyring, as the desktop does after a while or at the screen lock.
    bool lock() {
        GDBusConnection* bus = connect();
        if (bus == nullptr) return false;
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/collection/login");
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      "org.freedesktop.Secret.Service", "Lock",
                                                      g_variant_new("(ao)", &paths), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      10000, nullptr, &error);
        const bool locked = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
        if (error != nullptr) g_error_free(error);
        g_object_unref(bus);
        return locked;
    }

    // Unlocks it with its password: the daemon is started again, as at a new login.
    bool unlock() {
        stop_child(pid_);
        start();
        return started_;
    }

    static std::string session_bus() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return bus != nullptr ? bus : "";
    }

private:
    void start() {
        started_ = false;
        if (bus_.empty()) return;
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        int in = -1, out = -1;
        pid_ = start_with_pipes("/usr/bin/gnome-keyring-daemon",
                                {"--foreground", "--unlock", "--replace", "--components=secrets"},
                                {{"HOME", home_.string()},
                                 {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                                 {"XDG_DATA_HOME", (home_ / "data").string()},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus_},
                                 {"PATH", "/usr/bin:/bin"}},
                                in, out);
        if (pid_ < 0) return;
        // The login keyring's password: the keyring is made, or opened, and unlocked with it.
        [[maybe_unused]] const ssize_t n = ::write(in, "test", 4);
        ::close(in);
        // It names its control folder once it is set up.
        const std::string said = read_until(out, "GNOME_KEYRING_CONTROL=");
        ::close(out);
        started_ = said.find("GNOME_KEYRING_CONTROL=") != std::string::npos && owns_the_name();
    }

    GDBusConnection* connect() const {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            bus_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error != nullptr) g_error_free(error);
        return bus;
    }

    // Waits until the Secret Service's name has this daemon as its owner (at most 20 s).
    bool owns_the_name() const {
        GDBusConnection* bus = connect();
        if (bus == nullptr) return false;
        bool owned = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (reply != nullptr) {
                guint32 owner = 0;
                g_variant_get(reply, "(u)", &owner);
                g_variant_unref(reply);
                owned = static_cast<pid_t>(owner) == pid_;
            }
            if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_object_unref(bus);
        return owned;
    }

    std::filesystem::path home_;
    std::string bus_;
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace tarvex::testing
