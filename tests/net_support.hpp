// What the connection's tests share: a scripted WebSocket server on 127.0.0.1 (plain or TLS),
// a test CA with server certificates made at run time, the log records, and a running Net.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "log.hpp"
#include "net.hpp"
#include "support.hpp"

namespace tarvex::nettest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the tests run under sanitizers on busy machines.
inline constexpr auto patience = 60s;

// ---- certificates ----

struct Pem {
    std::string cert, key;
};

class Pki {
public:
    explicit Pki(const std::string& name = "Tarvex Test CA") {
        ca_key_ = EVP_EC_gen("P-256");
        ca_ = make(ca_key_, name, nullptr, nullptr, {});
    }
    ~Pki() {
        X509_free(ca_);
        EVP_PKEY_free(ca_key_);
    }
    std::string ca_pem() const { return pem(ca_); }

    // A server certificate for these DNS names, signed by the CA.
    Pem server(const std::vector<std::string>& names) const {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = make(key, names.front(), ca_, ca_key_, names);
        Pem out{pem(cert), key_pem(key)};
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }

    // Writes the CA where OpenSSL's default paths look: the connection trusts it from then on.
    void trust() {
        file_ = ::testing::TempDir() + "tarvex-test-ca-" + std::to_string(::getpid()) + ".pem";
        FILE* f = std::fopen(file_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const auto text = ca_pem();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
    }

private:
    static X509* make(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::string>& names) {
        static std::atomic<long> serial{1};
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        };
        if (!issuer) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            add(NID_subject_key_identifier, "hash");
        } else {
            std::string san;
            for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
            add(NID_basic_constraints, "CA:FALSE");
            add(NID_subject_alt_name, san);
            add(NID_ext_key_usage, "serverAuth");
        }
        X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
        return x;
    }
    static std::string pem(X509* x) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        return drain(bio);
    }
    static std::string key_pem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        return drain(bio);
    }
    static std::string drain(BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }

    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_ = nullptr;
    std::string file_;
};

// A suite whose TLS servers have certificates of a CA that the connection trusts.
class TrustingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new Pki;
        pki_->trust();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static inline Pki* pki_ = nullptr;
};

// ---- the scripted server ----

struct Message {
    bool text = true;
    std::string data;
};

// One accepted client, driven by the script with blocking calls.
class Peer {
public:
    virtual ~Peer() = default;
    // The next message; nothing once the client closed or the connection broke.
    virtual std::optional<Message> read() = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void send_binary(const std::string& data) = 0;
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
    // The TCP connection goes, without a close message.
    virtual void drop() = 0;
    // The messages read up to the text `last`, with it, or up to the end of the reading.
    std::vector<Message> read_until(std::string_view last) {
        std::vector<Message> messages;
        while (auto m = read()) {
            messages.push_back(*m);
            if (m->text && m->data == last) break;
        }
        return messages;
    }
    // Whether the client's close message came before the reading ended.
    bool client_closed = false;
    Clock::time_point opened = Clock::now();
    Clock::time_point ended;  // when read() gave nothing
};

class Server {
public:
    using Script = std::function<void(Peer&, int index)>;
    struct Tls {
        Pem pem;
    };

    // `silent`: connections are accepted and then left alone, without any handshake.
    explicit Server(Script script, std::optional<Tls> tls = std::nullopt, bool silent = false)
        : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          silent_(silent) {
        if (tls) {
            ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            ssl_->use_certificate_chain(asio::buffer(tls->pem.cert));
            ssl_->use_private_key(asio::buffer(tls->pem.key), asio::ssl::context::pem);
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~Server() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard guard(lock_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        for (auto& t : clients_) t.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string address(const std::string& host = "127.0.0.1") const {
        return fmt::format("{}://{}:{}/desktop", ssl_ ? "wss" : "ws", host, port());
    }
    int accepted() const { return accepted_; }
    // Waits until the script of this many connections has ended.
    bool served(int count, std::chrono::seconds limit = patience) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return served_ >= count; });
    }

private:
    template <typename Next>
    class PeerOf final : public Peer {
    public:
        template <typename... Args>
        explicit PeerOf(Args&&... args) : ws(std::forward<Args>(args)...) {
            // Seen as it is read: the client does not wait for the answer, which can then fail.
            ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::close) client_closed = true;
            });
        }
        std::optional<Message> read() override {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) {
                ended = Clock::now();
                return std::nullopt;
            }
            return Message{ws.got_text(), beast::buffers_to_string(buffer.data())};
        }
        void send_text(const std::string& text) override {
            beast::error_code ec;
            ws.text(true);
            ws.write(asio::buffer(text), ec);
        }
        void send_binary(const std::string& data) override {
            beast::error_code ec;
            ws.binary(true);
            ws.write(asio::buffer(data), ec);
        }
        void close(std::uint16_t code, const std::string& reason) override {
            beast::error_code ec;
            websocket::close_reason why;
            why.code = code;
            why.reason = reason;
            ws.close(why, ec);
        }
        void drop() override {
            beast::error_code ec;
            beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws).close(ec);
        }
        websocket::stream<Next> ws;
    };

    void loop() {
        for (int index = 0; !stopping_; ++index) {
            tcp::socket socket(io_);
            beast::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            ++accepted_;
            std::lock_guard guard(lock_);
            open_.push_back(socket.native_handle());
            if (silent_) {
                kept_.push_back(std::move(socket));
                continue;
            }
            // Each client has a thread of its own, so one script that holds its client back
            // does not keep the next one waiting.
            clients_.emplace_back([this, index, socket = std::move(socket)]() mutable {
                const int fd = socket.native_handle();
                try {
                    if (ssl_) {
                        PeerOf<asio::ssl::stream<tcp::socket>> peer(std::move(socket), *ssl_);
                        peer.ws.next_layer().handshake(asio::ssl::stream_base::server);
                        run(peer, index);
                    } else {
                        PeerOf<tcp::socket> peer(std::move(socket));
                        run(peer, index);
                    }
                } catch (const std::exception&) {
                    // A client that gave up halfway (a refused certificate) ends only this one.
                }
                std::lock_guard guard(lock_);
                std::erase(open_, fd);
                ++served_;
                changed_.notify_all();
            });
        }
    }

    template <typename P>
    void run(P& peer, int index) {
        peer.ws.accept();
        peer.opened = Clock::now();
        script_(peer, index);
    }

    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::unique_ptr<asio::ssl::context> ssl_;
    bool silent_ = false;
    std::vector<tcp::socket> kept_;
    std::thread thread_;
    std::vector<std::thread> clients_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> open_;
    int served_ = 0;
};

// Holds a script back until the test opens it; a test that fails early opens it on the way out,
// or the script gives up waiting.
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    void wait() const { (void)future_.wait_for(patience); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    std::once_flag once_;
};

using testing::refused_port;

// ---- log records ----

class Logs {
public:
    struct Record {
        log::Level level;
        std::string target, message;
    };

    Logs() {
        log::watch([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard guard(lock_);
            records_.push_back({level, std::string(target), std::string(message)});
            changed_.notify_all();
        });
    }
    ~Logs() { log::watch({}); }

    // The messages of the connection's records, in order.
    std::vector<std::string> messages() {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.target == "tarvex_desktop::net") out.push_back(r.message);
        return out;
    }
    std::vector<Record> records() {
        std::lock_guard guard(lock_);
        return records_;
    }
    // The messages that begin with `prefix`.
    std::vector<std::string> starting(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& m : messages())
            if (m.starts_with(prefix)) out.push_back(m);
        return out;
    }
    // Waits until `count` messages begin with `prefix`.
    bool wait(std::string_view prefix, std::size_t count = 1, std::chrono::seconds limit = patience) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            std::size_t n = 0;
            for (const auto& r : records_)
                if (r.target == "tarvex_desktop::net" && std::string_view(r.message).starts_with(prefix)) ++n;
            return n >= count;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Record> records_;
};

// ---- a running connection task ----

class Harness {
public:
    explicit Harness(std::string address, net::Limits limits = {}) {
        auto [ctx, crx] = queue::unbounded<NetCommand>();
        auto [atx, arx] = queue::bounded<std::vector<std::uint8_t>>(64);
        auto [ptx, prx] = queue::bounded<ClientMessage>(2);
        auto [etx, erx] = queue::unbounded<Event>();
        commands = std::move(ctx);
        audio = std::move(atx);
        captures = std::move(ptx);
        events = std::move(erx);
        Net net{.address = std::move(address),
                .commands = std::move(crx),
                .audio = std::move(arx),
                .captures = std::move(prx),
                .events = std::move(etx),
                .limits = limits};
        Net::run(std::move(net), runtime_, [this] { ended_.set_value(); });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { runtime_.run(); });
    }
    ~Harness() {
        if (!ended()) {
            commands = {};
            wait_ended();
        }
        work_.reset();
        runtime_.stop();
        for (auto& t : threads_) t.join();
    }

    void command(NetCommand c) { ASSERT_TRUE(commands.send(std::move(c))); }
    // The one event a failed attempt gives, as its WARN line tells it; none when another came.
    std::optional<std::string> unreachable_line() {
        auto e = events.try_receive();
        if (!e || !e->is<Event::Unreachable>()) return std::nullopt;
        const auto& told = *e->get<Event::Unreachable>();
        return "cannot connect to " + told.address + ": " + told.why;
    }
    // Holds both of the runtime's threads for `span`, as a stopped process is held; returns
    // once both are held.
    void stall(std::chrono::milliseconds span) {
        auto held = std::make_shared<std::atomic<int>>(0);
        const auto until = Clock::now() + span;
        for (int i = 0; i < 2; ++i)
            asio::post(runtime_, [held, until] {
                ++*held;
                while (*held < 2) std::this_thread::yield();
                std::this_thread::sleep_until(until);
            });
        while (*held < 2) std::this_thread::yield();
    }
    std::optional<Event> event(std::chrono::seconds limit = patience) { return events.receive_for(limit); }
    // The next event, which must be of kind T.
    template <typename T>
    std::optional<T> expect() {
        auto e = event();
        if (!e) {
            ADD_FAILURE() << "no event came";
            return std::nullopt;
        }
        if (!e->is<T>()) {
            ADD_FAILURE() << "another event came (index " << e->v.index() << ")";
            return std::nullopt;
        }
        return *e->get<T>();
    }
    bool ended() { return future_.wait_for(0s) == std::future_status::ready; }
    bool wait_ended(std::chrono::seconds limit = patience) {
        return future_.wait_for(limit) == std::future_status::ready;
    }

    Logs logs;
    queue::Sender<NetCommand> commands;
    queue::Sender<std::vector<std::uint8_t>> audio;
    queue::Sender<ClientMessage> captures;
    queue::Receiver<Event> events;

private:
    asio::io_context runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(runtime_);
    std::promise<void> ended_;
    std::future<void> future_ = ended_.get_future();
    std::vector<std::thread> threads_;
};

// Waits for a condition that another thread makes true.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit = patience) {
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace tarvex::nettest
