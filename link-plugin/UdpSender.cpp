/*
 * Resolves a target into a stored address and a socket, then sends datagrams to it. retarget sets
 * up that state and send only reads it; the name lookup in retarget can block, while send does not
 * wait.
 */
#include "link-plugin/UdpSender.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tazu {

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

} // namespace

void UdpSender::retarget(const LinkTarget& target)
{
    std::string key = target.host + ":" + std::to_string(target.port);
    // An unchanged key is not enough: after a failed lookup or socket call, the next retarget with
    // the same target tries again.
    if (key == key_ && fd_ >= 0 && addrLen_ != 0) {
        return;
    }
    key_ = std::move(key);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    if (getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        // A zero length makes send drop datagrams, so nothing goes to the old address.
        addrLen_ = 0;
        return;
    }
    // Frees the whole result list on return; only its first entry is used, whether IPv4 or IPv6.
    std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    closeSocket();
    // Non-blocking, and sent with MSG_NOSIGNAL: a send never waits and never raises SIGPIPE.
    fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto length = std::min<socklen_t>(found->ai_addrlen, sizeof addr_);
    std::memcpy(addr_, found->ai_addr, length);
    addrLen_ = length;
}

void UdpSender::send(const std::uint8_t* bytes, std::size_t size) const
{
    if (fd_ < 0 || addrLen_ == 0) {
        return;
    }
    // A failed send is dropped: the next tick builds a fresh datagram.
    (void)::sendto(fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(addr_), addrLen_);
}

void UdpSender::closeSocket()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace tazu
