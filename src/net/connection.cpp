// The connection task between sessions: connecting with a back-off, and serving the app's
// queues while no session runs.
#include "connection.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "log.hpp"

namespace tarvex::net {

namespace asio = boost::asio;

Connection::Connection(Net net, asio::any_io_executor strand)
    : net_(std::move(net)), strand_(strand), waker_(strand), random_(std::random_device{}()) {
    net_.commands.watch(waker_.handle());
    net_.audio.watch(waker_.handle());
    net_.captures.watch(waker_.handle());
}

Connection::~Connection() {
    net_.commands.watch({});
    net_.audio.watch({});
    net_.captures.watch({});
}

asio::awaitable<void> Connection::run() {
    install_tls();
    const auto& limits = net_.limits;
    pause_ = limits.first_pause;
    for (;;) {
        if (net_.quit) {
            log::info(targets::net, "the connection is closed");
            co_return;
        }
        if (!net_.wanted) {
            co_await wait(std::nullopt);
            continue;
        }

        log::info(targets::net, "connecting to {}", net_.address);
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
            log::warn(targets::net, "connecting to {} took too long", net_.address);
            (void)net_.events.send(Event{Event::Unreachable{net_.address, "it took too long"}});
            co_await pause();
            continue;
        case Opened::Failed:
            log::warn(targets::net, "cannot connect to {}: {}", net_.address, (**result).error().text());
            (void)net_.events.send(Event{Event::Unreachable{net_.address, (**result).error().text()}});
            co_await pause();
            continue;
        case Opened::Open:
            break;
        }

        auto socket = std::move(**result).value();
        result->reset();
        log::info(targets::net, "connected to {}", net_.address);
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
    log::info(targets::net, "trying again in {} s", whole_seconds(pause_));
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
                log::debug(targets::net, "offline: {} not sent (told again once connected)", c.message.kind());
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

// An end marker of the capture side: its listening session is over.
void Connection::session_ended() {
    net_.outbox.ended();
    ++ends_;
}

}  // namespace tarvex::net
