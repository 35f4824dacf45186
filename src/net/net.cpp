#include "net.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "socket.hpp"
#include "queue_asio.hpp"
#include "thread.hpp"

namespace tarvex {

namespace {

namespace asio = boost::asio;
using net::Clock;
using net::Item;
using net::Socket;

constexpr std::string_view target = "tarvex_desktop::net";
// How much of a message one read takes at most; the message limit is checked across reads.
constexpr std::size_t read_chunk = 64 * 1024;
// Text messages from this size on are read on a thread of their own: reading one at the limit
// takes a few hundred milliseconds (several times that under a sanitizer or on a busy machine),
// all of which the audio frames waiting on this strand would wait too, and overflow their queue.
constexpr std::size_t read_aside_from = 256 * 1024;
const ClientMessage ping{ClientMessage::Ping{}};
// A tick of the pings this late finds a loop that was not running.
constexpr auto stalled = std::chrono::seconds(1);

long long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string_view bytes(const std::vector<std::uint8_t>& frame) {
    return {reinterpret_cast<const char*>(frame.data()), frame.size()};
}

Item server_close(const Socket& socket) {
    return Item{Item::Kind::Close, socket.close_reason(), socket.close_code()};
}

// Where an attempt to open a socket puts its result.
using OpenResult = std::optional<Result<std::shared_ptr<Socket>>>;

// Starts an attempt whose result goes to `result`, after which `waker` is woken.
std::shared_ptr<net::Opening> start_opening(asio::any_io_executor strand, std::string address,
                                            const net::Limits& limits, std::shared_ptr<OpenResult> result,
                                            queue::Waker& waker) {
    return net::open(std::move(strand), std::move(address), limits,
                     [result = std::move(result), wake = waker.handle()](auto r) {
                         *result = std::move(r);
                         wake();
                     });
}

// Our close message, waited for until it is on the wire, at most `limit`; `closing` stays true
// until the close completes, whenever that is. The answer is not waited for.
asio::awaitable<void> send_close(Socket& socket, std::shared_ptr<bool> closing, queue::Waker& waker,
                                 Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    *closing = true;
    socket.close([closing, wake = waker.handle()](net::error_code) {
        *closing = false;
        wake();
    });
    while (*closing && Clock::now() < deadline) co_await waker.wait(deadline);
}

// One large message being read aside; `wake` is called once its result is there.
class Aside {
public:
    explicit Aside(std::string text) : text_(std::move(text)) {}

    bool done() {
        std::lock_guard guard(lock_);
        return result_.has_value();
    }
    Result<ServerMessage> take() {
        std::lock_guard guard(lock_);
        Result<ServerMessage> out = std::move(*result_);
        result_.reset();
        return out;
    }

    // Nothing when no thread could be started: the text comes back, for the caller to read.
    static std::optional<std::string> start(const std::shared_ptr<Aside>& aside, const std::function<void()>& wake) {
        auto started = spawn_detached("tarvex-read", [aside, wake] {
            // Nothing may leave a thread of its own: memory running out fails the message.
            Result<ServerMessage> message = Error("there is not enough memory to read it");
            try {
                message = ServerMessage::deserialize(aside->text_);
            } catch (const std::bad_alloc&) {
            }
            std::string().swap(aside->text_);
            {
                std::lock_guard guard(aside->lock_);
                aside->result_.emplace(std::move(message));
            }
            wake();
        });
        if (!started) return std::move(aside->text_);
        return std::nullopt;
    }

private:
    std::string text_;  // the thread's alone once it started
    std::mutex lock_;
    std::optional<Result<ServerMessage>> result_;
};

// The connection task: owns the Net for the whole run. Everything here runs on one strand,
// one step at a time; the queues and the socket's completions wake it through `waker_`.
class Connection {
public:
    Connection(Net net, asio::any_io_executor strand)
        : net_(std::move(net)), strand_(strand), waker_(strand), random_(std::random_device{}()) {
        net_.commands.watch(waker_.handle());
        net_.audio.watch(waker_.handle());
        net_.captures.watch(waker_.handle());
    }
    ~Connection() {
        net_.commands.watch({});
        net_.audio.watch({});
        net_.captures.watch({});
    }

    asio::awaitable<void> run();

private:
    enum class Opened { Open, Failed, TooLong, Abandoned };
    // The socket's state during a session, shared with the completions of its operations.
    struct Live {
        std::shared_ptr<Socket> socket;
        Clock::time_point last_seen;
        bool reading = false, read_done = false;
        net::error_code read_error;
        std::string chunk, message;
        bool oversized = false;
        bool writing = false, write_done = false;
        net::error_code write_error;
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

    asio::awaitable<void> wait(std::optional<Clock::time_point> deadline);
    asio::awaitable<void> pause();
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
    void frame_written(Live& live);
    void count_unacknowledged(Live& live);

    asio::awaitable<void> session(std::shared_ptr<Socket> socket);
    asio::awaitable<bool> command(const std::shared_ptr<Live>& live, NetCommand command);
    bool read_done(Live& live);
    void start_read(const std::shared_ptr<Live>& live);
    asio::awaitable<bool> send(const std::shared_ptr<Live>& live, bool text, std::string_view payload);
    void unwritten(const Live& live, std::uint64_t since, std::vector<std::uint8_t> frame);
    void put_back(std::uint64_t since, std::vector<Outgoing> items);
    asio::awaitable<void> give_up(const std::shared_ptr<Live>& live);
    asio::awaitable<bool> send_json(const std::shared_ptr<Live>& live, const ClientMessage& message);
    asio::awaitable<void> close(const std::shared_ptr<Live>& live);

    int first_source() { return static_cast<int>(random_() % 4); }

    Net net_;
    asio::any_io_executor strand_;
    queue::Waker waker_;
    std::minstd_rand random_;
    Clock::duration pause_{};
    std::uint64_t ends_ = 0;  // the capture side's end markers so far
    // The audio frames of the listening session under way: taken from the queue, and written
    // whole to a connection that did not lose them.
    std::uint64_t taken_ = 0, sent_ = 0;
};

asio::awaitable<void> Connection::run() {
    net::install_tls();
    const auto& limits = net_.limits;
    pause_ = limits.first_pause;
    for (;;) {
        if (net_.quit) {
            log::info(target, "the connection is closed");
            co_return;
        }
        if (!net_.wanted) {
            co_await wait(std::nullopt);
            continue;
        }

        log::info(target, "connecting to {}", net_.address);
        const auto deadline = Clock::now() + limits.connect;
        auto result = std::make_shared<OpenResult>();
        auto opening = start_opening(strand_, net_.address, limits, result, waker_);
        // The attempt runs on its own; meanwhile every source is served, none first for long.
        Opened opened = Opened::Abandoned;
        const auto attempt_over = [&] {
            if (*result) {
                opened = (**result).ok() ? Opened::Open : Opened::Failed;
                return true;
            }
            if (Clock::now() >= deadline) {
                opened = Opened::TooLong;
                return true;
            }
            return false;
        };
        const auto abandoned = [&](bool) { return !(net_.wanted && !net_.quit); };
        for (;;) {
            const Turn turn = serve_turn(attempt_over, abandoned);
            if (turn == Turn::Over) break;
            if (turn == Turn::Idle) co_await waker_.wait(deadline);
        }

        switch (opened) {
        case Opened::Abandoned:
            opening->abort();
            continue;
        case Opened::TooLong:
            opening->abort();
            log::warn(target, "connecting to {} took too long", net_.address);
            (void)net_.events.send(Event{Event::Unreachable{net_.address, "it took too long"}});
            co_await pause();
            continue;
        case Opened::Failed:
            log::warn(target, "cannot connect to {}: {}", net_.address, (**result).error().text());
            (void)net_.events.send(Event{Event::Unreachable{net_.address, (**result).error().text()}});
            co_await pause();
            continue;
        case Opened::Open:
            break;
        }

        auto socket = std::move(**result).value();
        result->reset();
        log::info(target, "connected to {}", net_.address);
        const auto since = Clock::now();
        net_.outbox.streaming = false;
        net_.outbox.ready = false;
        (void)net_.events.send(Event{Event::Connected{}});
        co_await session(std::move(socket));
        net_.outbox.streaming = false;
        net_.outbox.ready = false;
        (void)net_.events.send(Event{Event::Disconnected{}});
        if (Clock::now() - since >= limits.steady) pause_ = limits.first_pause;
        if (net_.wanted && !net_.quit) co_await pause();
    }
}

asio::awaitable<void> Connection::pause() {
    log::info(target, "trying again in {} s", whole_seconds(pause_));
    co_await wait(Clock::now() + pause_);
    pause_ = std::min<Clock::duration>(pause_ * 2, net_.limits.last_pause);
}

// Without a deadline: until a connection is wanted or the task must end. With one: until
// then, a Connect, a Disconnect or the end.
asio::awaitable<void> Connection::wait(std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (net_.quit) co_return;
        if (!deadline && net_.wanted) co_return;
        const Turn turn = serve_turn([&] { return deadline && Clock::now() >= *deadline; },
                                     [&](bool was_connect) { return deadline && (was_connect || !net_.wanted); });
        if (turn == Turn::Over) co_return;
        if (turn == Turn::Idle) co_await waker_.wait(deadline);
    }
}

// One item of a queue outside a session (1 commands, 2 audio, 3 captures); false when that
// queue had nothing.
bool Connection::serve_offline(int source, bool& was_command, bool& was_connect) {
    switch (source) {
    case 1:
        if (auto command = net_.commands.try_receive()) {
            was_command = true;
            was_connect = command->is<NetCommand::Connect>();
            offline(std::move(command));
            return true;
        }
        if (net_.commands.done()) {
            was_command = true;
            offline(std::nullopt);
            return true;
        }
        return false;
    case 2:
        if (auto frame = net_.audio.try_receive()) {
            keep_audio(std::move(*frame));
            return true;
        }
        return false;
    case 3:
        if (auto message = net_.captures.try_receive()) {
            keep_capture(std::move(*message));
            return true;
        }
        return false;
    }
    return false;
}

void Connection::offline(std::optional<NetCommand> command) {
    if (!command) {
        net_.quit = true;
        return;
    }
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, NetCommand::Connect>) {
                net_.wanted = true;
            } else if constexpr (std::is_same_v<C, NetCommand::Disconnect>) {
                net_.wanted = false;
            } else if constexpr (std::is_same_v<C, NetCommand::Send>) {
                log::debug(target, "offline: {} not sent (told again once connected)", c.message.kind());
            } else if constexpr (std::is_same_v<C, NetCommand::Stream>) {
                (void)net_.outbox.stream(c.on);
            } else if constexpr (std::is_same_v<C, NetCommand::Address>) {
                net_.address = std::move(c.address);
            } else {
                net_.quit = true;
            }
        },
        command->v);
}

// Outside a session, and in one while a send holds the socket.
void Connection::keep_audio(std::vector<std::uint8_t> frame) {
    if (audio_ended(frame)) return;
    ++taken_;
    net_.outbox.keep(std::move(frame));
    net_.tell_drops();
}

// Outside a session, and in one while the captures are not streamed.
void Connection::keep_capture(ClientMessage message) {
    if (message.is<ClientMessage::Ping>()) {
        session_ended();
        return;
    }
    net_.outbox.waiting = std::move(message);
}

// An empty frame is the capture side's end marker among the audio; true when `frame` was one.
// Every frame of its session came before it: the app learns how many reached the server.
bool Connection::audio_ended(const std::vector<std::uint8_t>& frame) {
    if (!frame.empty()) return false;
    (void)net_.events.send(Event{Event::Delivered{taken_, std::min(sent_, taken_)}});
    taken_ = sent_ = 0;
    session_ended();
    return true;
}

void Connection::frame_written(Live& live) {
    ++sent_;
    // What the system holds is bounded by the send buffer, which it doubles and may pass by a
    // little: eight times the frames asked for cover it.
    const std::size_t kept = 8 * audio::sources * audio::frames_in(net_.limits.send_buffer);
    const auto count = live.socket->tcp_count();
    if (!count) return;
    if (!live.frame_ends.empty() && live.frame_ends.size() >= kept) live.frame_ends.pop_front();
    live.frame_ends.push_back(count->acked + count->queued);
}

// A connection given up (a send that could not go on, a path gone silent, a reset, the server's
// close) takes along what the system still held of it: the frames written whose bytes the
// server's side had not acknowledged are not known to have arrived (on a path gone silent they
// did not), and count as dropped. After our own close nothing is counted: what went before it
// is on its way.
void Connection::count_unacknowledged(Live& live) {
    if (std::exchange(live.counted, true) || live.closed_by_us) return;
    const auto count = live.socket->tcp_count();
    if (!count) return;
    const auto lost = static_cast<std::uint64_t>(std::count_if(
        live.frame_ends.begin(), live.frame_ends.end(), [&](std::uint64_t end) { return end > count->acked; }));
    if (lost == 0) return;
    log::info(target,
              "{} audio frame(s) written to the connection were not acknowledged by the server when it was given "
              "up: they count as dropped",
              lost);
    net_.outbox.dropped += lost;
    sent_ -= std::min(sent_, lost);
    net_.tell_drops();
}

// An end marker of the capture side: its listening session is over.
void Connection::session_ended() {
    net_.outbox.ended();
    ++ends_;
}

// ---- the session ----

asio::awaitable<void> Connection::session(std::shared_ptr<Socket> socket) {
    const auto& limits = net_.limits;
    auto live = std::make_shared<Live>();
    live->socket = std::move(socket);
    live->last_seen = Clock::now();
    auto next_ping = live->last_seen + limits.ping;
    // Pings, pongs and the server's close frame come inside a read, on this strand.
    live->socket->on_control([this, raw = live.get(), wake = waker_.handle()](bool close) {
        if (close)
            wake();
        else
            (void)net_.received(Item{Item::Kind::Ping}, raw->last_seen);
    });
    start_read(live);
    // A command taken while frames waited for the socket, and how many of them go before it:
    // those came first, and on a link slower than the audio the waiting frames never run out.
    std::optional<NetCommand> held;
    std::size_t ahead = 0;

    // The sources in a fixed order: an earlier one is served first whenever several are ready.
    for (bool going = true; going;) {
        // The server's close frame, read and being answered by the socket, which then lets the
        // connection go by itself: nothing else can go out, so the session is over now.
        if (live->socket->closed_by_server()) break;
        if (!held && net_.commands.done()) {
            net_.quit = true;
            co_await close(live);
            break;
        }
        // The server's messages (and the answers to its pings) do not wait behind the backlog
        // below, so a link too slow to empty it still leaves the server answered.
        if (live->read_done) {
            going = read_done(*live);
            if (going && !live->aside) start_read(live);
            continue;
        }
        if (live->aside && live->aside->done()) {
            going = net_.heard(live->aside->take());
            live->aside.reset();
            if (going) start_read(live);
            continue;
        }
        if (!held) {
            held = net_.commands.try_receive();
            ahead = held ? net_.outbox.backlog.size() : 0;
        }
        // Frames taken while a send held the socket go before the commands and the audio queue:
        // they came before whatever waits in them.
        if (!held || ahead > 0) {
            if (auto waited = net_.outbox.next()) {
                if (held) --ahead;
                const auto since = ends_;
                if (!co_await send(live, false, bytes(*waited))) {
                    unwritten(*live, since, std::move(*waited));
                    break;
                }
                continue;
            }
        }
        if (held) {
            going = co_await command(live, *std::exchange(held, std::nullopt));
            continue;
        }
        if (auto frame = net_.audio.try_receive()) {
            if (audio_ended(*frame)) continue;
            ++taken_;
            if (auto now = net_.outbox.audio(std::move(*frame))) {
                const auto since = ends_;
                if (!co_await send(live, false, bytes(*now))) {
                    unwritten(*live, since, std::move(*now));
                    break;
                }
            }
            net_.tell_drops();
            continue;
        }
        if (auto message = net_.captures.try_receive()) {
            if (net_.outbox.streaming && !message->is<ClientMessage::Ping>())
                going = co_await send_json(live, *message);
            else
                keep_capture(std::move(*message));
            continue;
        }
        const auto now = Clock::now();
        if (now >= next_ping) {
            // A tick this late means the loop was not running: the process was stopped
            // (SIGSTOP, a suspended machine) or held up by a send.
            const bool late = now - next_ping >= stalled;
            // A late tick is not made up: the next one comes a whole period after it.
            next_ping = now + limits.ping;
            if (now - live->last_seen >= limits.silence) {
                // Whatever the server said while the loop was away waits in the socket, and the
                // server has had no ping for as long: both get their chance, and the server is
                // judged at the next tick.
                if (!late && !live->socket->holds_unread()) {
                    log::warn(target, "the server has said nothing for a minute: connecting again");
                    break;
                }
            }
            going = co_await send_json(live, ping);
            continue;
        }
        co_await waker_.wait(next_ping);
    }

    // A command that waited behind frames when the session ended is carried out as one that
    // comes between connections.
    if (held) offline(std::move(held));

    // Whatever ended it, the socket goes; its operations finish before it is dropped. After the
    // server's close the answer gets a moment to go out, for a server that is slow to take it.
    if (live->socket->closed_by_server()) {
        (void)net_.received(server_close(*live->socket), live->last_seen);
        const auto until = Clock::now() + limits.close_answer;
        while (live->reading && Clock::now() < until) co_await waker_.wait(until);
    }
    count_unacknowledged(*live);
    live->socket->abort();
    while (live->reading || live->writing || live->closing) co_await waker_.wait();
    live->socket->on_control(nullptr);
}

asio::awaitable<bool> Connection::command(const std::shared_ptr<Live>& live, NetCommand command) {
    if (command.is<NetCommand::Connect>()) {
        net_.wanted = true;
        co_return true;
    }
    if (command.is<NetCommand::Disconnect>()) {
        net_.wanted = false;
        co_await close(live);
        co_return false;
    }
    if (auto* send = command.get<NetCommand::Send>()) {
        log::debug(target, "sending {}", send->message.kind());
        co_return co_await send_json(live, send->message);
    }
    if (auto* stream = command.get<NetCommand::Stream>()) {
        auto items = net_.outbox.stream(stream->on);
        if (items.empty()) co_return true;
        log::debug(target, "sending {} item(s) that waited", items.size());
        const auto since = ends_;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The server's close came during the last send: it is being answered, and what is
            // left waits for the next connection rather than cutting that answer off.
            if (live->socket->closed_by_server()) {
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
                put_back(since, std::move(items));
                co_return false;
            }
            const auto& item = items[i];
            const bool sent = item.is<Outgoing::Audio>()
                                  ? co_await send(live, false, bytes(item.get<Outgoing::Audio>()->frame))
                                  : co_await send_json(live, item.get<Outgoing::Message>()->message);
            if (!sent) {
                const auto done = static_cast<std::ptrdiff_t>(i + (live->written() ? 1 : 0));
                items.erase(items.begin(), items.begin() + done);
                put_back(since, std::move(items));
                co_return false;
            }
        }
        co_return true;
    }
    if (auto* address = command.get<NetCommand::Address>()) {
        if (address->address == net_.address) co_return true;
        log::info(target, "from now on, {}", address->address);
        net_.address = std::move(address->address);
        co_await close(live);
        co_return false;
    }
    net_.quit = true;
    co_await close(live);
    co_return false;
}

void Connection::start_read(const std::shared_ptr<Live>& live) {
    live->reading = true;
    live->chunk.clear();
    live->socket->read(live->chunk, read_chunk, [live, wake = waker_.handle()](net::error_code ec) {
        live->reading = false;
        live->read_done = true;
        live->read_error = ec;
        wake();
    });
}

// A read has completed: a piece of a message, a whole one, or the end. False: the session ends.
bool Connection::read_done(Live& live) {
    live.read_done = false;
    if (live.read_error) {
        // After the server's close frame, what the end of the connection reports (a TLS end
        // without close_notify, a reset while answering) is part of that close, which the end
        // of the session tells.
        if (live.socket->closed_by_server()) return false;
        return net_.received(Item{Item::Kind::Error, live.read_error.message()}, live.last_seen);
    }
    // A message above the limit is read to its end and thrown away, piece by piece.
    if (!live.oversized && live.message.size() + live.chunk.size() > net_.limits.max_message) {
        live.oversized = true;
        std::string().swap(live.message);
    }
    if (!live.oversized) live.message += live.chunk;
    live.chunk.clear();
    if (!live.socket->message_done()) return true;

    const bool text = live.socket->got_text();
    if (live.oversized) {
        live.oversized = false;
        live.last_seen = Clock::now();
        if (text)
            log::warn(target, "a message from the server could not be read: {}",
                      fmt::format("it is larger than {} bytes", net_.limits.max_message));
        return true;
    }
    Item item{text ? Item::Kind::Text : Item::Kind::Binary, std::move(live.message)};
    live.message.clear();
    if (text && item.text.size() >= read_aside_from) {
        auto aside = std::make_shared<Aside>(std::move(item.text));
        auto back = Aside::start(aside, waker_.handle());
        if (!back) {
            live.last_seen = Clock::now();
            live.aside = std::move(aside);
            return true;
        }
        item.text = std::move(*back);
    }
    return net_.received(std::move(item), live.last_seen);
}

// One message handed over and flushed within the limit. False: the connection is given up.
// Meanwhile the audio that comes waits in the outbox rather than in its queue, which would fill
// and lose the newest frames, and the server's close ends the session at once: nothing sent
// behind it can arrive.
asio::awaitable<bool> Connection::send(const std::shared_ptr<Live>& live, bool text, std::string_view payload) {
    const auto deadline = Clock::now() + net_.limits.send;
    live->writing = true;
    live->write_done = false;
    live->socket->write(text, payload, [this, live, text, wake = waker_.handle()](net::error_code ec) {
        live->writing = false;
        live->write_done = true;
        live->write_error = ec;
        if (!ec && !text) frame_written(*live);
        wake();
    });
    while (!live->write_done) {
        if (live->socket->closed_by_server()) {
            co_await give_up(live);
            co_return live->written();
        }
        if (Clock::now() >= deadline) {
            log::warn(target, "nothing could be sent for {} s: connecting again", whole_seconds(net_.limits.send));
            co_await give_up(live);
            co_return false;
        }
        while (auto frame = net_.audio.try_receive()) keep_audio(std::move(*frame));
        co_await waker_.wait(deadline);
    }
    if (live->write_error) {
        // A send caught behind the server's close fails because of it; the close is told.
        if (live->socket->closed_by_server()) co_return false;
        // The write may have been cancelled by an error that the read met first.
        const auto why = live->socket->broke() ? live->socket->broke() : live->write_error;
        log::warn(target, "the connection broke while sending: {}", why.message());
        co_return false;
    }
    co_return true;
}

// A frame whose send gave the connection up goes back to the outbox, for the next connection,
// unless it was written whole all the same.
void Connection::unwritten(const Live& live, std::uint64_t since, std::vector<std::uint8_t> frame) {
    if (!live.written()) put_back(since, {Outgoing{Outgoing::Audio{std::move(frame)}}});
}

// Items that were taken for sending when the end markers had come `since` times: when one more
// came meanwhile, their listening session is over, and they go with what it kept.
void Connection::put_back(std::uint64_t since, std::vector<Outgoing> items) {
    if (ends_ != since) return;
    net_.outbox.unsent(std::move(items));
    net_.tell_drops();
}

// The write under way is dropped with the connection; its completion comes before the socket goes.
asio::awaitable<void> Connection::give_up(const std::shared_ptr<Live>& live) {
    count_unacknowledged(*live);
    live->socket->abort();
    while (live->writing) co_await waker_.wait();
}

// A message that cannot be written is dropped and the app is told, since what it stood for did
// not happen; the connection is not at fault.
asio::awaitable<bool> Connection::send_json(const std::shared_ptr<Live>& live, const ClientMessage& message) {
    auto json = message.to_json();
    if (!json) {
        log::error(target, "{} could not be written: {}", message.kind(), json.error().text());
        (void)net_.events.send(Event{Event::Unsent{std::string(message.kind()), json.error().text()}});
        co_return true;
    }
    co_return co_await send(live, true, *json);
}

// Our close message, waited for until it is on the wire, at most the close limit; the server's
// answer is not waited for, and whatever comes of the close is not looked at.
asio::awaitable<void> Connection::close(const std::shared_ptr<Live>& live) {
    // The flag shares the Live's life, so the completion keeps the socket too.
    co_await send_close(*live->socket, std::shared_ptr<bool>(live, &live->closing), waker_, net_.limits.close);
    live->closed_by_us = !live->closing && !live->socket->broke();
}

// ---- the server check ----

asio::awaitable<void> check(Place place, std::string shown, queue::Sender<Event> events, net::Limits limits) {
    net::install_tls();
    auto strand = co_await asio::this_coro::executor;
    queue::Waker waker(strand);
    auto result = std::make_shared<OpenResult>();
    auto opening = start_opening(strand, place.socket, limits, result, waker);
    const auto deadline = Clock::now() + limits.check;
    while (!*result && Clock::now() < deadline) co_await waker.wait(deadline);
    if (!*result) {
        opening->abort();
        (void)events.send(Event{Event::Found{
            fmt::format("{} took too long to answer. Check the name, or your connection, and try again.", shown)}});
        co_return;
    }
    if (!**result) {
        log::info(target, "no Corvale at {}: {}", place.socket, (**result).error().text());
        (void)events.send(
            Event{Event::Found{fmt::format("No Corvale answers at {}. Check its name, as in its address.", shown)}});
        co_return;
    }

    // It answered. Close at once, without waiting for the server's answer; a close that fails or
    // hangs changes nothing.
    auto socket = std::move(**result).value();
    result->reset();
    auto closing = std::make_shared<bool>();
    co_await send_close(*socket, closing, waker, limits.close);
    socket->abort();
    while (*closing) co_await waker.wait();
    (void)events.send(Event{Event::Found{std::move(place)}});
}

}  // namespace

// ---- Net ----

void Net::run(Net net, asio::io_context& runtime, std::function<void()> ended) {
    auto strand = asio::make_strand(runtime);
    auto task = std::make_unique<Connection>(std::move(net), strand);
    asio::co_spawn(
        strand,
        [](std::unique_ptr<Connection> task) -> asio::awaitable<void> {
            co_await task->run();
            task.reset();  // the Net and its queue ends go before anyone hears of the end
        }(std::move(task)),
        [ended = std::move(ended)](std::exception_ptr) {
            if (ended) ended();
        });
}

bool Net::received(net::Item item, net::Clock::time_point& last_seen) {
    switch (item.kind) {
    case Item::Kind::Text:
        last_seen = Clock::now();
        return heard(ServerMessage::deserialize(item.text));
    case Item::Kind::Binary:
    case Item::Kind::Ping:
    case Item::Kind::Pong:
        last_seen = Clock::now();
        return true;
    case Item::Kind::Close:
        if (item.code)
            log::info(target, "the server closed the connection: {} {}", *item.code, item.text);
        else
            log::info(target, "the server closed the connection");
        return false;
    case Item::Kind::Error:
        log::warn(target, "the connection broke: {}", item.text);
        return false;
    case Item::Kind::End:
        return false;
    }
    return false;
}

bool Net::heard(Result<ServerMessage> message) {
    if (!message) {
        log::warn(target, "a message from the server could not be read: {}", message.error().text());
        return true;
    }
    if (message->is<ServerMessage::Pong>()) return true;
    if (message->is<ServerMessage::Meeting>()) outbox.ready = true;
    (void)events.send(Event{Event::Server{std::move(*message)}});
    return true;
}

void Net::tell_drops() {
    const auto dropped = outbox.dropped;
    if (dropped == told) return;
    if (told != 0 && dropped - told < 100) return;  // dropped never falls below told
    log::info(target, "{} audio frame(s) dropped so far while they could not be sent", dropped);
    told = dropped;
}

void net::found(asio::io_context& runtime, Place place, std::string shown, queue::Sender<Event> events,
                Limits limits) {
    asio::co_spawn(asio::make_strand(runtime),
                   check(std::move(place), std::move(shown), std::move(events), limits), asio::detached);
}

}  // namespace tarvex
