// A link slower than the audio: what the app asks of the connection is still carried out.
#include "net.hpp"

#include <gtest/gtest.h>

#include "net_support.hpp"

namespace tarvex::nettest {
namespace {

const std::string meeting =
    R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Standup","startedAt":5}})";

// A link slower than the audio: the server takes one message every 10 ms while the captures keep
// the audio queue full, so frames keep waiting in the outbox. A command of the app must still be
// carried out while the audio flows, not only once it stops.
struct Case {
    const char* name;
    NetCommand command;
    bool ends_session;  // done once Event::Disconnected comes; else once the server reads a web_ticket
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NetSlowLink : public ::testing::TestWithParam<Case> {};

TEST_P(NetSlowLink, ACommandIsCarriedOutWhileTheAudioFlows) {
    const Case& c = GetParam();
    std::atomic<bool> ticket_seen{false};
    Server server([&](Peer& peer, int index) {
        if (index > 0) return;
        peer.send_text(meeting);
        while (auto m = peer.read()) {
            if (m->text && m->data == R"({"t":"web_ticket"})") ticket_seen = true;
            std::this_thread::sleep_for(10ms);
        }
    });
    Harness h(server.address());
    h.command(NetCommand{NetCommand::Connect{}});
    ASSERT_TRUE(h.expect<Event::Connected>());
    ASSERT_TRUE(h.expect<Event::Server>());
    h.command(NetCommand{NetCommand::Stream{true}});

    std::atomic<bool> disconnected{false};
    auto done = [&] {
        if (!c.ends_session) return ticket_seen.load();
        while (auto e = h.events.try_receive())
            if (e->is<Event::Disconnected>()) disconnected = true;
        return disconnected.load();
    };
    const std::vector<std::uint8_t> frame(16 * 1024, 1);
    // Feeds audio for `span`, or until `stop` holds.
    auto feed = [&](std::chrono::milliseconds span, auto stop) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until && !stop()) {
            (void)h.audio.try_send(frame);
            std::this_thread::sleep_for(1ms);
        }
    };
    feed(3000ms, [] { return false; });  // the socket's buffers and the outbox fill up
    const auto asked = Clock::now();
    h.command(c.command);
    feed(10000ms, done);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_TRUE(done()) << c.name << ": not carried out after " << waited.count() << " ms of audio";
    EXPECT_TRUE(eventually(done)) << c.name << ": not carried out even once the audio stopped";
}

INSTANTIATE_TEST_SUITE_P(Commands, NetSlowLink,
                         ::testing::Values(Case{"send", NetCommand{NetCommand::Send{ClientMessage{ClientMessage::WebTicket{}}}}, false},
                                           Case{"disconnect", NetCommand{NetCommand::Disconnect{}}, true},
                                           Case{"address", NetCommand{NetCommand::Address{"ws://127.0.0.1:1/desktop"}}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::nettest
