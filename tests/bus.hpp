// D-Bus for the tests: a bus of their own, and a connection of its own to a bus, as another
// program of the desktop (a panel, a notification service, a keyring) keeps one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gio/gio.h>

#include "support.hpp"

namespace tarvex::testing {

// A connection to the bus at `address` that nothing else in the process shares; null when
// there is none (and `error` says why, when given).
inline GDBusConnection* connect_to_bus(const char* address, GError** error = nullptr) {
    if (address == nullptr) return nullptr;
    return g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// A session bus of its own, so that tests side by side never meet on a well-known name, with no
// services to start: nobody answers for a name until a program there takes it (no password
// prompt of a keyring, no notification service of the desktop).
class PrivateBus {
public:
    PrivateBus() {
        const auto config = folder_ / "bus.conf";
        write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path=" +
                               (folder_ / "bus").string() +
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
    ~PrivateBus() {
        if (::getpid() == owner_) stop_child(pid_);  // never from a child that the test forked
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when it did not start.
    const std::string& address() const { return address_; }

private:
    TempDir folder_;
    pid_t owner_ = ::getpid();
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace tarvex::testing
