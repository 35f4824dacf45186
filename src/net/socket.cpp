#include "socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log.hpp"
#include "net.hpp"
#include "links.hpp"
#include "text.hpp"

namespace tarvex::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;


constexpr const char* tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
// The hybrid group goes first where this OpenSSL knows it.
constexpr const char* groups_hybrid = "X25519MLKEM768:X25519:P-256:P-384";
constexpr const char* groups = "X25519:P-256:P-384";

// What every connection shares: the built-in roots, parsed once for the process.
struct Shared {
    std::vector<X509*> roots;
};
std::mutex shared_lock;
const Shared* shared = nullptr;

// Under shared_lock. True when this call made it.
bool make_shared_tls() {
    if (shared) return false;
    OPENSSL_init_ssl(0, nullptr);
    auto* made = new Shared;  // lives as long as the process
    if (BIO* bio = BIO_new_mem_buf(builtin_roots, -1)) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) made->roots.push_back(cert);
        BIO_free(bio);
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    shared = made;
    return true;
}

const Shared& shared_tls() {
    std::lock_guard guard(shared_lock);
    make_shared_tls();
    return *shared;
}

std::string openssl_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return fmt::format("{}: {}", what, text);
}

// A TLS client context for one attempt: the system's roots are read again each time.
Result<std::shared_ptr<ssl::context>> make_context() {
    const Shared& tls = shared_tls();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
        return Error(openssl_error("the TLS versions cannot be set"));
    if (!SSL_CTX_set_ciphersuites(ctx, tls13_suites) || !SSL_CTX_set_cipher_list(ctx, tls12_suites))
        return Error(openssl_error("the TLS cipher suites cannot be set"));
    if (!SSL_CTX_set1_groups_list(ctx, groups_hybrid)) {
        ERR_clear_error();
        if (!SSL_CTX_set1_groups_list(ctx, groups)) return Error(openssl_error("the TLS groups cannot be set"));
    }
    // OpenSSL's default places, so SSL_CERT_FILE and SSL_CERT_DIR work; a system without
    // roots of its own still has the built-in ones.
    SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* root : tls.roots) X509_STORE_add_cert(store, root);
    ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return context;
}

// The system's side of a connection, once it is open; Linux's own options are set here and
// nowhere else. Frames go out as they are written; a path that stops acknowledging ends the
// connection instead of holding it for many minutes; the system holds little of what was written,
// so what could not be sent yet waits in the outbox. A system that refuses an option keeps its
// default: the send limit and the silence rule still end a connection that went quiet.
void tune(tcp::socket& socket, const Limits& limits) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits.send_buffer_bytes())), ignored);
    const auto timeout = static_cast<unsigned int>(limits.unacknowledged.count());
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

bool is_ip(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// The layer right under the WebSocket. It sees every frame that goes out, so it can tell when
// our close frame is on the wire; and it ends a closed connection at once (async_teardown
// below), where Beast's own ending waits without a limit for the server's TCP end or TLS
// close_notify.
template <typename Next>
class Wire {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <typename... Args>
    explicit Wire(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // Called once, when a close frame of ours has gone out whole.
    void on_close_sent(std::function<void()> sent) { close_sent_ = std::move(sent); }

    error_code met() const { return met_; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                meet(ec);
                self.complete(ec, n);
            },
            token, next_);
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    starting(buffers);
                    next_.async_write_some(buffers, std::move(self));
                    return;
                }
                meet(ec);
                sent_ += n;
                if (close_end_ && sent_ >= *close_end_) {
                    close_end_.reset();
                    if (auto sent = std::exchange(close_sent_, nullptr)) sent();
                }
                self.complete(ec, n);
            },
            token, next_);
    }

private:
    // A write that begins with a close frame's first byte (final, opcode 8) starts our close
    // frame; Beast hands it over whole, in one buffer.
    template <typename Buffers>
    void starting(const Buffers& buffers) {
        if (close_end_) return;
        const auto size = asio::buffer_size(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            if (piece.size() == 0) continue;
            if (*static_cast<const unsigned char*>(piece.data()) == 0x88) close_end_ = sent_ + size;
            return;
        }
    }

    void meet(const error_code& ec) {
        if (!ec || ec == asio::error::operation_aborted) return;
        if (!met_ || met_ == asio::error::eof) met_ = ec;
    }

    Next next_;
    error_code met_;                          // the first error of the layer below; see broke()
    std::uint64_t sent_ = 0;                  // bytes handed to the next layer so far
    std::optional<std::uint64_t> close_end_;  // where our close frame ends in that count
    std::function<void()> close_sent_;
};

template <typename Next>
constexpr bool is_tls = std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>;

// Ends the connection once both close frames have passed: over TLS our close_notify goes out
// without waiting for the server's (the WebSocket close already said that nothing follows),
// then TCP goes. Whatever fails here, the connection was closed properly.
template <typename Next, typename Handler>
void async_teardown(beast::role_type, Wire<Next>& wire, Handler&& handler) {
    asio::async_compose<Handler, void(error_code)>(
        [&wire, started = false](auto& self, error_code = {}) mutable {
            if (!started) {
                started = true;
                if constexpr (is_tls<Next>) {
                    SSL_set_shutdown(wire.next_layer().native_handle(), SSL_RECEIVED_SHUTDOWN);
                    wire.next_layer().async_shutdown(std::move(self));
                } else {
                    asio::post(wire.get_executor(), std::move(self));
                }
                return;
            }
            ERR_clear_error();
            error_code ignored;
            beast::get_lowest_layer(wire).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(wire).close();
            self.complete(error_code{});
        },
        handler, wire);
}

template <typename Next>
class SocketOf final : public Socket, public std::enable_shared_from_this<SocketOf<Next>> {
public:
    // `context`: the TLS context of a TLS socket, kept as long as the stream that uses it.
    template <typename... Args>
    explicit SocketOf(std::shared_ptr<ssl::context> context, Args&&... args)
        : context_(std::move(context)), ws_(std::forward<Args>(args)...) {
        // Every message goes out as one frame, and the size limit is ours (see read).
        ws_.auto_fragment(false);
        // A client's frames are masked through this buffer, one write of the layer below for
        // each time it fills: 16 KiB, a whole TLS record, takes a capture of a few hundred
        // kilobytes in a quarter of the writes (and records) that Beast's 4 KiB take, while an
        // audio frame still goes in one.
        ws_.write_buffer_bytes(16 * 1024);
        ws_.read_message_max(0);
        // The standard handshake with no header of our own: not even Beast's User-Agent.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) closed_by_server_ = true;
            if (seen_) seen_(kind == websocket::frame_type::close);
        });
    }

    websocket::stream<Wire<Next>>& ws() { return ws_; }

    void read(std::string& out, std::size_t limit, std::function<void(error_code)> done) override {
        auto read = [self = this->shared_from_this(), &out, done = std::move(done)](error_code ec, std::size_t) {
            const auto data = self->buffer_.cdata();
            out.append(static_cast<const char*>(data.data()), data.size());
            self->buffer_.consume(self->buffer_.size());
            done(ec);
        };
        ws_.async_read_some(buffer_, limit, std::move(read));
    }
    bool message_done() const override { return ws_.is_message_done(); }
    bool got_text() const override { return ws_.got_text(); }
    std::optional<std::uint16_t> close_code() const override {
        const auto& reason = ws_.reason();
        if (reason.code == websocket::close_code::none) return std::nullopt;
        return static_cast<std::uint16_t>(reason.code);
    }
    std::string close_reason() const override {
        const auto& reason = ws_.reason().reason;
        return std::string(reason.data(), reason.size());
    }
    void on_control(std::function<void(bool close)> seen) override { seen_ = std::move(seen); }
    bool closed_by_server() const override { return closed_by_server_; }
    error_code broke() const override { return ws_.next_layer().met(); }
    bool holds_unread() const override {
        boost::system::error_code failed;
        const std::size_t bytes = beast::get_lowest_layer(ws_).socket().available(failed);
        return !failed && bytes > 0;
    }

    std::optional<TcpCount> tcp_count() override {
        return net::tcp_count(beast::get_lowest_layer(ws_).socket().native_handle());
    }

    void write(bool text, std::string_view payload, std::function<void(error_code)> done) override {
        ws_.text(text);
        ws_.async_write(asio::buffer(payload.data(), payload.size()),
                        [self = this->shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
                            done(ec);
                        });
    }
    void close(std::function<void(error_code)> done) override {
        // Once a close is under way, from either side, ours has nothing left to say.
        if (closed_by_server_ || !ws_.is_open()) {
            asio::post(ws_.get_executor(), [done = std::move(done)] { done({}); });
            return;
        }
        // Done at the first of: the frame is on the wire, or the close ended (failed, or the
        // server answered first).
        auto once = std::make_shared<std::function<void(error_code)>>(std::move(done));
        ws_.next_layer().on_close_sent([once] {
            if (auto call = std::exchange(*once, nullptr)) call({});
        });
        ws_.async_close(websocket::close_reason{}, [self = this->shared_from_this(), once](error_code ec) {
            self->ws_.next_layer().on_close_sent(nullptr);
            if (auto call = std::exchange(*once, nullptr)) call(ec);
        });
    }
    void abort() override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

private:
    std::shared_ptr<ssl::context> context_;
    websocket::stream<Wire<Next>> ws_;
    beast::flat_buffer buffer_;
    std::function<void(bool)> seen_;
    bool closed_by_server_ = false;
};

using Plain = SocketOf<beast::tcp_stream>;
using Secure = SocketOf<beast::ssl_stream<beast::tcp_stream>>;

class Attempt final : public Opening {
public:
    Attempt(asio::any_io_executor executor, const Limits& limits)
        : executor(executor), resolver(executor), limits(limits) {}

    void abort() override {
        aborted = true;
        resolver.cancel();
        if (socket) socket->abort();
    }

    asio::any_io_executor executor;
    tcp::resolver resolver;
    Limits limits;
    std::shared_ptr<Socket> socket;  // while the attempt runs
    bool aborted = false;
};

Error failed(const Attempt& self, const error_code& ec) {
    return self.aborted ? Error("the attempt was abandoned") : Error(ec.message());
}

template <typename S>
asio::awaitable<Result<std::shared_ptr<Socket>>> handshake(std::shared_ptr<Attempt> self, std::shared_ptr<S> socket,
                                                          Target target, tcp::resolver::results_type endpoints) {
    auto& ws = socket->ws();
    std::vector<tcp::endpoint> addresses;
    for (const auto& entry : endpoints) addresses.push_back(entry.endpoint());
    const std::chrono::milliseconds each = self->limits.connect / static_cast<long>(std::max<std::size_t>(addresses.size(), 1));
    error_code ec = co_await connect_in_turn(beast::get_lowest_layer(ws), std::move(addresses), each, self->aborted);
    if (self->aborted || ec) co_return failed(*self, ec);
    tune(beast::get_lowest_layer(ws).socket(), self->limits);

    if constexpr (std::is_same_v<S, Secure>) {
        auto& tls = ws.next_layer().next_layer();
        SSL* ssl = tls.native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (is_ip(target.host)) {
            if (!X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()))
                co_return Error(openssl_error("the server's address cannot be checked"));
        } else {
            if (!X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0))
                co_return Error(openssl_error("the server's name cannot be checked"));
            if (!SSL_set_tlsext_host_name(ssl, target.host.c_str()))
                co_return Error(openssl_error("the server's name cannot be sent"));
        }
        co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (self->aborted) co_return failed(*self, ec);
        if (ec) {
            const long verify = SSL_get_verify_result(ssl);
            ERR_clear_error();
            if (verify != X509_V_OK)
                co_return Error(fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify)));
            co_return Error(ec.message());
        }
    }

    co_await ws.async_handshake(target.authority, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (self->aborted || ec) co_return failed(*self, ec);
    co_return std::shared_ptr<Socket>(std::move(socket));
}

asio::awaitable<Result<std::shared_ptr<Socket>>> attempt(std::shared_ptr<Attempt> self, std::string address) {
    auto target = parse_address(address);
    if (!target) co_return std::move(target).error();
    error_code ec;
    auto endpoints = co_await self->resolver.async_resolve(target->host, target->port,
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (self->aborted || ec) co_return failed(*self, ec);
    if (target->tls) {
        auto context = make_context();
        if (!context) co_return std::move(context).error();
        auto socket = std::make_shared<Secure>(*context, self->executor, **context);
        self->socket = socket;
        co_return co_await handshake(self, std::move(socket), std::move(*target), std::move(endpoints));
    }
    auto socket = std::make_shared<Plain>(nullptr, self->executor);
    self->socket = socket;
    co_return co_await handshake(self, std::move(socket), std::move(*target), std::move(endpoints));
}

}  // namespace

asio::awaitable<error_code> connect_in_turn(beast::tcp_stream& stream, std::vector<tcp::endpoint> addresses,
                                            std::chrono::milliseconds each, const bool& abandoned) {
    error_code ec = asio::error::host_not_found;
    for (std::size_t i = 0; i < addresses.size() && !abandoned; ++i) {
        error_code ignored;
        stream.socket().close(ignored);
        if (i + 1 < addresses.size()) stream.expires_after(each);
        co_await stream.async_connect(addresses[i], asio::redirect_error(asio::use_awaitable, ec));
        // The TLS and WebSocket handshakes that follow have the attempt's own limit.
        stream.expires_never();
        if (!ec) break;
    }
    co_return ec;
}

void install_tls() {
    std::lock_guard guard(shared_lock);
    if (!make_shared_tls()) log::debug(targets::net, "a TLS provider was installed already");
}

Result<Target> parse_address(std::string_view address) {
    if (address.empty()) return Error("there is no address to connect to");
    // Whatever the address came through, it is written into the upgrade request as it is.
    if (links::has_blank_or_control(address)) return Error("the address holds a space or a control character");
    Target t;
    std::string_view rest;
    if (text::ascii_istarts_with(address, "wss://")) {
        t.tls = true;
        rest = address.substr(6);
    } else if (text::ascii_istarts_with(address, "ws://")) {
        rest = address.substr(5);
    } else {
        return Error(fmt::format("{} is not a WebSocket address (ws:// or wss://)", address));
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return Error("a WebSocket address cannot hold a user name");
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("the address has an unclosed [");
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("the address has something after its ]");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error("the address names no host");
    if (port.empty() && authority.size() > host.size() && authority.back() == ':') return Error("the address has an empty port");
    if (!port.empty()) {
        const auto number = text::parse_u64(port);
        if (!number || *number == 0 || *number > 65535) return Error(fmt::format("{} is not a port", port));
        t.port = std::to_string(*number);
    } else {
        t.port = t.tls ? "443" : "80";
    }
    t.host = std::string(host);
    t.authority = std::string(authority);
    if (path.empty() || path.front() == '?') t.path = "/";
    t.path += std::string(path);
    return t;
}

std::shared_ptr<Opening> open(asio::any_io_executor executor, std::string address, const Limits& limits,
                              std::function<void(Result<std::shared_ptr<Socket>>)> done) {
    auto self = std::make_shared<Attempt>(executor, limits);
    // `done` is called exactly once, unless the runtime is torn down first.
    auto finish = std::make_shared<std::function<void(Result<std::shared_ptr<Socket>>)>>(std::move(done));
    asio::co_spawn(
        executor,
        [self, address = std::move(address), finish]() -> asio::awaitable<void> {
            auto result = co_await attempt(self, address);
            // A failed attempt lets its connection go now, not when its owner drops it after
            // the pause; an open socket belongs to the caller alone.
            if (self->socket && !result) self->socket->abort();
            self->socket.reset();
            auto call = std::exchange(*finish, nullptr);
            if (call) call(std::move(result));
        },
        [self, finish](std::exception_ptr e) {
            if (!e) return;
            if (self->socket) self->socket->abort();
            self->socket.reset();
            auto call = std::exchange(*finish, nullptr);
            if (call) call(Error("the connection failed unexpectedly"));
        });
    return self;
}

}  // namespace tarvex::net
