/*
 * Binds a UDP socket and keeps one asynchronous read pending, each completion starting the next,
 * so the single buffer and sender field serve one datagram at a time. A shared_ptr must own the
 * object before receive is called, because the pending read holds a reference that keeps it alive.
 */
#include "platform/net/DatagramSocket.hpp"

#include <asio/ip/v6_only.hpp>

#include "platform/net/CloseOnExec.hpp"

namespace tazu {

DatagramSocket::DatagramSocket(asio::io_context& io) : socket_(io) {}

asio::error_code DatagramSocket::bind(const asio::ip::address& address, std::uint16_t port)
{
    asio::error_code ec;
    asio::ip::address bound = address;
    if (address.is_v6() && address.is_unspecified()) {
        socket_.open(asio::ip::udp::v6(), ec);
        if (!ec) {
            socket_.set_option(asio::ip::v6_only(false), ec);
        }
        // A failed open and a failed switch to dual-stack end alike: the socket is closed, so the
        // is_open test below opens an IPv4 one.
        if (ec) {
            asio::error_code ignored;
            socket_.close(ignored);
            bound = asio::ip::address_v4::any();
        }
    }
    if (!socket_.is_open()) {
        socket_.open(bound.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        if (ec) {
            return ec;
        }
    }
    closeOnExec(socket_.native_handle());
    socket_.bind({bound, port}, ec);
    if (ec) {
        asio::error_code ignored;
        socket_.close(ignored);
    }
    return ec;
}

asio::ip::udp::endpoint DatagramSocket::localEndpoint() const
{
    asio::error_code ec;
    return socket_.local_endpoint(ec);
}

void DatagramSocket::receive(ReceiveHandler onDatagram)
{
    onDatagram_ = std::move(onDatagram);
    receiveNext();
}

void DatagramSocket::close()
{
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
}

void DatagramSocket::receiveNext()
{
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_, [self = shared_from_this()](const asio::error_code& ec, std::size_t size) {
            // A read that completed just before close() can still arrive here without an error,
            // hence the separate flag.
            if (self->closed_ || ec == asio::error::operation_aborted || !self->socket_.is_open()) {
                return;
            }
            if (!ec && self->onDatagram_) {
                self->onDatagram_(std::span<const std::uint8_t>(self->buffer_.data(), size), self->sender_);
            }
            self->receiveNext();
        });
}

} // namespace tazu
