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

#include "bus.hpp"
#include "support.hpp"

namespace tarvex::testing {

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
        GDBusConnection* bus = connect_to_bus(bus_.c_str());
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

    // Waits until the Secret Service's name has this daemon as its owner (at most 20 s).
    bool owns_the_name() const {
        GDBusConnection* bus = connect_to_bus(bus_.c_str());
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
