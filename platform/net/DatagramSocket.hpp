#pragma once
// A UDP socket on one io_context, bound to one address (the IPv6 wildcard takes IPv4 peers too,
// where the system has IPv6), receiving until closed. Each datagram is handed over with its
// sender's address; the bytes are valid only during the call.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace tazu {

class DatagramSocket : public std::enable_shared_from_this<DatagramSocket> {
public:
    using ReceiveHandler = std::function<void(std::span<const std::uint8_t>, const asio::ip::udp::endpoint& sender)>;

    explicit DatagramSocket(asio::io_context& io);

    // Opens a socket of the address's family (close-on-exec) and binds it. The IPv6 wildcard
    // becomes a dual-stack socket, or the IPv4 wildcard where IPv6 is missing.
    asio::error_code bind(const asio::ip::address& address, std::uint16_t port);
    // The address actually bound (the IPv4 wildcard when IPv6 was missing).
    asio::ip::udp::endpoint localEndpoint() const;

    // Receives datagrams until close(); receive errors other than closing are skipped.
    void receive(ReceiveHandler onDatagram);
    void close();

private:
    void receiveNext();

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sender_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
    ReceiveHandler onDatagram_;
    bool closed_ = false;
};

} // namespace tazu
