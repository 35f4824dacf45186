// A session: one open socket, served until it ends, with the app's queues, the server's
// messages, the audio that waited, and the pings.
#include "connection.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "thread.hpp"

namespace tarvex::net {

namespace asio = boost::asio;

// The session's sources, in the order they are served: whenever several are ready, the first of
// them is served, and the next turn starts again from the top.
enum class SessionSource : std::uint8_t {
    // The server's close frame, read and being answered by the socket, which then lets the
    // connection go by itself: nothing else can go out, so the session is over.
    ServerClose,
    // Every command sender is gone: we close, and the task ends.
    CommandsGone,
    // The server's messages (and the answers to its pings) do not wait behind the backlog
    // below, so a link too slow to empty it still leaves the server answered.
    Read,
    ReadAside,
    // Frames kept while a send held the socket go before the commands and the audio queue: they
    // came before whatever waits in them. Before a command taken meanwhile, only those that
    // were kept when it came.
    Backlog,
    Command,
    Audio,
    Captures,
    // The ping's tick, with the silence rule (ping_tick).
    Ping,
    count  // not a source
};

namespace {

// How much of a message one read takes at most; the message limit is checked across reads.
constexpr std::size_t read_chunk = 64 * 1024;
// Text messages from this size on are read on a thread of their own: reading one at the limit
// takes a few hundred milliseconds (several times that under a sanitizer or on a busy machine),
// all of which the audio frames waiting on this strand would wait too, and overflow their queue.
constexpr std::size_t read_aside_from = 256 * 1024;
// A tick of the pings this late finds a loop that was not running.
constexpr auto stalled = std::chrono::seconds(1);
const ClientMessage ping{ClientMessage::Ping{}};

std::string_view bytes(const std::vector<std::uint8_t>& frame) {
    return {reinterpret_cast<const char*>(frame.data()), frame.size()};
}

Item server_close(const Socket& socket) { return Item{Item::Kind::Close, socket.close_reason(), socket.close_code()}; }

}  // namespace

PingTick ping_tick(Clock::time_point now, Clock::time_point due, Clock::time_point last_seen, bool unread,
                   const Limits& limits) {
    const bool late = now - due >= stalled;
    const bool give_up = now - last_seen >= limits.silence && !late && !unread;
    return {give_up ? PingTick::GiveUp : PingTick::Ping, now + limits.ping};
}

// ---- the session ----

asio::awaitable<void> Connection::session(std::shared_ptr<Socket> socket) {
    Session s;
    s.live = std::make_shared<Live>();
    auto& live = s.live;
    live->socket = std::move(socket);
    live->last_seen = Clock::now();
    s.next_ping = live->last_seen + net_.limits.ping;
    // Pings, pongs and the server's close frame come inside a read, on this strand.
    live->socket->on_control([this, raw = live.get(), wake = waker_.handle()](bool close) {
        if (close)
            wake();
        else
            (void)net_.received(Item{Item::Kind::Ping}, raw->last_seen);
    });
    start_read(live);

    for (;;) {
        Served served = Served::Nothing;
        for (std::uint8_t source = 0; source < std::uint8_t(SessionSource::count) && served == Served::Nothing; ++source)
            served = co_await serve(s, SessionSource(source));
        if (served == Served::End) break;
        if (served == Served::Nothing) co_await waker_.wait(s.next_ping);
    }

    // A command that waited behind frames when the session ended is carried out as one that
    // comes between connections.
    if (s.held) offline(std::move(s.held));

    // Whatever ended it, the socket goes; its operations finish before it is dropped. After the
    // server's close the answer gets a moment to go out, for a server that is slow to take it.
    if (live->socket->closed_by_server()) {
        (void)net_.received(server_close(*live->socket), live->last_seen);
        const auto until = Clock::now() + net_.limits.close_answer;
        while (live->reading && Clock::now() < until) co_await waker_.wait(until);
    }
    count_unacknowledged(*live);
    live->socket->abort();
    while (live->reading || live->writing || live->closing) co_await waker_.wait();
    live->socket->on_control(nullptr);
}

// One source of the session: serves it when it is ready.
asio::awaitable<Connection::Served> Connection::serve(Session& s, SessionSource source) {
    const auto& live = s.live;
    const auto going = [](bool on) { return on ? Served::One : Served::End; };
    switch (source) {
    case SessionSource::ServerClose:
        co_return live->socket->closed_by_server() ? Served::End : Served::Nothing;
    case SessionSource::CommandsGone:
        if (s.held || !net_.commands.done()) co_return Served::Nothing;
        net_.quit = true;
        co_await close(live);
        co_return Served::End;
    case SessionSource::Read: {
        if (!live->read_done) co_return Served::Nothing;
        const bool on = read_done(*live);
        if (on && !live->aside) start_read(live);
        co_return going(on);
    }
    case SessionSource::ReadAside: {
        if (!live->aside || !live->aside->done()) co_return Served::Nothing;
        const bool on = net_.heard(live->aside->take());
        live->aside.reset();
        if (on) start_read(live);
        co_return going(on);
    }
    case SessionSource::Backlog: {
        // The command is taken here, to know how many of the frames kept came before it.
        if (!s.held) {
            s.held = net_.commands.try_receive();
            s.ahead = s.held ? net_.outbox.backlog.size() : 0;
        }
        if (s.held && s.ahead == 0) co_return Served::Nothing;
        auto waited = net_.outbox.next();
        if (!waited) co_return Served::Nothing;
        if (s.held) --s.ahead;
        co_return going(co_await send_frame(live, std::move(*waited)));
    }
    case SessionSource::Command:
        if (!s.held) co_return Served::Nothing;
        co_return going(co_await command(live, *std::exchange(s.held, std::nullopt)));
    case SessionSource::Audio: {
        auto frame = net_.audio.try_receive();
        if (!frame) co_return Served::Nothing;
        if (audio_ended(*frame)) co_return Served::One;
        ++taken_;
        if (auto now = net_.outbox.audio(std::move(*frame))) {
            if (!co_await send_frame(live, std::move(*now))) co_return Served::End;
        }
        net_.tell_drops();
        co_return Served::One;
    }
    case SessionSource::Captures: {
        auto message = net_.captures.try_receive();
        if (!message) co_return Served::Nothing;
        if (net_.outbox.streaming && !message->is<ClientMessage::Ping>())
            co_return going(co_await send_json(live, *message));
        keep_capture(std::move(*message));
        co_return Served::One;
    }
    case SessionSource::Ping: {
        const auto now = Clock::now();
        if (now < s.next_ping) co_return Served::Nothing;
        const auto tick = ping_tick(now, s.next_ping, live->last_seen, live->socket->holds_unread(), net_.limits);
        s.next_ping = tick.next;
        if (tick.step == PingTick::GiveUp) {
            log::warn(targets::net, "the server has said nothing for a minute: connecting again");
            co_return Served::End;
        }
        co_return going(co_await send_json(live, ping));
    }
    case SessionSource::count:
        break;
    }
    co_return Served::Nothing;
}

// An audio frame sent now. When the send gives the connection up, the frame goes back to the
// outbox unless it was written whole.
asio::awaitable<bool> Connection::send_frame(const std::shared_ptr<Live>& live, std::vector<std::uint8_t> frame) {
    const auto since = ends_;
    if (co_await send(live, false, bytes(frame))) co_return true;
    unwritten(*live, since, std::move(frame));
    co_return false;
}

// ---- sending and reading ----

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
        log::debug(targets::net, "sending {}", send->message.kind());
        co_return co_await send_json(live, send->message);
    }
    if (auto* stream = command.get<NetCommand::Stream>()) {
        auto items = net_.outbox.stream(stream->on);
        if (items.empty()) co_return true;
        log::debug(targets::net, "sending {} item(s) that waited", items.size());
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
        log::info(targets::net, "from now on, {}", address->address);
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
    live->socket->read(live->chunk, read_chunk, [live, wake = waker_.handle()](error_code ec) {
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
            log::warn(targets::net, "a message from the server could not be read: {}",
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
    live->socket->write(text, payload, [this, live, text, wake = waker_.handle()](error_code ec) {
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
            log::warn(targets::net, "nothing could be sent for {} s: connecting again", whole_seconds(net_.limits.send));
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
        log::warn(targets::net, "the connection broke while sending: {}", why.message());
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
        log::error(targets::net, "{} could not be written: {}", message.kind(), json.error().text());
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
    log::info(targets::net,
              "{} audio frame(s) written to the connection were not acknowledged by the server when it was given "
              "up: they count as dropped",
              lost);
    net_.outbox.dropped += lost;
    sent_ -= std::min(sent_, lost);
    net_.tell_drops();
}

// ---- reading a large message aside ----

bool Aside::done() {
    std::lock_guard guard(lock_);
    return result_.has_value();
}

Result<ServerMessage> Aside::take() {
    std::lock_guard guard(lock_);
    Result<ServerMessage> out = std::move(*result_);
    result_.reset();
    return out;
}

std::optional<std::string> Aside::start(const std::shared_ptr<Aside>& aside, const std::function<void()>& wake) {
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

}  // namespace tarvex::net
