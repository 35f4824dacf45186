// The app's one WebSocket connection to its server, and the check that a typed server answers.
// The task serves its three queues in every state: idle, connecting, waiting to retry and in a
// session. Asio, Beast and OpenSSL stay inside this folder. It uses the start's helpers and the
// core only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio.hpp"
#include "events.hpp"
#include "outbox.hpp"
#include "protocol.hpp"
#include "queue.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvex {

namespace netcommand {
struct Connect { friend bool operator==(const Connect&, const Connect&) = default; };
struct Disconnect { friend bool operator==(const Disconnect&, const Disconnect&) = default; };
struct Send {
    ClientMessage message;
    friend bool operator==(const Send&, const Send&) = default;
};
struct Stream {
    bool on = false;
    friend bool operator==(const Stream&, const Stream&) = default;
};
struct Address {
    std::string address;
    friend bool operator==(const Address&, const Address&) = default;
};
struct Quit { friend bool operator==(const Quit&, const Quit&) = default; };
}  // namespace netcommand

struct NetCommand {
    using Connect = netcommand::Connect;
    using Disconnect = netcommand::Disconnect;
    using Send = netcommand::Send;
    using Stream = netcommand::Stream;
    using Address = netcommand::Address;
    using Quit = netcommand::Quit;

    std::variant<Connect, Disconnect, Send, Stream, Address, Quit> v;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T* get() const { return std::get_if<T>(&v); }

    friend bool operator==(const NetCommand&, const NetCommand&) = default;
};

namespace net {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The connection's limits. Tests shorten them; the app uses these.
struct Limits {
    milliseconds connect{15'000};     // one attempt: address, look-up, TCP, TLS, handshake
    milliseconds send{10'000};        // one message handed over and flushed
    milliseconds close{2'000};        // our close frame on its way out
    milliseconds close_answer{1'000};  // the server's close: our answer on its way and the socket gone
    milliseconds ping{20'000};        // between our pings
    milliseconds silence{60'000};     // a server quiet this long is given up at the next ping
    milliseconds first_pause{1'000};  // the back-off between attempts starts here,
    milliseconds last_pause{15'000};  // doubles after every pause and stops here
    milliseconds steady{30'000};      // a session this long sets the back-off back
    milliseconds check{10'000};       // the server check's connection
    std::size_t max_message = 16u << 20;  // larger messages from the server are skipped
    // A path that goes silent without a reset (a laptop changing networks, a NAT that forgot the
    // connection): what the server has not acknowledged this long ends the connection.
    milliseconds unacknowledged{20'000};
    // What the system may hold of what was written, as audio of both sources (Linux keeps as
    // much again for its bookkeeping): a frame counts as sent once the system took it, so the
    // rest waits in the outbox, where a drop keeps it for the next connection, and a silent path
    // stalls the sends soon.
    milliseconds send_buffer{1'000};

    // The send buffer in bytes: whole frames of every source.
    std::size_t send_buffer_bytes() const {
        return audio::sources * audio::frames_in(send_buffer) * audio::frame_bytes;
    }
};
static_assert(audio::frames_in(Limits{}.send_buffer) * audio::frame_length == Limits{}.send_buffer,
              "the send buffer holds whole frames");

// The session's ping tick, once it is due (`now` at or after `due`): a ping goes, and the next
// tick comes a whole period after this one (a late tick is not made up). A server silent for the
// limit since `last_seen` is given up instead, but only on a tick that comes on time, with
// nothing `unread`: a tick a second or more late finds a loop that was not running (a stopped
// process, a suspended machine, a send that held it up), and what the server said meanwhile
// gets its chance.
struct PingTick {
    enum Step { Ping, GiveUp } step;
    Clock::time_point next;
};
PingTick ping_tick(Clock::time_point now, Clock::time_point due, Clock::time_point last_seen, bool unread,
                   const Limits& limits);

// One item read from the socket.
struct Item {
    enum class Kind { Text, Binary, Ping, Pong, Close, Error, End };
    Kind kind = Kind::End;
    std::string text;                   // Text: the message; Close: the reason; Error: what broke
    std::optional<std::uint16_t> code;  // Close: the close code, none when the close had no frame
};

// Makes the TLS settings that every connection shares; the first call does it.
void install_tls();

// Checks that a server answers at the place's socket address, then posts Event::Found with the
// place or the sentence for the user. Runs on the runtime by itself; nobody waits for it.
void found(boost::asio::io_context& runtime, Place place, std::string shown, queue::Sender<Event> events,
           Limits limits = {});

}  // namespace net

// The connection task's state, built by the app and moved into the task.
struct Net {
    std::string address;  // the server's WebSocket address; empty without an account
    Outbox outbox;
    queue::Receiver<NetCommand> commands;
    queue::Receiver<std::vector<std::uint8_t>> audio;  // an empty frame ends a listening session
    queue::Receiver<ClientMessage> captures;           // a "ping" ends a listening session
    queue::Sender<Event> events;
    std::uint64_t told = 0;  // the dropped count last reported
    bool wanted = false;
    bool quit = false;
    net::Limits limits;

    // Starts the connection task on the runtime. It ends after Quit or when every command
    // sender is gone; `ended` is then called, after the Net is dropped.
    static void run(Net net, boost::asio::io_context& runtime, std::function<void()> ended = {});

    // One item of the socket; false when the session must end. Every item is a sign of life.
    bool received(net::Item item, net::Clock::time_point& last_seen);
    // What a text message read as: logged when unreadable, dropped for "pong", posted
    // otherwise. The session goes on.
    bool heard(Result<ServerMessage> message);
    // Reports the dropped frames: the first drop of the run, then every 100 more.
    void tell_drops();
};

}  // namespace tarvex
