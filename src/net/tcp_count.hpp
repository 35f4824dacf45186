// What the system tells of a TCP connection's bytes. Inside the connection only.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvex::net {

// The bytes of a TCP connection as the system counts them: acknowledged by the other side so
// far, and still held (not sent, or sent and not acknowledged). Their sum is all that was
// handed to the system.
struct TcpCount {
    std::uint64_t acked = 0;
    std::uint64_t queued = 0;
};

// The count of the connection on `fd`; none when the system does not tell it.
std::optional<TcpCount> tcp_count(int fd);

}  // namespace tarvex::net
