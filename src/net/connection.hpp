// The connection task's parts, shared by its sources in this folder: the task between sessions
// (connection.cpp), the session (session.cpp), and the socket helpers that the server check
// uses too (net.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net.hpp"
#include "queue_asio.hpp"
#include "socket.hpp"

namespace tarvex::net {

// The session's sources, named in session.cpp with the order they are served in.
enum class SessionSource : std::uint8_t;


inline long long whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Where an attempt to open a socket puts its result.
using OpenResult = std::optional<Result<std::shared_ptr<Socket>>>;

// Starts an attempt whose result goes to `result`, after which `waker` is woken.
std::shared_ptr<Opening> start_opening(boost::asio::any_io_executor strand, std::string address, const Limits& limits,
                                       std::shared_ptr<OpenResult> result, queue::Waker& waker);

// Our close message, waited for until it is on the wire, at most `limit`; `closing` stays true
// until the close completes, whenever that is. The answer is not waited for.
boost::asio::awaitable<void> send_close(Socket& socket, std::shared_ptr<bool> closing, queue::Waker& waker,
                                        Clock::duration limit);

// One large message being read aside; `wake` is called once its result is there.
class Aside {
public:
    explicit Aside(std::string text) : text_(std::move(text)) {}

    bool done();
    Result<ServerMessage> take();

    // Nothing when no thread could be started: the text comes back, for the caller to read.
    static std::optional<std::string> start(const std::shared_ptr<Aside>& aside, const std::function<void()>& wake);

private:
    std::string text_;  // the thread's alone once it started
    std::mutex lock_;
    std::optional<Result<ServerMessage>> result_;
};

// The connection task: owns the Net for the whole run. Everything here runs on one strand,
// one step at a time; the queues and the socket's completions wake it through `waker_`.
class Connection {
public:
    Connection(Net net, boost::asio::any_io_executor strand);
    ~Connection();

    boost::asio::awaitable<void> run();

private:
    enum class Opened { Open, Failed, TooLong, Abandoned };
    // The socket's state during a session, shared with the completions of its operations.
    struct Live {
        std::shared_ptr<Socket> socket;
        Clock::time_point last_seen;
        bool reading = false, read_done = false;
        error_code read_error;
        std::string chunk, message;
        bool oversized = false;
        bool writing = false, write_done = false;
        error_code write_error;
        // The last write went out whole, even when the send gave the connection up after it.
        bool written() const { return write_done && !write_error; }
        bool closing = false;
        // A message read aside. The socket is not read meanwhile, so what the server sends
        // next comes after it. The session does not wait for it to end: the thread keeps it.
        std::shared_ptr<Aside> aside;
        // Where each of the newest audio frames written ends in the bytes handed to the system,
        // oldest first: those beyond what the server's side acknowledged when the connection is
        // given up never arrived.
        std::deque<std::uint64_t> frame_ends;
        bool closed_by_us = false;  // our close frame went out
        bool counted = false;       // the frames lost with the connection were counted
    };
    // A session's own state beside the socket's.
    struct Session {
        std::shared_ptr<Live> live;
        Clock::time_point next_ping;
        // A command taken while frames waited for the socket, and how many of them go before
        // it: those came first, and on a link slower than the audio the waiting frames never
        // run out.
        std::optional<NetCommand> held;
        std::size_t ahead = 0;
    };
    // What serving one source of the session did: nothing was ready, one item was served, or
    // the session is over.
    enum class Served { Nothing, One, End };

    // ---- between sessions (connection.cpp) ----
    boost::asio::awaitable<void> wait(std::optional<Clock::time_point> deadline);
    boost::asio::awaitable<void> pause();
    void offline(std::optional<NetCommand> command);
    // One turn over the four sources outside a session, from a random one so that none is
    // first for long: source 0 is the caller's own, `over()` true when its wait is over; 1 to 3
    // are the queues, and after a command `command_ends(was_connect)` true ends the wait too.
    // Served: a queue's item was taken; Idle: nothing was ready.
    enum class Turn { Served, Idle, Over };
    template <typename Over, typename CommandEnds>
    Turn serve_turn(Over over, CommandEnds command_ends) {
        const int first = first_source();
        for (int i = 0; i < 4; ++i) {
            const int source = (first + i) % 4;
            if (source == 0) {
                if (over()) return Turn::Over;
                continue;
            }
            bool was_command = false, was_connect = false;
            const bool handled = serve_offline(source, was_command, was_connect);
            if (was_command && command_ends(was_connect)) return Turn::Over;
            if (handled) return Turn::Served;
        }
        return Turn::Idle;
    }
    bool serve_offline(int source, bool& was_command, bool& was_connect);
    void keep_audio(std::vector<std::uint8_t> frame);
    void keep_capture(ClientMessage message);
    bool audio_ended(const std::vector<std::uint8_t>& frame);
    void session_ended();
    int first_source() { return static_cast<int>(random_() % 4); }

    // ---- the session (session.cpp) ----
    boost::asio::awaitable<void> session(std::shared_ptr<Socket> socket);
    boost::asio::awaitable<Served> serve(Session& s, SessionSource source);
    boost::asio::awaitable<bool> command(const std::shared_ptr<Live>& live, NetCommand command);
    bool read_done(Live& live);
    void start_read(const std::shared_ptr<Live>& live);
    boost::asio::awaitable<bool> send(const std::shared_ptr<Live>& live, bool text, std::string_view payload);
    // An audio frame sent now; false when the session ends, the frame put back unless written.
    boost::asio::awaitable<bool> send_frame(const std::shared_ptr<Live>& live, std::vector<std::uint8_t> frame);
    void frame_written(Live& live);
    void count_unacknowledged(Live& live);
    void unwritten(const Live& live, std::uint64_t since, std::vector<std::uint8_t> frame);
    void put_back(std::uint64_t since, std::vector<Outgoing> items);
    boost::asio::awaitable<void> give_up(const std::shared_ptr<Live>& live);
    boost::asio::awaitable<bool> send_json(const std::shared_ptr<Live>& live, const ClientMessage& message);
    boost::asio::awaitable<void> close(const std::shared_ptr<Live>& live);

    Net net_;
    boost::asio::any_io_executor strand_;
    queue::Waker waker_;
    std::minstd_rand random_;
    Clock::duration pause_{};
    std::uint64_t ends_ = 0;  // the capture side's end markers so far
    // The audio frames of the listening session under way: taken from the queue, and written
    // whole to a connection that did not lose them.
    std::uint64_t taken_ = 0, sent_ = 0;
};

}  // namespace tarvex::net
