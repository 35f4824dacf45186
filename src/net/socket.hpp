// Inside the connection only: the WebSocket over TCP or TLS, and opening one. Included by
// this folder alone, so Asio and Beast go no further.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "net.hpp"
#include "result.hpp"
#include "tcp_count.hpp"

namespace tarvex::net {

using boost::system::error_code;

// What an address names: "ws://host:port/path?query" or "wss://…".
struct Target {
    bool tls = false;
    std::string host;       // without brackets for an IPv6 literal
    std::string port;       // 80 or 443 when the address has none
    std::string authority;  // the Host header: host, and the port when the address names one
    std::string path;       // "/" when the address has none; the query kept
};

Result<Target> parse_address(std::string_view address);

// TCP to the first of the addresses that answers, each tried in turn (a name often has one of
// each family). Every one but the last is given up after `each`: an address that swallows what
// is sent to it, as a broken IPv6 route does, would otherwise use up the whole attempt, and the
// next one would never be tried. Stops, with the last error, once `abandoned` holds. The
// addresses are taken by value, as the coroutine may outlive its caller's temporaries.
boost::asio::awaitable<error_code> connect_in_turn(boost::beast::tcp_stream& stream,
                                                   std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                                   std::chrono::milliseconds each, const bool& abandoned);

// The trusted roots built into the program, in PEM: Debian's Mozilla set at build time.
extern const char builtin_roots[];

// One open WebSocket. Every call runs on the executor the socket was made with, and every
// completion comes back there. Callers keep the socket alive until their operations completed.
class Socket {
public:
    virtual ~Socket() = default;

    // Reads at most `limit` bytes of the current message into `out`.
    virtual void read(std::string& out, std::size_t limit, std::function<void(error_code)> done) = 0;
    // True once the last read ended a message; then whether that message was text.
    virtual bool message_done() const = 0;
    virtual bool got_text() const = 0;
    // The close code and reason of the server's close; no code when its close had no frame.
    virtual std::optional<std::uint16_t> close_code() const = 0;
    virtual std::string close_reason() const = 0;
    // Called for every ping and pong of the protocol that the server sends (`close` false), and
    // for its close frame (`close` true), which the socket answers and follows by dropping the
    // connection on its own, without waiting for the server to end it.
    virtual void on_control(std::function<void(bool close)> seen) = 0;
    // True once the server's close frame was read: whatever the read reports after it (a TCP
    // end without TLS close_notify, a reset while answering), the server closed the connection.
    virtual bool closed_by_server() const = 0;
    // True while the system holds bytes of the server's that no read has taken yet.
    virtual bool holds_unread() const = 0;
    // What the system first reported of a connection that broke (a path that stopped
    // acknowledging: timed out), whichever operation met it; the WebSocket hands the others only
    // "cancelled". An end of the stream gives way to a later error. None while all is well.
    virtual error_code broke() const = 0;

    // What the system counts of the connection's bytes; none when it cannot tell. Still told
    // once the connection broke, until abort().
    virtual std::optional<TcpCount> tcp_count() = 0;

    // One whole message, text or binary; `payload` stays alive until `done`.
    virtual void write(bool text, std::string_view payload, std::function<void(error_code)> done) = 0;
    // Our close message, without a code; completes as soon as it is on the wire, or failed.
    // The caller then drops the connection: the server's answer is not waited for.
    virtual void close(std::function<void(error_code)> done) = 0;
    // Drops the connection at once: operations under way complete with an error.
    virtual void abort() = 0;
};

// One attempt to open a socket: the address read, the look-up, TCP, TLS and the handshake.
// abort() makes a running attempt end soon with an error; the result is then thrown away.
class Opening {
public:
    virtual ~Opening() = default;
    virtual void abort() = 0;
};

// Starts an attempt on `executor` (a strand); `done` gets the socket or the error's text. The
// TCP connection is set up by the limits' `unacknowledged` and `send_buffer`.
std::shared_ptr<Opening> open(boost::asio::any_io_executor executor, std::string address, const Limits& limits,
                              std::function<void(Result<std::shared_ptr<Socket>>)> done);

}  // namespace tarvex::net
