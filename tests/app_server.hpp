// A WebSocket server on the loopback interface that answers the app from a script: every text
// message it receives is kept, and the script's replies to it are sent back in order. Binary
// messages (the audio frames) are kept apart, and so is how often the app closed a connection
// with a close frame. Replies go out apart from the reading, so a long one never keeps the
// server from taking the app's frames.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvex::testing {

class ScriptedServer {
public:
    // The replies to one text message from the app.
    using Script = std::function<std::vector<std::string>(const std::string& received)>;

    explicit ScriptedServer(Script script)
        : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }

    std::string address() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    // Waits until some message received holds `part`; false when none does in time.
    bool wait_for(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            for (const auto& m : received_)
                if (m.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> received() const {
        std::lock_guard guard(lock_);
        return received_;
    }
    std::vector<std::string> binary() const {
        std::lock_guard guard(lock_);
        return binary_;
    }
    // Sends a text message on every open connection, after the replies already due.
    void send(std::string text) {
        boost::asio::post(io_, [this, text = std::move(text)] {
            for (const auto& weak : open_)
                if (auto out = weak.lock()) {
                    out->texts.push_back(text);
                    out->ready.cancel();
                }
        });
    }
    // Waits until the app has sent `count` close frames; false when it has not in time.
    bool wait_closed(int count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return closed_ >= count; });
    }
    // Waits until `done(texts, binaries)` holds; false when it does not in time.
    template <typename Done>
    bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return done(received_, binary_); });
    }
    int connections() const {
        std::lock_guard guard(lock_);
        return connections_;
    }
    // The binary messages received whose first byte is `first` (for audio frames, the source).
    std::uint64_t binary(std::uint8_t first) const {
        std::lock_guard guard(lock_);
        return static_cast<std::uint64_t>(std::count_if(binary_.begin(), binary_.end(), [&](const std::string& m) {
            return !m.empty() && static_cast<std::uint8_t>(m[0]) == first;
        }));
    }

private:
    using tcp = boost::asio::ip::tcp;

    boost::asio::awaitable<void> serve() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
        }
    }

    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    // What waits to be written on one connection; everything runs on the server's one thread.
    struct Outgoing {
        explicit Outgoing(boost::asio::any_io_executor executor) : ready(executor) {}
        std::deque<std::string> texts;
        boost::asio::steady_timer ready;  // cancelled whenever texts come or the reading ends
        bool ended = false;
    };

    boost::asio::awaitable<void> session(tcp::socket socket) {
        namespace websocket = boost::beast::websocket;
        auto ws = std::make_shared<Stream>(std::move(socket));
        auto out = std::make_shared<Outgoing>(io_.get_executor());
        try {
            // Counted as the frame arrives: the app may drop the connection once its close is
            // written, before our answer could go out.
            ws->control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
                if (kind != websocket::frame_type::close) return;
                {
                    std::lock_guard guard(lock_);
                    ++closed_;
                }
                changed_.notify_all();
            });
            co_await ws->async_accept(boost::asio::use_awaitable);
            {
                std::lock_guard guard(lock_);
                ++connections_;
            }
            open_.push_back(out);
            boost::asio::co_spawn(io_, write(ws, out), boost::asio::detached);
            for (;;) {
                boost::beast::flat_buffer buffer;
                co_await ws->async_read(buffer, boost::asio::use_awaitable);
                std::string text = boost::beast::buffers_to_string(buffer.data());
                if (!ws->got_text()) {
                    {
                        std::lock_guard guard(lock_);
                        binary_.push_back(std::move(text));
                    }
                    changed_.notify_all();
                    continue;
                }
                {
                    std::lock_guard guard(lock_);
                    received_.push_back(text);
                }
                changed_.notify_all();
                for (std::string& reply : script_(text)) out->texts.push_back(std::move(reply));
                out->ready.cancel();
            }
        } catch (const std::exception&) {
            // The app closed the connection, or went away.
        }
        out->ended = true;
        out->ready.cancel();
    }

    boost::asio::awaitable<void> write(std::shared_ptr<Stream> ws, std::shared_ptr<Outgoing> out) {
        try {
            while (!out->ended) {
                if (out->texts.empty()) {
                    out->ready.expires_at(std::chrono::steady_clock::time_point::max());
                    boost::system::error_code woken;
                    co_await out->ready.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
                    continue;
                }
                const std::string reply = std::move(out->texts.front());
                out->texts.pop_front();
                ws->text(true);
                co_await ws->async_write(boost::asio::buffer(reply), boost::asio::use_awaitable);
            }
        } catch (const std::exception&) {
            // The connection is gone; the reading ends with it.
        }
    }

    Script script_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> received_;
    std::vector<std::string> binary_;
    int connections_ = 0;
    int closed_ = 0;
    std::vector<std::weak_ptr<Outgoing>> open_;  // the server's thread alone
};

}  // namespace tarvex::testing
