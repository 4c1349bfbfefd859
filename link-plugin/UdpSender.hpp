#pragma once
// The sender thread's socket and resolved destination.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "link-plugin/LinkConfig.hpp"

namespace tazu {

class UdpSender {
public:
    UdpSender() = default;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    ~UdpSender() { closeSocket(); }

    // Resolves the target and opens a socket for it; nothing happens while the target is unchanged.
    void retarget(const LinkTarget& target);
    // One datagram, never waiting; dropped when there is no destination or the send fails.
    void send(const std::uint8_t* bytes, std::size_t size) const;

private:
    void closeSocket();

    int fd_ = -1;
    alignas(sockaddr_storage) unsigned char addr_[128] = {};
    socklen_t addrLen_ = 0;
    std::string key_;
};

} // namespace tazu
