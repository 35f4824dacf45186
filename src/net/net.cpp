// The connection's record and its task's start, the socket helpers shared by the task and the
// server check, and the server check.
#include "connection.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log.hpp"

namespace tarvex {

namespace asio = boost::asio;
using net::Clock;
using net::Item;

namespace net {

// Starts an attempt whose result goes to `result`, after which `waker` is woken.
std::shared_ptr<Opening> start_opening(asio::any_io_executor strand, std::string address, const Limits& limits,
                                       std::shared_ptr<OpenResult> result, queue::Waker& waker) {
    return open(std::move(strand), std::move(address), limits, [result = std::move(result), wake = waker.handle()](auto r) {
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
    socket.close([closing, wake = waker.handle()](error_code) {
        *closing = false;
        wake();
    });
    while (*closing && Clock::now() < deadline) co_await waker.wait(deadline);
}

// ---- the server check ----

namespace {

asio::awaitable<void> check(Place place, std::string shown, queue::Sender<Event> events, Limits limits) {
    install_tls();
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
        log::info(targets::net, "no Corvale at {}: {}", place.socket, (**result).error().text());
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

}  // namespace net

// ---- Net ----

void Net::run(Net net, asio::io_context& runtime, std::function<void()> ended) {
    auto strand = asio::make_strand(runtime);
    auto task = std::make_unique<net::Connection>(std::move(net), strand);
    asio::co_spawn(
        strand,
        [](std::unique_ptr<net::Connection> task) -> asio::awaitable<void> {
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
            log::info(targets::net, "the server closed the connection: {} {}", *item.code, item.text);
        else
            log::info(targets::net, "the server closed the connection");
        return false;
    case Item::Kind::Error:
        log::warn(targets::net, "the connection broke: {}", item.text);
        return false;
    case Item::Kind::End:
        return false;
    }
    return false;
}

bool Net::heard(Result<ServerMessage> message) {
    if (!message) {
        log::warn(targets::net, "a message from the server could not be read: {}", message.error().text());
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
    log::info(targets::net, "{} audio frame(s) dropped so far while they could not be sent", dropped);
    told = dropped;
}

void net::found(asio::io_context& runtime, Place place, std::string shown, queue::Sender<Event> events,
                Limits limits) {
    asio::co_spawn(asio::make_strand(runtime),
                   net::check(std::move(place), std::move(shown), std::move(events), limits), asio::detached);
}

}  // namespace tarvex
