/*
 * Drives the network task through its public pieces and checks what it logs and posts. The first
 * tests call Net::received, tell_drops, ping_tick and install_tls directly, with no socket. The
 * Harness tests then run the whole task against local WebSocket Server peers, steering it with
 * NetCommand values and the audio and capture queues and reading back the Event queue and log
 * lines. The TLS tests use certificates from a test PKI, and the NetFound tests run the server
 * check on an io_context of their own.
 */
#include "net.hpp"

#include <gtest/gtest.h>

#include "net_support.hpp"

namespace tarvex::nettest {
namespace {

// Four bytes: a zero, then the low three bytes of n, low byte first. For example, n = 300 (0x012C)
// gives {0, 44, 1, 0}, so each frame number up to 2^24 - 1 makes a distinct frame.
std::vector<std::uint8_t> frame(std::uint32_t n) {
    return {0, std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16)};
}
// The same bytes as a string, the form Message::data takes when the server reads a binary frame.
std::string frame_bytes(std::uint32_t n) {
    auto f = frame(n);
    return {f.begin(), f.end()};
}
// Only the width differs between captures, so the tests can tell which of several captures reached
// the server.
ClientMessage capture(std::uint32_t width) {
    return ClientMessage{ClientMessage::Capture{"image/jpeg", "QUJD", width, 2}};
}
NetCommand send(ClientMessage m) { return NetCommand{NetCommand::Send{std::move(m)}}; }

// A server meeting message. Receiving it makes the outbox ready, which lets Stream{true} release
// what waited.
const std::string meeting =
    R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Standup","startedAt":5}})";

// Reads until the next text message; binary frames on the way go to `binary`.
std::optional<std::string> next_text(Peer& peer, std::vector<std::string>* binary = nullptr) {
    // Returns nullopt only when peer.read returns nothing more, so a caller can tell an ended
    // connection from an empty text.
    while (auto m = peer.read()) {
        if (m->text) return m->data;
        if (binary) binary->push_back(m->data);
    }
    return std::nullopt;
}

// ---- without a socket ----

TEST(NetReceived, TextsBecomeEventsAndTheRestSignsOfLife) {
    // Each case starts from a last_seen an hour back, so any change to it shows that the item
    // counted as a sign of life.
    auto [tx, rx] = queue::unbounded<Event>();
    Net net{.events = tx};
    Logs logs;
    const auto before = net::Clock::now() - std::chrono::hours(1);

    struct Case {
        net::Item item;
        bool goes_on;
        bool posted;
        std::string log;  // the start of the one log line, or empty
    };
    // A trailing newline is accepted but a trailing 'z' makes the text unreadable. An unknown kind
    // is still posted, while pong is taken in without a post.
    const Case cases[] = {
        {{net::Item::Kind::Text, R"({"t":"error","message":"x"})"}, true, true, ""},
        {{net::Item::Kind::Text, "{\"t\":\"error\",\"message\":\"x\"}\n"}, true, true, ""},
        {{net::Item::Kind::Text, R"({"t":"someday","a":[1]})"}, true, true, ""},
        {{net::Item::Kind::Text, R"({"t":"pong"})"}, true, false, ""},
        {{net::Item::Kind::Text, R"({"t":"error","message":"x"}z)"}, true, false,
         "a message from the server could not be read: "},
        {{net::Item::Kind::Text, "not json"}, true, false, "a message from the server could not be read: "},
        {{net::Item::Kind::Binary, "\x01"}, true, false, ""},
        {{net::Item::Kind::Ping}, true, false, ""},
        {{net::Item::Kind::Pong}, true, false, ""},
        {{net::Item::Kind::Close, "bye", 4001}, false, false, "the server closed the connection: 4001 bye"},
        {{net::Item::Kind::Close}, false, false, "the server closed the connection"},
        {{net::Item::Kind::Error, "reset by peer"}, false, false, "the connection broke: reset by peer"},
        {{net::Item::Kind::End}, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.text);
        const auto logged = logs.messages().size();
        auto last_seen = before;
        EXPECT_EQ(net.received(c.item, last_seen), c.goes_on);
        // Every kind except Close, Error and End must move last_seen. Binary, Ping, Pong and even
        // an unreadable text count as the server speaking.
        const bool alive = c.item.kind != net::Item::Kind::Close && c.item.kind != net::Item::Kind::Error &&
                           c.item.kind != net::Item::Kind::End;
        EXPECT_EQ(last_seen != before, alive);
        EXPECT_EQ(rx.try_receive().has_value(), c.posted);
        const auto lines = logs.messages();
        if (c.log.empty()) {
            EXPECT_EQ(lines.size(), logged);
        } else {
            ASSERT_EQ(lines.size(), logged + 1);
            EXPECT_TRUE(lines.back().starts_with(c.log)) << lines.back();
            // A log ending in a space is only a prefix, because a reason follows it. Any other log
            // must match the whole line, as with the close code 4001 and its reason.
            if (c.log.back() != ' ') {
                EXPECT_EQ(lines.back(), c.log);
            }
        }
    }
    // None of the cases carries a meeting, so the outbox never became ready.
    EXPECT_FALSE(net.outbox.ready);
}

TEST(NetReceived, MeetingMakesTheOutboxReadyBeforeItIsPosted) {
    auto [tx, rx] = queue::unbounded<Event>();
    Net net{.events = tx};
    auto last_seen = net::Clock::now();
    rx.close();  // a closed event queue changes nothing here
    EXPECT_TRUE(net.received({net::Item::Kind::Text, meeting}, last_seen));
    // Readiness is set even though the post cannot reach the closed queue, so it does not hang on
    // the post getting through.
    EXPECT_TRUE(net.outbox.ready);
}

TEST(NetTellDrops, ReportsTheFirstDropThenEveryHundredMore) {
    Net net;
    Logs logs;
    std::vector<std::uint64_t> told;
    // The first limit frames fill the outbox and each frame after that pushes one out, so 300
    // frames past the limit make 300 drops.
    for (std::uint32_t n = 0; n < Outbox::limit + 300; ++n) {
        (void)net.outbox.audio(frame(n));
        net.tell_drops();
    }
    // Every log line in this test begins with the drop count, which stoull reads from the front of
    // the line.
    for (const auto& m : logs.starting("")) told.push_back(std::stoull(m));
    // Of 300 drops, the counts 1, 101 and 201 are reported. The next report would come at 301,
    // which is never reached.
    EXPECT_EQ(told, (std::vector<std::uint64_t>{1, 101, 201}));
    EXPECT_EQ(logs.messages().front(), "1 audio frame(s) dropped so far while they could not be sent");
    // told holds the last count reported, not the number of drops.
    EXPECT_EQ(net.told, 201u);
}

TEST(NetPingTick, GivesASilentServerUpOnlyWhenItCouldHaveSpoken) {
    net::Limits limits;
    limits.ping = 20s;
    limits.silence = 60s;
    // Due an hour past the clock's epoch, so now minus the largest quiet time (90 s) stays above
    // the epoch.
    const auto due = net::Clock::time_point{} + 1h;
    struct Case {
        const char* what;
        net::Clock::duration late;   // the tick's time after it was due
        net::Clock::duration quiet;  // since the server was last heard
        bool unread;
        net::PingTick::Step step;
    };
    // Giving up needs all three: the server quiet for at least the silence limit, the tick less
    // than a second late, and nothing left unread. A tick a full second late means the loop was
    // stopped, so the server had no chance to be heard.
    const Case cases[] = {
        {"a server heard lately", 0s, 5s, false, net::PingTick::Ping},
        {"silent just short of the limit", 0s, 59'999ms, false, net::PingTick::Ping},
        {"silent for the limit", 0s, 60s, false, net::PingTick::GiveUp},
        {"silent, the tick a little late", 999ms, 60s, false, net::PingTick::GiveUp},
        {"silent, the tick a second late: the loop was not running", 1s, 90s, false, net::PingTick::Ping},
        {"silent, with something not read yet", 0s, 60s, true, net::PingTick::Ping},
    };
    for (const auto& c : cases) {
        const auto now = due + c.late;
        const auto tick = net::ping_tick(now, due, now - c.quiet, c.unread, limits);
        EXPECT_EQ(tick.step, c.step) << c.what;
        // For example, a tick 999 ms late gets due + 20.999 s as its next time, not due + 20 s.
        EXPECT_EQ(tick.next, now + limits.ping) << c.what;  // a late tick is not made up
    }
}

TEST(NetTlsSetUp, HappensOnceForTheProcess) {
    Logs logs;
    net::install_tls();
    net::install_tls();
    // Other tests in the same process may have installed the provider first, so both calls may
    // log. The test only asks that every line be the already-installed note and that at least one
    // was written.
    EXPECT_EQ(logs.starting("a TLS provider was installed already").size(), logs.messages().size());
    EXPECT_GE(logs.messages().size(), 1u);
}

TEST(NetAddress, ReadsWebSocketAddresses) {
    // Through a connection attempt: a bad address fails at once, with its reason.
    struct Case {
        std::string address, error;
    };
    // 99999 is over the largest TCP port, 65535. \x7f (DEL) counts as a control character.
    const Case cases[] = {
        {"", "there is no address to connect to"},
        {"https://example.test/desktop", "https://example.test/desktop is not a WebSocket address (ws:// or wss://)"},
        {"ws://user@example.test/", "a WebSocket address cannot hold a user name"},
        {"ws://:80/", "the address names no host"},
        {"ws://example.test:99999/", "99999 is not a port"},
        // Written into the upgrade request as it is: a line end would add a header.
        {"ws://127.0.0.1/x\r\nX-Injected: 1", "the address holds a space or a control character"},
        {"ws://127.0.0.1/a b", "the address holds a space or a control character"},
        {"ws://127.0.0.1/\x7f", "the address holds a space or a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Harness h(c.address);
        h.command(NetCommand{NetCommand::Connect{}});
        // A bad address is refused when Connect reads it, so the log line appears without any
        // server.
        ASSERT_TRUE(h.logs.wait("cannot connect to "));
        EXPECT_EQ(h.logs.starting("cannot connect to ").front(), fmt::format("cannot connect to {}: {}", c.address, c.error));
    }
}

// ---- the task outside a session ----

TEST(NetTask, ConnectsOnlyWhenTold) {
    Server server([](Peer& peer, int) {
        while (auto m = peer.read()) peer.send_text(m->data);  // echoes
    });
    Harness h(server.address());
    // A send while idle is not held for later: it is logged and dropped, and no connection is
    // opened for it.
    h.command(send(ClientMessage{ClientMessage::WebTicket{}}));
    ASSERT_TRUE(h.logs.wait("offline: web_ticket not sent (told again once connected)"));
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(h.events.size(), 0u);

    h.command(NetCommand{NetCommand::Connect{}});
    // Connect alone makes the task open a connection, as server.accepted confirms.
    ASSERT_TRUE(h.expect<Event::Connected>());
    EXPECT_EQ(server.accepted(), 1);
    // The message dropped while offline never goes out: the first echo is the next one.
    h.command(send(ClientMessage{ClientMessage::MeetingEnd{}}));
    // The echo comes back as a server message of an unknown kind.
    auto e = h.expect<Event::Server>();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->message.is<ServerMessage::Unknown>());

    h.command(NetCommand{NetCommand::Quit{}});
    ASSERT_TRUE(h.expect<Event::Disconnected>());
    ASSERT_TRUE(h.wait_ended());
    EXPECT_EQ(h.logs.messages().back(), "the connection is closed");
    // The test connected once, so exactly one "connecting to" line must appear.
    EXPECT_EQ(h.logs.starting("connecting to "), (std::vector<std::string>{"connecting to " + server.address()}));
}

TEST(NetTask, BacksOffOneTwoFourEightFifteenFifteen) {
    // Connect cuts each pause short, so the defaults show without waiting them out.
    const auto address = fmt::format("ws://127.0.0.1:{}/desktop", refused_port());
    Harness h(address);
    h.command(NetCommand{NetCommand::Connect{}});
    // The nth pause is awaited before Connect cuts it short, so each of the six waits sees the
    // next pause in the schedule: doubling from 1 s and capped at 15 s.
    for (std::size_t n = 1; n <= 6; ++n) {
        ASSERT_TRUE(h.logs.wait("trying again in ", n));
        h.command(NetCommand{NetCommand::Connect{}});
    }
    EXPECT_EQ(h.logs.starting("trying again in "),
              (std::vector<std::string>{"trying again in 1 s", "trying again in 2 s", "trying again in 4 s",
                                        "trying again in 8 s", "trying again in 15 s", "trying again in 15 s"}));
    const auto failures = h.logs.starting("cannot connect to ");
    ASSERT_GE(failures.size(), 6u);
    EXPECT_TRUE(failures.front().starts_with("cannot connect to " + address + ": ")) << failures.front();

    // Disconnect ends a pause and leaves the task idle; Connect then tries at once.
    ASSERT_TRUE(h.logs.wait("connecting to ", 7));
    ASSERT_TRUE(h.logs.wait("trying again in ", 7));
    h.command(NetCommand{NetCommand::Disconnect{}});
    h.command(NetCommand{NetCommand::Address{"ws://127.0.0.1:1/elsewhere"}});
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.logs.wait("connecting to ws://127.0.0.1:1/elsewhere"));
    ASSERT_TRUE(h.logs.wait("trying again in ", 8));
    // The pause after the address change is still 15 s, so neither Disconnect nor Address put the
    // back-off back to 1 s.
    EXPECT_EQ(h.logs.starting("trying again in ").back(), "trying again in 15 s");

    h.command(NetCommand{NetCommand::Quit{}});
    ASSERT_TRUE(h.wait_ended());
    EXPECT_EQ(h.logs.messages().back(), "the connection is closed");
    // Each failed attempt tells the app where it could not go, and why.
    std::vector<Event::Unreachable> told;
    // Each failed attempt posts exactly one Unreachable, and nothing else is posted, since no
    // attempt ever connected.
    while (auto e = h.events.try_receive()) {
        ASSERT_TRUE(e->is<Event::Unreachable>()) << e->v.index();
        told.push_back(*e->get<Event::Unreachable>());
    }
    ASSERT_EQ(told.size(), h.logs.starting("cannot connect to ").size());
    EXPECT_EQ("cannot connect to " + told.front().address + ": " + told.front().why, failures.front());
    EXPECT_EQ(told.front().address, address);
    EXPECT_EQ(told.back().address, "ws://127.0.0.1:1/elsewhere");
}

TEST(NetTask, ASteadySessionSetsTheBackOffBack) {
    // Sessions: short, long enough, short. Pauses: 1 (the first), 1 (set back), 2 (doubled).
    Server server([](Peer& peer, int index) {
        // index counts the server's connections from 0, so only the second session outlives the
        // 800 ms steady limit.
        if (index == 1) std::this_thread::sleep_for(2s);  // the server's script, not a wait
        peer.close(1000, "");
    });
    net::Limits limits;
    limits.steady = 800ms;
    Harness h(server.address(), limits);
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.logs.wait("trying again in ", 3));
    EXPECT_EQ(h.logs.starting("trying again in "),
              (std::vector<std::string>{"trying again in 1 s", "trying again in 1 s", "trying again in 2 s"}));
    // Every one of the three sessions first posts Connected and then Disconnected.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.expect<Event::Connected>());
        ASSERT_TRUE(h.expect<Event::Disconnected>());
    }
    // The server closes with code 1000 and an empty reason, so the line ends in "1000 " with its
    // trailing space.
    EXPECT_EQ(h.logs.starting("the server closed the connection").front(), "the server closed the connection: 1000 ");
}

TEST(NetTask, QuitsWhileConnectingOrWhenTheCommandsAreGone) {
    // The handler does nothing, so accepted() rising shows that an attempt is under way without it
    // ever completing.
    Server silent([](Peer&, int) {}, std::nullopt, true);
    {
        Harness h(silent.address());
        h.command(NetCommand{NetCommand::Connect{}});
        ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
        h.command(NetCommand{NetCommand::Quit{}});
        ASSERT_TRUE(h.wait_ended());
        EXPECT_EQ(h.logs.messages().back(), "the connection is closed");
        // Quitting mid-attempt posts nothing: no Connected, and no Disconnected for a session that
        // never began.
        EXPECT_FALSE(h.events.try_receive());
    }
    {
        Harness h(silent.address());
        h.command(NetCommand{NetCommand::Connect{}});
        ASSERT_TRUE(eventually([&] { return silent.accepted() == 2; }));
        // Disconnect abandons the attempt: no event, and the task stays idle.
        h.command(NetCommand{NetCommand::Disconnect{}});
        // Dropping the command sender leaves the task no source of commands, and that alone ends
        // it.
        h.commands = {};
        ASSERT_TRUE(h.wait_ended());
        EXPECT_FALSE(h.events.try_receive());
        EXPECT_TRUE(h.logs.starting("trying again").empty());
    }
}

TEST(NetTask, AnAttemptThatHangsIsGivenUp) {
    Server silent([](Peer&, int) {}, std::nullopt, true);
    net::Limits limits;
    limits.connect = 300ms;
    Harness h(silent.address(), limits);
    h.command(NetCommand{NetCommand::Connect{}});
    // The 300 ms connect limit ends the attempt, and the usual first pause of 1 s follows.
    ASSERT_TRUE(h.logs.wait("trying again in 1 s"));
    EXPECT_EQ(h.logs.starting("connecting to " + silent.address() + " took too long").size(), 1u);
    // A timeout is logged as taking too long rather than as a failure to connect, yet the app
    // still hears of it as an Unreachable.
    EXPECT_TRUE(h.logs.starting("cannot connect").empty());
    auto told = h.expect<Event::Unreachable>();
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, (Event::Unreachable{silent.address(), "it took too long"}));
}

TEST(NetTask, KeepsAudioWhileOffline) {
    Harness h("ws://127.0.0.1:1/never");
    const auto limit = static_cast<std::uint32_t>(Outbox::limit);
    // limit + 1 frames against an outbox of limit: the oldest is pushed out, giving the first
    // drop.
    for (std::uint32_t n = 0; n <= limit; ++n) ASSERT_TRUE(h.audio.send(frame(n)));
    ASSERT_TRUE(h.logs.wait("1 audio frame(s) dropped so far while they could not be sent"));
    // Off while idle empties the outbox; on while idle changes nothing.
    h.command(NetCommand{NetCommand::Stream{true}});
    h.command(NetCommand{NetCommand::Stream{false}});
    // The commands queue being empty shows that both Stream commands were taken before any more
    // audio is sent.
    ASSERT_TRUE(eventually([&] { return h.commands.size() == 0; }));
    for (std::uint32_t n = 0; n < limit; ++n) ASSERT_TRUE(h.audio.send(frame(n)));
    ASSERT_TRUE(eventually([&] { return h.audio.size() == 0; }));
    // Had the outbox still been full, these limit frames would push out limit more, bringing the
    // drops to limit + 1. The check is that no line reports that total.
    EXPECT_EQ(h.logs.starting(std::to_string(limit + 1) + " audio").size(), 0u);  // nothing was left to push out
}

// ---- in a session ----

TEST(NetSession, SendsMessagesInOrderWithTheirExactBytes) {
    std::promise<std::vector<std::string>> got;
    Server server([&](Peer& peer, int) {
        std::vector<std::string> texts;
        // Stops after five texts or when the client goes away, so a short list shows up in the
        // comparison instead of hanging.
        while (texts.size() < 5)
            if (auto t = next_text(peer)) texts.push_back(*t); else break;
        got.set_value(texts);
        while (peer.read()) {}
    });
    Harness h(server.address());
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    h.command(send(ClientMessage{ClientMessage::Hello{"tok\"en", Device{"Mac \u00e9", "linux", "0.3.7"}}}));
    h.command(send(ClientMessage{ClientMessage::MeetingStart{"p7", "zoom", std::nullopt, "en"}}));
    h.command(send(ClientMessage{ClientMessage::MeetingStart{"p7", "zoom", "a\"b\\c\nd\x1f\x7f", std::nullopt}}));
    h.command(send(ClientMessage{ClientMessage::Capturing{true, false, true}}));
    h.command(send(ClientMessage{ClientMessage::MeetingEnd{}}));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    // Fields that are nullopt are left out: title in the first meeting_start, lang in the second.
    // Quote, backslash, newline and 0x1f are escaped, while 0x7f and the UTF-8 é go out as raw
    // bytes.
    EXPECT_EQ(future.get(),
              (std::vector<std::string>{
                  R"({"t":"hello","token":"tok\"en","device":{"name":"Mac é","os":"linux","version":"0.3.7"}})",
                  R"({"t":"meeting_start","projectId":"p7","app":"zoom","lang":"en"})",
                  "{\"t\":\"meeting_start\",\"projectId\":\"p7\",\"app\":\"zoom\",\"title\":\"a\\\"b\\\\c\\nd\\u001f\x7f\"}",
                  R"({"t":"capturing","mic":true,"system":false,"screen":true})",
                  R"({"t":"meeting_end"})",
              }));
    // One "sending" line per message, named by its kind.
    EXPECT_EQ(h.logs.starting("sending ").size(), 5u);
    EXPECT_EQ(h.logs.starting("sending ").front(), "sending hello");
}

// What the message stood for did not happen: the app must hear of it, and the connection is
// not at fault.
TEST(NetSession, AMessageThatCannotBeWrittenIsToldAndTheSessionGoesOn) {
    std::promise<std::string> got;
    Server server([&](Peer& peer, int) {
        if (auto t = next_text(peer)) got.set_value(*t);
        while (peer.read()) {}
    });
    Harness h(server.address());
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    // 0xff can never appear in UTF-8, so this message cannot be written out as JSON text.
    h.command(send(ClientMessage{ClientMessage::MeetingStart{"p7", "zoom", std::nullopt, "es-AR\xff"}}));
    h.command(send(ClientMessage{ClientMessage::MeetingEnd{}}));
    auto told = h.expect<Event::Unsent>();
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, (Event::Unsent{"meeting_start", "a text is not valid UTF-8"}));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    // The bad message never reached the server: the first text it reads is the meeting_end sent
    // after it.
    EXPECT_EQ(future.get(), R"({"t":"meeting_end"})");
}

TEST(NetSession, StreamsWhatWaitedOnceTheMeetingHasBegun) {
    Gate go;
    std::promise<std::vector<Message>> got;
    Server server([&](Peer& peer, int) {
        // The server holds back the meeting until the audio and captures have queued, so they must
        // wait in the outbox.
        go.wait();
        peer.send_text(meeting);
        got.set_value(peer.read_until(R"({"t":"meeting_end"})"));
        while (peer.read()) {}
    });
    Harness h(server.address());
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());

    // Before the meeting: 5 frames more than the outbox keeps (the 5 oldest pushed out) and two
    // captures.
    const auto limit = static_cast<std::uint32_t>(Outbox::limit);
    // limit + 5 frames against an outbox of limit: frames 0 to 4 are pushed out, giving 5 drops.
    for (std::uint32_t n = 0; n < limit + 5; ++n) ASSERT_TRUE(h.audio.send(frame(n)));
    ASSERT_TRUE(h.captures.send(capture(1)));
    ASSERT_TRUE(h.captures.send(capture(2)));
    ASSERT_TRUE(eventually([&] { return h.audio.size() == 0 && h.captures.size() == 0; }));
    h.command(NetCommand{NetCommand::Stream{true}});  // not ready: changes nothing
    go.open();
    auto e = h.expect<Event::Server>();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->message.is<ServerMessage::Meeting>());

    h.command(NetCommand{NetCommand::Stream{true}});
    h.command(NetCommand{NetCommand::Stream{true}});  // streaming already: nothing more
    // limit frames and one capture make limit + 1 items. The earlier capture(1) was replaced by
    // capture(2), as the expected list shows.
    ASSERT_TRUE(h.logs.wait(fmt::format("sending {} item(s) that waited", limit + 1)));
    ASSERT_TRUE(h.audio.send(frame(500)));
    ASSERT_TRUE(eventually([&] { return h.audio.size() == 0; }));
    h.command(send(ClientMessage{ClientMessage::MeetingEnd{}}));

    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    std::vector<Message> expected;
    // Waiting items go out oldest first, frames before the capture. Frame 500 and meeting_end,
    // sent while streaming, follow in order.
    for (std::uint32_t n = 5; n < limit + 5; ++n) expected.push_back({false, frame_bytes(n)});
    expected.push_back({true, *capture(2).to_json()});
    expected.push_back({false, frame_bytes(500)});
    expected.push_back({true, R"({"t":"meeting_end"})"});
    const auto messages = future.get();
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].text, expected[i].text) << i;
        EXPECT_EQ(messages[i].data, expected[i].data) << i;
    }
    EXPECT_EQ(h.logs.starting("sending ").size(), 2u);  // the waiting items and meeting_end
    EXPECT_EQ(h.logs.starting("5 audio frame(s)").size(), 0u);
    // Only the first of the 5 drops is reported, since the next report would come at 101.
    EXPECT_EQ(h.logs.starting("1 audio frame(s) dropped").size(), 1u);
}

TEST(NetSession, EndMarkersDropWhatWasKept) {
    std::promise<std::vector<Message>> got;
    Server server([&](Peer& peer, int) {
        peer.send_text(meeting);
        got.set_value(peer.read_until(R"({"t":"web_ticket"})"));
        while (peer.read()) {}
    });
    Harness h(server.address());
    // Kept before the connection, then ended by both markers.
    for (std::uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(h.audio.send(frame(n)));
    ASSERT_TRUE(h.captures.send(capture(1)));
    ASSERT_TRUE(h.audio.send({}));
    ASSERT_TRUE(h.captures.send(ClientMessage{ClientMessage::Ping{}}));
    ASSERT_TRUE(eventually([&] { return h.audio.size() == 0 && h.captures.size() == 0; }));
    // The audio marker tells the app what came of the session's frames: none reached the server.
    EXPECT_EQ(h.expect<Event::Delivered>(), (Event::Delivered{3, 0}));
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    ASSERT_TRUE(h.expect<Event::Server>());
    h.command(NetCommand{NetCommand::Stream{true}});
    // While streaming: the audio marker sends nothing; a frame and a capture go at once.
    ASSERT_TRUE(h.audio.send({}));
    ASSERT_TRUE(h.audio.send(frame(9)));
    ASSERT_TRUE(eventually([&] { return h.audio.size() == 0; }));
    ASSERT_TRUE(h.captures.send(ClientMessage{ClientMessage::Ping{}}));
    ASSERT_TRUE(h.captures.send(capture(3)));
    ASSERT_TRUE(eventually([&] { return h.captures.size() == 0; }));
    h.command(send(ClientMessage{ClientMessage::WebTicket{}}));

    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    const auto messages = future.get();
    // The kept frames and capture never went out, so the server sees only what was sent after
    // Stream{true}.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].data, frame_bytes(9));
    EXPECT_EQ(messages[1].data, *capture(3).to_json());
    EXPECT_EQ(messages[2].data, R"({"t":"web_ticket"})");
    // Only web_ticket logged a "sending" line. No "item(s) that waited" line appeared, because the
    // markers had emptied the outbox.
    EXPECT_TRUE(h.logs.starting("sending ").size() == 1u);  // nothing waited
    // The marker while streaming ended a session without frames; the one frame since went out.
    ASSERT_TRUE(h.audio.send({}));
    // The marker sent at 579 closed a session with no frames. This last one closes the session
    // holding frame 9, which reached the server.
    EXPECT_EQ(h.expect<Event::Delivered>(), (Event::Delivered{0, 0}));
    EXPECT_EQ(h.expect<Event::Delivered>(), (Event::Delivered{1, 1}));
}

TEST(NetSession, SkipsGarbageAndOversizedMessages) {
    Server server([](Peer& peer, int) {
        // Of these texts, pong is taken without a post. Unparsable JSON, the trailing " x", and
        // the 3000-byte text over the 1000-byte limit each log one unreadable line. The 5000-byte
        // binary frame adds none.
        peer.send_text(R"({"t":"pong"})");
        peer.send_text("not json at all");
        peer.send_text(R"({"t":"error","message":"a"} x)");
        peer.send_text(R"({"t":"error","message":")" + std::string(3000, 'b') + R"("})");
        peer.send_binary(std::string(5000, '\0'));
        // A trailing CRLF still parses, so this is the first and only Server event.
        peer.send_text("{\"t\":\"error\",\"message\":\"fine\"}\r\n");
        while (peer.read()) {}
    });
    net::Limits limits;
    limits.max_message = 1000;
    Harness h(server.address(), limits);
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    auto e = h.expect<Event::Server>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, (ServerMessage{ServerMessage::Error{"fine"}}));
    const auto unreadable = h.logs.starting("a message from the server could not be read: ");
    ASSERT_EQ(unreadable.size(), 3u);
    EXPECT_EQ(unreadable[2], "a message from the server could not be read: it is larger than 1000 bytes");
    h.command(NetCommand{NetCommand::Quit{}});
    ASSERT_TRUE(h.expect<Event::Disconnected>());  // the session outlived all of it
    ASSERT_TRUE(h.wait_ended());
}

TEST(NetSession, PingsAndGivesASilentServerUp) {
    std::promise<std::vector<double>> got;
    Server server([&](Peer& peer, int index) {
        // The task connects again after giving up, and later sessions just drain.
        if (index > 0) {
            while (peer.read()) {}
            return;
        }
        std::vector<double> pings;  // seconds since the socket opened
        while (auto m = peer.read())
            if (m->data == R"({"t":"ping"})")
                pings.push_back(std::chrono::duration<double>(Clock::now() - peer.opened).count());
        // -1 would fail the checks below, so the test also requires that the client ended without
        // sending a close.
        pings.push_back(peer.client_closed ? -1 : std::chrono::duration<double>(peer.ended - peer.opened).count());
        got.set_value(pings);
    });
    net::Limits limits;
    limits.ping = 1s;
    limits.silence = 3s;
    Harness h(server.address(), limits);
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    ASSERT_TRUE(h.expect<Event::Disconnected>());
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    const auto pings = future.get();
    // Pings at 1 s and 2 s; the tick at 3 s or later gives up without a close message.
    ASSERT_EQ(pings.size(), 3u);
    EXPECT_GE(pings[0], 0.95);
    EXPECT_GE(pings[1], 1.95);
    EXPECT_GE(pings[2], 2.95);
    // The log wording stays the same whatever silence limit is set.
    EXPECT_EQ(h.logs.starting("the server has said nothing for a minute: connecting again").size(), 1u);
}

TEST(NetSession, AServerThatAnswersIsKept) {
    std::atomic<int> pongs{0};
    Server server([&](Peer& peer, int) {
        while (auto m = peer.read()) {
            if (m->data != R"({"t":"ping"})") continue;
            peer.send_text(R"({"t":"pong"})");
            ++pongs;
        }
    });
    net::Limits limits;
    limits.ping = 300ms;
    limits.silence = 1500ms;
    Harness h(server.address(), limits);
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    // Eight answered pings take about 2.4 s at 300 ms each, well past the 1.5 s silence limit.
    ASSERT_TRUE(eventually([&] { return pongs >= 8; }));  // well past the silence limit
    EXPECT_TRUE(h.logs.starting("the server has said nothing").empty());
    EXPECT_EQ(h.events.size(), 0u);  // no pong was posted, and no Disconnected came

    // A process that was stopped (SIGSTOP, a suspended machine) finds its ping late and the
    // server's last word long ago: it hears the server out before it calls it silent.
    h.stall(2500ms);
    const int before = pongs;
    // Four more answered pings show the session went on after the stall.
    ASSERT_TRUE(eventually([&] { return pongs >= before + 4; }));
    EXPECT_TRUE(h.logs.starting("the server has said nothing").empty());
    EXPECT_EQ(h.events.size(), 0u);  // no Disconnected
}

TEST(NetSession, DisconnectAddressAndQuitEndTheSession) {
    // This server never reads, so it never answers a close; nobody waits for it to.
    Gate release;
    Server server([&](Peer&, int) { release.wait(); });
    Server other([](Peer& peer, int) { while (peer.read()) {} });
    Harness h(server.address());
    // Measures from sending the command until Disconnected is posted. Under 10 s means the task
    // did not wait for a close that the server never answers.
    auto timed = [&](NetCommand c) {
        const auto start = Clock::now();
        h.command(std::move(c));
        EXPECT_TRUE(h.expect<Event::Disconnected>());
        return Clock::now() - start;
    };

    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    // The same address as the current one neither ends the session nor logs a "from now on" line.
    h.command(NetCommand{NetCommand::Address{server.address()}});  // the same: nothing happens
    auto took = timed(NetCommand{NetCommand::Disconnect{}});
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(h.logs.starting("from now on").empty());
    EXPECT_TRUE(h.logs.starting("trying again").empty());  // idle after Disconnect

    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    // A new address ends the session, logs "from now on", pauses 1 s, then connects to the new
    // address.
    took = timed(NetCommand{NetCommand::Address{other.address()}});
    EXPECT_LT(took, 10s);
    EXPECT_EQ(h.logs.starting("from now on, ").back(), "from now on, " + other.address());
    ASSERT_TRUE(h.expect<Event::Connected>());  // after the pause, at the new address
    EXPECT_EQ(h.logs.starting("trying again in ").back(), "trying again in 1 s");
    EXPECT_EQ(h.logs.starting("connecting to ").back(), "connecting to " + other.address());

    // This one reads, and the task ends.
    took = timed(NetCommand{NetCommand::Quit{}});
    EXPECT_LT(took, 10s);
    ASSERT_TRUE(h.wait_ended());
    EXPECT_EQ(h.logs.messages().back(), "the connection is closed");
    // Both connections to the first server came from Connect commands: the initial one and the one
    // after Disconnect.
    EXPECT_EQ(server.accepted(), 2);
    // Lets the handlers of the first server, which never read, return.
    release.open();
}

TEST(NetSession, ClosesWhenTheCommandsAreGone) {
    std::promise<bool> closed;
    Server server([&](Peer& peer, int) {
        while (peer.read()) {}
        // client_closed records whether the client ended with a close message, and that is what
        // the task must send when its commands are gone.
        closed.set_value(peer.client_closed);
    });
    Harness h(server.address());
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    h.commands = {};
    ASSERT_TRUE(h.expect<Event::Disconnected>());
    ASSERT_TRUE(h.wait_ended());
    auto future = closed.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(NetSession, ASendThatHangsGivesTheConnectionUp) {
    Gate release;
    Server server([&](Peer&, int) { release.wait(); });  // reads nothing
    net::Limits limits;
    limits.send = 1s;
    Harness h(server.address(), limits);
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    // Far more than the socket buffers hold.
    ClientMessage big{ClientMessage::Capture{"image/jpeg", std::string(64 << 20, 'A'), 1, 1}};
    h.command(send(big));
    ASSERT_TRUE(h.expect<Event::Disconnected>());
    release.open();
    // Hitting the send limit ends the session, logging once, and the task connects again.
    EXPECT_EQ(h.logs.starting("nothing could be sent for ").size(), 1u);
    EXPECT_EQ(h.logs.starting("nothing could be sent for ").front(), "nothing could be sent for 1 s: connecting again");
}

// ---- TLS ----

class NetTls : public TrustingTest {};

TEST_F(NetTls, ConnectsToATrustedServerByName) {
    std::promise<std::string> got;
    Server server([&](Peer& peer, int) {
        got.set_value(next_text(peer).value_or(""));
        while (peer.read()) {}
    }, Server::Tls{pki_->server({"localhost"})});
    // The certificate names localhost, and the address names it too, so both trust and host name
    // match.
    Harness h(server.address("localhost"));
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    h.command(send(ClientMessage{ClientMessage::WebTicket{}}));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(future.get(), R"({"t":"web_ticket"})");
}

TEST_F(NetTls, RefusesACertificateForAnotherHost) {
    Server server([](Peer& peer, int) { while (peer.read()) {} }, Server::Tls{pki_->server({"elsewhere.test"})});
    Harness h(server.address("localhost"));
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.logs.wait("trying again in "));
    const auto failure = h.logs.starting("cannot connect to ");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_TRUE(failure[0].starts_with("cannot connect to " + server.address("localhost") + ": ")) << failure[0];
    // The certificate is signed by a trusted CA but names another host, so the TLS handshake fails
    // on the name.
    EXPECT_NE(failure[0].find("hostname mismatch"), std::string::npos) << failure[0];
    // After unreachable_line no event remains: no Connected was ever posted.
    EXPECT_EQ(h.unreachable_line(), failure[0]);
    EXPECT_FALSE(h.events.try_receive());
}

TEST_F(NetTls, RefusesAnUntrustedServer) {
    Pki stranger("Stranger CA");  // a CA that nothing trusts
    Server server([](Peer& peer, int) { while (peer.read()) {} }, Server::Tls{stranger.server({"localhost"})});
    Harness h(server.address("localhost"));
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.logs.wait("trying again in "));
    const auto failure = h.logs.starting("cannot connect to ").front();
    // The name matches but the signing CA is unknown, so the failure is verification, not the host
    // name.
    EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
    EXPECT_EQ(h.unreachable_line(), failure);
    EXPECT_FALSE(h.events.try_receive());
}

// ---- the server check ----

class NetFound : public ::testing::Test {
protected:
    // Runs net::found on an io_context of its own in a worker thread and takes the first event
    // within patience. Joining relies on the check running out of work, so a check that never
    // finishes would block here.
    Event::Found check(const std::string& socket, net::Limits limits = {}) {
        auto [tx, rx] = queue::unbounded<Event>();
        asio::io_context runtime;
        net::found(runtime, Place{"acme", socket, "https://acme.test"}, "acme.test", std::move(tx), limits);
        std::thread worker([&] { runtime.run(); });  // ends once the check is done
        auto e = rx.receive_for(patience);
        worker.join();
        // Records a failure and returns an empty Found, so the caller's comparison fails instead
        // of reading a missing event.
        if (!e || !e->is<Event::Found>()) {
            ADD_FAILURE() << "no Found event";
            return {};
        }
        return *e->get<Event::Found>();
    }
    Logs logs;
};

TEST_F(NetFound, ReportsThePlaceThatAnswers) {
    Server server([](Peer& peer, int) { while (peer.read()) {} });
    const auto found = check(server.address());
    // The Place handed in is returned unchanged once its socket answers.
    EXPECT_EQ(found.result, (std::variant<Place, std::string>{Place{"acme", server.address(), "https://acme.test"}}));
    EXPECT_TRUE(logs.starting("no Corvale").empty());
}

TEST_F(NetFound, SaysWhenNothingAnswers) {
    const std::string expected = "No Corvale answers at acme.test. Check its name, as in its address.";
    // A refused port and an address that cannot be read give the user the same text. Each still
    // logs its own line, with the socket and the reason.
    for (const std::string& socket : {fmt::format("ws://127.0.0.1:{}/desktop", refused_port()), std::string("not a url")}) {
        SCOPED_TRACE(socket);
        const auto before = logs.starting("no Corvale at ").size();
        EXPECT_EQ(check(socket).result, (std::variant<Place, std::string>{expected}));
        const auto lines = logs.starting("no Corvale at ");
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_TRUE(lines.back().starts_with("no Corvale at " + socket + ": ")) << lines.back();
    }
}

TEST_F(NetFound, SaysWhenTheServerTakesTooLong) {
    Server silent([](Peer&, int) {}, std::nullopt, true);
    net::Limits limits;
    // A server that accepts but never answers runs past the 500 ms check limit. The result is the
    // too-long text, and no not-found line is logged.
    limits.check = 500ms;
    EXPECT_EQ(check(silent.address(), limits).result,
              (std::variant<Place, std::string>{
                  "acme.test took too long to answer. Check the name, or your connection, and try again."}));
    EXPECT_TRUE(logs.starting("no Corvale").empty());
}

}  // namespace
}  // namespace tarvex::nettest
