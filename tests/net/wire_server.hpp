// A WebSocket server that works byte by byte, so the connection's tests see the client's frames
// exactly as they are on the wire, and can end TCP or TLS in ways a WebSocket library would not.
// Blocking and single-threaded: the test itself plays the server while the task runs elsewhere.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "net_support.hpp"
#include "support.hpp"

namespace tarvex::nettest {

// The upgrade request as the server read it.
struct Request {
    std::string line;                           // "GET /path HTTP/1.1"
    std::map<std::string, std::string> fields;  // names in lower case
};

struct Frame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    std::string payload;  // unmasked
};

namespace opcode {
inline constexpr int text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}

// One accepted connection.
class Link {
public:
    Link(int fd, SSL_CTX* tls) : fd_(fd) {
        // A client that stops halfway through the TLS handshake does not hold the test for ever.
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(patience).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!tls) return;
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) != 1) {
            // The client refused the handshake; what it does next is seen on plain TCP.
            ERR_clear_error();
            SSL_free(ssl_);
            ssl_ = nullptr;
            failed_ = true;
        }
    }
    ~Link() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool failed() const { return failed_; }

    // Reads the upgrade request, up to its blank line.
    std::optional<Request> request() {
        std::string head;
        for (;;) {
            if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                head = buffer_.substr(0, end);
                buffer_.erase(0, end + 4);
                break;
            }
            if (!fill()) return std::nullopt;
        }
        Request r;
        std::size_t at = head.find("\r\n");
        r.line = head.substr(0, at);
        while (at != std::string::npos) {
            const auto start = at + 2;
            at = head.find("\r\n", start);
            const auto field = head.substr(start, at == std::string::npos ? std::string::npos : at - start);
            const auto colon = field.find(':');
            std::string name = field.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto value = colon == std::string::npos ? std::string() : field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.fields[name] = value;
        }
        return r;
    }

    // Accepts the upgrade: the answer that RFC 6455 asks for, nothing more.
    void upgrade(const Request& request) {
        const auto key = request.fields.count("sec-websocket-key") ? request.fields.at("sec-websocket-key") : "";
        write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: {}\r\n\r\n",
                          accept_key(key)));
    }

    // The next frame; nothing at the client's end or when none came in time.
    std::optional<Frame> frame(std::chrono::milliseconds limit = patience) {
        const auto until = Clock::now() + limit;
        std::uint64_t need = 2;
        for (;;) {
            if (buffer_.size() >= need) {
                const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
                const bool masked = b[1] & 0x80;
                std::uint64_t length = b[1] & 0x7f;
                std::size_t head = 2;
                if (length == 126) head += 2;
                if (length == 127) head += 8;
                if (masked) head += 4;
                if (buffer_.size() < head) {
                    need = head;
                    continue;
                }
                if (length >= 126) {
                    const std::size_t bytes = length == 126 ? 2 : 8;
                    length = 0;
                    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | b[2 + i];
                }
                if (buffer_.size() < head + length) {
                    need = head + length;
                } else {
                    Frame f{(b[0] & 0x80) != 0, b[0] & 0x0f, masked, buffer_.substr(head, length)};
                    if (masked)
                        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buffer_[head - 4 + i % 4];
                    buffer_.erase(0, head + length);
                    return f;
                }
            }
            if (!fill(until)) return std::nullopt;
        }
    }

    // A frame from the server: final, unmasked.
    void send(int op, std::string_view payload) {
        std::string out(1, static_cast<char>(0x80 | op));
        if (payload.size() < 126) {
            out += static_cast<char>(payload.size());
        } else if (payload.size() < 65536) {
            out += static_cast<char>(126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size() & 0xff);
        } else {
            out += static_cast<char>(127);
            for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
        }
        out += payload;
        write(out);
    }
    void send_close(std::uint16_t code, std::string_view reason) {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        payload += reason;
        send(opcode::close, payload);
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ERR_clear_error();
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // TCP ends from this side, without a TLS close_notify: what a TLS terminator often does.
    void end_tcp() { ::shutdown(fd_, SHUT_WR); }

    // Waits until the client has ended the connection; frames on the way are skipped.
    bool ended(std::chrono::milliseconds limit = patience) {
        const auto until = Clock::now() + limit;
        while (!gone_)
            if (!fill(until) && !gone_) return false;
        return true;
    }

private:
    static std::string accept_key(const std::string& key) {
        const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
        unsigned char out[64];
        const int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    // More bytes into the buffer; false at the client's end or when nothing came by `until`.
    bool fill(Clock::time_point until = Clock::now() + patience) {
        if (gone_) return false;
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        }
        char chunk[16384];
        const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ERR_clear_error();
            gone_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    SSL* ssl_ = nullptr;
    bool failed_ = false;
    bool gone_ = false;
    std::string buffer_;
};

class WireServer {
public:
    // `receive_buffer`: bytes the system may hold of what the client sent and the script has not
    // read yet (its default when 0); a small one leaves the client's own buffers to be seen.
    explicit WireServer(std::optional<Pem> tls = std::nullopt, int receive_buffer = 0) {
        fd_ = testing::listen_on_loopback(8, receive_buffer);
        port_ = testing::port_of(fd_);
        if (tls) {
            tls_ = SSL_CTX_new(TLS_server_method());
            BIO* cert = BIO_new_mem_buf(tls->cert.data(), static_cast<int>(tls->cert.size()));
            BIO* key = BIO_new_mem_buf(tls->key.data(), static_cast<int>(tls->key.size()));
            X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
            EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
            SSL_CTX_use_certificate(tls_, x);
            SSL_CTX_use_PrivateKey(tls_, k);
            X509_free(x);
            EVP_PKEY_free(k);
            BIO_free(cert);
            BIO_free(key);
        }
    }
    ~WireServer() {
        ::close(fd_);
        if (tls_) SSL_CTX_free(tls_);
    }
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    std::string address(const std::string& host = "127.0.0.1", const std::string& path = "/desktop") const {
        return fmt::format("{}://{}:{}{}", tls_ ? "wss" : "ws", host, port_, path);
    }
    unsigned short port() const { return port_; }

    // The next connection, TLS already accepted; nothing when none came in time.
    std::unique_ptr<Link> accept(std::chrono::milliseconds limit = patience) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<Link>(fd, tls_);
    }

    // Accepts a connection and its upgrade request.
    std::unique_ptr<Link> open() {
        auto link = accept();
        if (!link || link->failed()) return nullptr;
        auto request = link->request();
        if (!request) return nullptr;
        link->upgrade(*request);
        return link;
    }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
    SSL_CTX* tls_ = nullptr;
};

}  // namespace tarvex::nettest
