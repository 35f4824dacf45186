// The connection as a server sees it on the wire: the upgrade request, the client's frames byte
// for byte, and the ends of a connection, from either side, over TCP and TLS.
#include "net.hpp"

#include <gtest/gtest.h>

#include "net_support.hpp"
#include "wire_server.hpp"

namespace tarvex::nettest {
namespace {

NetCommand send(ClientMessage m) { return NetCommand{NetCommand::Send{std::move(m)}}; }

// A capture whose JSON text is `size` bytes long.
ClientMessage capture_of(std::size_t size) {
    const auto bare = ClientMessage{ClientMessage::Capture{"image/jpeg", "", 1, 2}}.to_json()->size();
    return ClientMessage{ClientMessage::Capture{"image/jpeg", std::string(size - bare, 'A'), 1, 2}};
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const std::string meeting =
    R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"T","startedAt":5}})";

// An audio frame of the real size (one source's), numbered in its first samples.
std::vector<std::uint8_t> numbered(std::uint32_t n) {
    std::vector<std::uint8_t> frame(audio::frame_bytes, 0);
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return frame;
}
std::optional<std::uint32_t> number(const Frame& frame) {
    if (frame.opcode != opcode::binary || frame.payload.size() != audio::frame_bytes) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(frame.payload[1 + i]);
    return n;
}
// The numbers of the audio frames a link reads until nothing more comes within `quiet`.
std::vector<std::uint32_t> numbers(Link& link, std::chrono::milliseconds quiet, std::size_t at_most = SIZE_MAX) {
    std::vector<std::uint32_t> out;
    while (out.size() < at_most) {
        auto frame = link.frame(quiet);
        if (!frame) break;
        if (auto n = number(*frame)) out.push_back(*n);
    }
    return out;
}
bool consecutive(const std::vector<std::uint32_t>& ns) {
    for (std::size_t i = 1; i < ns.size(); ++i)
        if (ns[i] != ns[i - 1] + 1) return false;
    return true;
}

class NetWire : public TrustingTest {
protected:
    static std::unique_ptr<WireServer> server(bool tls, int receive_buffer = 0) {
        return std::make_unique<WireServer>(tls ? std::optional<Pem>(pki_->server({"localhost"})) : std::nullopt,
                                            receive_buffer);
    }
    static std::string address(const WireServer& s, bool tls) { return s.address(tls ? "localhost" : "127.0.0.1"); }
    // Has the task connect; the server accepts the upgrade.
    static std::unique_ptr<Link> connect(Harness& h, WireServer& s) {
        h.command(NetCommand{NetCommand::Connect{}});
        auto link = s.open();
        if (!link || !h.expect<Event::Connected>()) return nullptr;
        return link;
    }
    // Connects, and streams as after the server's "meeting".
    static std::unique_ptr<Link> streaming(Harness& h, WireServer& s) {
        auto link = connect(h, s);
        if (!link) return nullptr;
        link->send(opcode::text, meeting);
        if (!h.expect<Event::Server>()) return nullptr;
        h.command(NetCommand{NetCommand::Stream{true}});
        return link;
    }
    // A held send is given up after a second, and the next attempt comes soon after.
    static net::Limits holding() {
        net::Limits limits;
        limits.send = 1s;
        limits.first_pause = 100ms;
        return limits;
    }
};

TEST_F(NetWire, TheUpgradeRequestIsTheStandardOneWithNothingOfOurOwn) {
    WireServer server;
    Harness h(server.address("127.0.0.1", "/desktop?v=2"));
    h.command(NetCommand{NetCommand::Connect{}});
    auto link = server.accept();
    ASSERT_TRUE(link);
    auto request = link->request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->line, "GET /desktop?v=2 HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& [name, value] : request->fields) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                               "upgrade"}));
    EXPECT_EQ(request->fields["host"], fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(lower(request->fields["upgrade"]), "websocket");
    EXPECT_EQ(lower(request->fields["connection"]), "upgrade");
    EXPECT_EQ(request->fields["sec-websocket-version"], "13");
    const auto& key = request->fields["sec-websocket-key"];  // 16 random bytes in base64
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("==")) << key;
    link->upgrade(*request);
    EXPECT_TRUE(h.expect<Event::Connected>());
}

TEST_F(NetWire, EachMessageIsOneMaskedFrameWithTheExactBytes) {
    WireServer server;
    Harness h(server.address());
    auto link = connect(h, server);
    ASSERT_TRUE(link);

    struct Case {
        std::string what;
        ClientMessage message;
        std::string bytes;  // empty: the message's own JSON, whose size is `what`
    };
    const Case cases[] = {
        {"web_ticket", ClientMessage{ClientMessage::WebTicket{}}, R"({"t":"web_ticket"})"},
        // On each side of the frame header's 7-bit, 16-bit and 64-bit lengths.
        {"125", capture_of(125), ""},
        {"126", capture_of(126), ""},
        {"65535", capture_of(65535), ""},
        {"65536", capture_of(65536), ""},
        {"1048576", capture_of(1 << 20), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto expected = c.bytes.empty() ? *c.message.to_json() : c.bytes;
        if (c.bytes.empty()) {
            ASSERT_EQ(std::to_string(expected.size()), c.what);
        }
        h.command(send(c.message));
        auto frame = link->frame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->fin);
        EXPECT_TRUE(frame->masked);
        EXPECT_EQ(frame->opcode, opcode::text);
        EXPECT_EQ(frame->payload.size(), expected.size());
        EXPECT_TRUE(frame->payload == expected);
    }

    // An audio frame, once streaming, is one binary frame.
    link->send(opcode::text, meeting);
    ASSERT_TRUE(h.expect<Event::Server>());
    h.command(NetCommand{NetCommand::Stream{true}});
    ASSERT_TRUE(h.audio.send({0, 1, 2, 3, 0xff}));
    auto frame = link->frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin && frame->masked);
    EXPECT_EQ(frame->opcode, opcode::binary);
    EXPECT_EQ(frame->payload, std::string("\x00\x01\x02\x03\xff", 5));
}

TEST_F(NetWire, AServerPingIsAnswered) {
    WireServer server;
    Harness h(server.address());
    auto link = connect(h, server);
    ASSERT_TRUE(link);
    link->send(opcode::ping, "are you there");
    auto frame = link->frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin && frame->masked);
    EXPECT_EQ(frame->opcode, opcode::pong);
    EXPECT_EQ(frame->payload, "are you there");
    // The session goes on.
    h.command(send(ClientMessage{ClientMessage::MeetingEnd{}}));
    frame = link->frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, R"({"t":"meeting_end"})");
    EXPECT_EQ(h.events.size(), 0u);
}

TEST_F(NetWire, TheServersCloseEndsTheSessionAtOnce) {
    struct Case {
        bool tls;
        bool end_tcp;  // right after the close frame, without a TLS close_notify
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(fmt::format("tls {}, TCP ended {}", c.tls, c.end_tcp));
        auto s = server(c.tls);
        net::Limits limits;
        limits.first_pause = std::chrono::minutes(10);  // one session per case
        Harness h(address(*s, c.tls), limits);
        auto link = connect(h, *s);
        ASSERT_TRUE(link);

        const auto start = Clock::now();
        link->send_close(1000, "bye");
        if (c.end_tcp) link->end_tcp();
        ASSERT_TRUE(h.expect<Event::Disconnected>());
        // At once (our answer gets the close answer's 1 s at most), not at the next ping's 20 s.
        EXPECT_LT(Clock::now() - start, 5s);
        // The client answered with its own close, then let the connection go.
        auto answer = link->frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, opcode::close);
        EXPECT_TRUE(answer->masked);
        EXPECT_EQ(answer->payload, std::string("\x03\xe8", 2));
        EXPECT_TRUE(link->ended());
        EXPECT_EQ(h.logs.starting("the server closed the connection"),
                  (std::vector<std::string>{"the server closed the connection: 1000 bye"}));
        EXPECT_TRUE(h.logs.starting("the connection broke").empty());
        EXPECT_TRUE(h.logs.wait("trying again in 600 s"));
    }
}

TEST_F(NetWire, OurCloseDoesNotWaitForTheServer) {
    // These servers read nothing until the task has ended its session.
    struct Case {
        bool tls;
        NetCommand command;
    };
    const Case cases[] = {
        {false, NetCommand{NetCommand::Quit{}}},
        {true, NetCommand{NetCommand::Quit{}}},
        {false, NetCommand{NetCommand::Disconnect{}}},
        {false, NetCommand{NetCommand::Address{"ws://127.0.0.1:1/elsewhere"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("tls {}, command {}", c.tls, c.command.v.index()));
        auto s = server(c.tls);
        net::Limits limits;
        limits.first_pause = std::chrono::minutes(10);
        Harness h(address(*s, c.tls), limits);
        auto link = connect(h, *s);
        ASSERT_TRUE(link);

        const auto start = Clock::now();
        h.command(c.command);
        ASSERT_TRUE(h.expect<Event::Disconnected>());
        EXPECT_LT(Clock::now() - start, 1s);  // at once, not after the close limit's 2 s
        if (c.command.is<NetCommand::Quit>()) {
            EXPECT_TRUE(h.wait_ended());
        }

        auto close = link->frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, opcode::close);
        EXPECT_TRUE(close->masked);
        EXPECT_EQ(close->payload, "");
        EXPECT_TRUE(link->ended());
        EXPECT_TRUE(h.logs.starting("the server closed").empty());
    }
}

TEST_F(NetWire, TheServerCheckDoesNotWaitForTheServer) {
    WireServer s;
    auto [tx, rx] = queue::unbounded<Event>();
    asio::io_context runtime;
    const Place place{"acme", s.address(), "https://acme.test"};
    net::found(runtime, place, "acme.test", std::move(tx));
    std::thread worker([&] { runtime.run(); });
    auto link = s.open();
    ASSERT_TRUE(link);
    const auto start = Clock::now();
    auto e = rx.receive_for(patience);
    const auto took = Clock::now() - start;
    worker.join();
    ASSERT_TRUE(e && e->is<Event::Found>());
    EXPECT_EQ(e->get<Event::Found>()->result, (std::variant<Place, std::string>{place}));
    EXPECT_LT(took, 1s);  // at once, not after the close limit's 2 s
    auto close = link->frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, opcode::close);
    EXPECT_EQ(close->payload, "");
    EXPECT_TRUE(link->ended());
}

TEST_F(NetWire, AFailedAttemptLetsItsConnectionGoAtOnce) {
    struct Case {
        std::string what;
        bool tls;
        std::string answer;  // the server's answer to the upgrade request
        std::string error;   // in the WARN line
    };
    Pki stranger("Stranger CA");
    const Case cases[] = {
        {"moved", false, "HTTP/1.1 301 Moved Permanently\r\nLocation: ws://elsewhere.test/\r\nContent-Length: 0\r\n\r\n",
         "handshake was declined"},
        {"refused", false, "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", "handshake was declined"},
        {"untrusted", true, "", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = c.tls ? std::make_unique<WireServer>(stranger.server({"localhost"})) : std::make_unique<WireServer>();
        net::Limits limits;
        limits.first_pause = std::chrono::minutes(10);  // the connection must go long before this
        Harness h(address(*s, c.tls), limits);
        h.command(NetCommand{NetCommand::Connect{}});
        auto link = s->accept();
        ASSERT_TRUE(link);
        if (!c.tls) {
            ASSERT_TRUE(link->request());
            link->write(c.answer);
        }
        ASSERT_TRUE(h.logs.wait("trying again in 600 s"));
        const auto failure = h.logs.starting("cannot connect to ");
        ASSERT_EQ(failure.size(), 1u);
        EXPECT_NE(failure[0].find(c.error), std::string::npos) << failure[0];
        EXPECT_TRUE(link->ended(10s));
        EXPECT_EQ(h.unreachable_line(), failure[0]);
        EXPECT_FALSE(h.events.try_receive());
    }
}

// A close that comes while a send is held up (the server no longer reads) ends the session
// there and then, and the close is all the log says of it.
TEST_F(NetWire, TheServersCloseDuringAHeldSendEndsTheSessionAtOnce) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(fmt::format("tls {}", tls));
        auto s = server(tls, 4096);
        net::Limits limits;
        limits.first_pause = std::chrono::minutes(10);
        Harness h(address(*s, tls), limits);
        auto link = connect(h, *s);
        ASSERT_TRUE(link);
        // Far more than the buffers hold (the system's 64 KiB for the client, 4 KiB for the
        // server), and small enough to be made ready at once: a message of 64 MiB took seconds to
        // make under the sanitizers on a busy machine, before the send was even held.
        h.command(send(capture_of(4 << 20)));
        std::this_thread::sleep_for(300ms);  // the send is under way, and held

        const auto start = Clock::now();
        link->send_close(1000, "bye");
        ASSERT_TRUE(h.expect<Event::Disconnected>());
        // At once (the close answer's 1 s, as the held send keeps our answer back), not after
        // the send limit's 10 s.
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(h.logs.starting("the server closed the connection"),
                  (std::vector<std::string>{"the server closed the connection: 1000 bye"}));
        EXPECT_TRUE(h.logs.starting("nothing could be sent").empty());
        EXPECT_TRUE(h.logs.starting("the connection broke").empty());
    }
}

// A path that goes silent without a reset: the server here stops reading and never closes, so
// what is written piles up in the system's buffers as it would on such a path. Only a little
// counts as sent meanwhile; the frames that the system did not take wait in the outbox and go
// out after the reconnection, in order and none twice, as after a visible drop.
TEST_F(NetWire, ASilentPathLosesNoMoreThanAVisibleDrop) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(fmt::format("tls {}", tls));
        auto s = server(tls, 4096);  // what piles up is then the client's
        Harness h(address(*s, tls), holding());
        auto first = streaming(h, *s);
        ASSERT_TRUE(first);
        constexpr std::uint32_t read = 20;
        for (std::uint32_t n = 0; n < read; ++n) ASSERT_TRUE(h.audio.send(numbered(n)));
        const auto before = numbers(*first, 10s, read);
        ASSERT_EQ(before.size(), read);

        // The server reads no more. Frames come at about twice the pace of both sources until
        // the held send is given up.
        const auto stopped = Clock::now();
        std::uint32_t next = read;
        std::optional<Event> dropped;
        while (!dropped && Clock::now() - stopped < 20s) {
            ASSERT_TRUE(h.audio.send(numbered(next++)));
            std::this_thread::sleep_for(25ms);
            dropped = h.events.try_receive();
        }
        ASSERT_TRUE(dropped && dropped->is<Event::Disconnected>()) << "the held send was not given up";
        EXPECT_EQ(h.logs.starting("nothing could be sent for 1 s: connecting again").size(), 1u);
        const std::uint32_t last = next - 1;

        // What the system took reaches this server once the connection has gone (a silent path
        // would lose it): the frames written whole, a bounded few after the stop.
        auto taken = numbers(*first, 2s);
        taken.insert(taken.begin(), before.begin(), before.end());
        ASSERT_TRUE(consecutive(taken));
        // About twice the send buffer, and a little more: 4.8 s of one source's frames.
        EXPECT_LE(taken.size() - read, audio::frames_in(4800ms)) << "the system took too much";
        // Those the server's side had not acknowledged when the connection was given up count as
        // dropped: all that the system took after the stop but what the server's buffer held.
        const std::string unacknowledged =
            " audio frame(s) written to the connection were not acknowledged by the server when it was given up: "
            "they count as dropped";
        std::uint64_t lost = 0;
        for (const std::string& m : h.logs.messages())
            if (m.ends_with(unacknowledged)) lost += std::stoull(m);
        EXPECT_GE(lost, 1u);
        EXPECT_LE(lost, taken.size() - read);

        auto second = streaming(h, *s);
        ASSERT_TRUE(second);
        const auto after = numbers(*second, 2s);
        ASSERT_FALSE(after.empty());
        EXPECT_TRUE(consecutive(after));
        EXPECT_EQ(after.back(), last);
        // Every frame that the system did not take, but for the oldest that the outbox's bound
        // pushed out.
        EXPECT_EQ(after.size(), std::min<std::size_t>(Outbox::limit, last - taken.back()));
        EXPECT_GT(after.front(), taken.back());

        // The session's end: the app learns of every frame taken, and of those that reached the
        // server as far as the system could tell.
        ASSERT_TRUE(h.audio.send({}));
        auto delivered = h.expect<Event::Delivered>();
        ASSERT_TRUE(delivered);
        EXPECT_EQ(delivered->taken, last + 1);
        EXPECT_EQ(delivered->sent, taken.size() - lost + after.size());
    }
}

// The capture side's end marker comes while a frame's send is held: that frame, and what else
// was on its way, belong to a listening session that is over, and are not put back.
TEST_F(NetWire, WhatAnEndedListeningSessionWasSendingIsNotPutBack) {
    auto s = server(false, 4096);
    Harness h(address(*s, false), holding());
    auto first = streaming(h, *s);
    ASSERT_TRUE(first);
    // The server reads nothing: far more than the system takes, so that a send is held, then
    // the end.
    for (std::uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(h.audio.send(numbered(n)));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(h.audio.send({}));
    auto delivered = h.expect<Event::Delivered>();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->taken, 100u);
    EXPECT_LT(delivered->sent, 100u);
    ASSERT_TRUE(h.expect<Event::Disconnected>());
    EXPECT_EQ(h.logs.starting("nothing could be sent for 1 s: connecting again").size(), 1u);

    auto second = streaming(h, *s);
    ASSERT_TRUE(second);
    ASSERT_TRUE(h.audio.send(numbered(1000)));
    EXPECT_EQ(numbers(*second, 2s), (std::vector<std::uint32_t>{1000}));
}

// With the send limit out of the way, the system's own limit on what the server has not
// acknowledged ends the connection.
TEST_F(NetWire, WhatStaysUnacknowledgedEndsTheConnection) {
    WireServer s;
    net::Limits limits;
    limits.send = std::chrono::minutes(10);
    limits.unacknowledged = 1s;
    limits.first_pause = std::chrono::minutes(10);
    Harness h(s.address(), limits);
    auto link = connect(h, s);
    ASSERT_TRUE(link);
    const auto start = Clock::now();
    h.command(send(capture_of(64 << 20)));
    auto e = h.event(30s);
    ASSERT_TRUE(e && e->is<Event::Disconnected>());
    EXPECT_LT(Clock::now() - start, 20s);
    // Whichever of the read and the held write met the error first, the send tells it.
    EXPECT_EQ(h.logs.starting("the connection broke"),
              (std::vector<std::string>{"the connection broke while sending: Connection timed out"}));
}

}  // namespace
}  // namespace tarvex::nettest
