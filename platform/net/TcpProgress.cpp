#include "platform/net/TcpProgress.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

// The kernel's own structure: the C library's copy lacks the acknowledged-bytes field.
#include <linux/tcp.h>

namespace tazu {

std::optional<std::uint64_t> tcpBytesAcknowledged(int socket)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

} // namespace tazu
