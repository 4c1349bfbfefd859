#pragma once
// Plain peers on a loopback address ("127.0.0.1" or "::1"): a socket address, a blocking TCP
// client and one UDP datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tazu::test {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SocketAddress loopbackAddress(const std::string& address, std::uint16_t port)
{
    SocketAddress result;
    if (address.find(':') != std::string::npos) {
        auto* to = reinterpret_cast<sockaddr_in6*>(&result.storage);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &to->sin6_addr);
        result.length = sizeof *to;
    } else {
        auto* to = reinterpret_cast<sockaddr_in*>(&result.storage);
        to->sin_family = AF_INET;
        to->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to->sin_addr);
        result.length = sizeof *to;
    }
    return result;
}

// A blocking TCP client connected to the address; -1 when refused.
inline int connectTo(const std::string& address, std::uint16_t port)
{
    auto to = loopbackAddress(address, port);
    int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, to.get(), to.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendDatagram(const std::string& address, std::uint16_t port, std::string_view bytes)
{
    auto to = loopbackAddress(address, port);
    int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, bytes.data(), bytes.size(), 0, to.get(), to.length);
    ::close(fd);
}

} // namespace tazu::test
