// Opening TCP to a name's addresses in turn, against listeners on the loopback interface.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "socket.hpp"

namespace tarvex::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listener whose queue of connections is full, so that the system drops what comes next
// without an answer: an address that swallows what is sent to it, as a broken route does.
class Swallowing {
public:
    explicit Swallowing(const tcp::endpoint& at) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(at.port());
        a.sin_addr.s_addr = htonl(at.address().to_v4().to_uint());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 0) == 0;
        // The one connection a queue of none still takes fills it.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ok_ && filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Swallowing() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1, filler_ = -1;
    bool ok_ = false;
};

TEST(NetConnect, AnAddressThatDoesNotAnswerLeavesTimeForTheNext) {
    asio::io_context io;
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = listening.local_endpoint().port();
    const tcp::endpoint answers(asio::ip::make_address("127.0.0.1"), port);
    const tcp::endpoint swallows(asio::ip::make_address("127.0.0.2"), port);
    const tcp::endpoint refuses(asio::ip::make_address("127.0.0.3"), port);
    Swallowing hole(swallows);
    ASSERT_TRUE(hole.ok());

    struct Case {
        const char* name;
        std::vector<tcp::endpoint> addresses;
    } cases[] = {
        {"one that swallows, then one that answers", {swallows, answers}},
        {"one that refuses, then one that answers", {refuses, answers}},
        {"two that swallow, then one that answers", {swallows, swallows, answers}},
    };
    for (const auto& c : cases) {
        boost::beast::tcp_stream stream(io);
        const bool abandoned = false;
        std::optional<error_code> got;
        asio::co_spawn(io, connect_in_turn(stream, c.addresses, 300ms, abandoned), [&](std::exception_ptr, error_code ec) {
            got = ec;
        });
        io.restart();
        io.run_for(10s);
        ASSERT_TRUE(got.has_value()) << c.name << ": still connecting after 10 s";
        EXPECT_FALSE(*got) << c.name << ": " << got->message();
        error_code ignored;
        EXPECT_EQ(stream.socket().remote_endpoint(ignored), answers) << c.name;
    }
}

// An attempt abandoned while an address swallows what is sent to it ends then, without trying
// the next one.
TEST(NetConnect, AnAbandonedAttemptStopsAtOnce) {
    asio::io_context io;
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = listening.local_endpoint().port();
    const tcp::endpoint swallows(asio::ip::make_address("127.0.0.2"), port);
    Swallowing hole(swallows);
    ASSERT_TRUE(hole.ok());
    boost::beast::tcp_stream stream(io);
    bool abandoned = false;
    std::optional<error_code> got;
    asio::co_spawn(io, connect_in_turn(stream, {swallows, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)}, 5s, abandoned),
                   [&](std::exception_ptr, error_code ec) { got = ec; });
    asio::steady_timer later(io, 200ms);
    later.async_wait([&](error_code) {
        abandoned = true;
        stream.socket().close();
    });
    io.run_for(3s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
    error_code not_connected;
    stream.socket().remote_endpoint(not_connected);
    EXPECT_TRUE(not_connected);
}

}  // namespace
}  // namespace tarvex::net
