#pragma once
// Plain peers on a loopback address ("127.0.0.1" or "::1"): a socket address, a blocking TCP
// client and sending all of a buffer on it, one UDP datagram, a free port, a port held busy, and the sockets a server
// left unclosed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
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

// Sends every byte on a blocking socket; false when the peer went first.
inline bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline void sendDatagram(const std::string& address, std::uint16_t port, std::string_view bytes)
{
    auto to = loopbackAddress(address, port);
    int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, bytes.data(), bytes.size(), 0, to.get(), to.length);
    ::close(fd);
}

// A port that was free a moment ago, for TCP or UDP, on every IPv4 interface. It is drawn below the
// kernel's ephemeral range (32768 and up), so no client socket of a parallel test, whose local port
// the kernel picks from that range, can take it before the program under test binds it.
inline std::uint16_t freePort(int type = SOCK_STREAM)
{
    static std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> below(10000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(below(draw)));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (bound) {
            return ntohs(addr.sin_port);
        }
    }
    ADD_FAILURE() << "no free port below the ephemeral range";
    return 0;
}

// This machine's TCP sockets on a server's port whose peer has ended and that were never closed
// (CLOSE-WAIT): a server that forgot connections its clients left. Only the one to the client's
// port, when given.
inline std::size_t closeWaitSockets(std::uint16_t serverPort, std::uint16_t clientPort = 0)
{
    char local[8], remote[8];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", clientPort);
    std::size_t count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state;
            fields >> slot >> localAddress >> remoteAddress >> state;
            if (state == "08" && localAddress.ends_with(local) &&
                (clientPort == 0 || remoteAddress.ends_with(remote))) {
                ++count;
            }
        }
    }
    return count;
}

// The local port of a connected socket.
inline std::uint16_t localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Another program listening on a port of all IPv4 interfaces (the kernel's choice when 0): a
// server wanting that port finds it busy.
struct PortBlocker {
    explicit PortBlocker(std::uint16_t wanted = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        socklen_t length = sizeof address;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        EXPECT_TRUE(bound);
        listening = bound && ::listen(fd, 1) == 0;
        EXPECT_TRUE(listening);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~PortBlocker() { release(); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    void release()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int fd = -1;
    std::uint16_t port = 0;
    bool listening = false;
};

} // namespace tazu::test
