// Apart from socket.cpp: the kernel's own header has the acknowledged count, and it cannot be
// included beside the C library's, which Asio brings along.
#include "tcp_count.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace tarvex::net {

std::optional<TcpCount> tcp_count(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return TcpCount{info.tcpi_bytes_acked, static_cast<std::uint64_t>(queued)};
}

}  // namespace tarvex::net
