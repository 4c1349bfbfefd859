/*
 * Opens a TCP socket, binds and listens on it, then hands over connections one at a time, each
 * finished accept starting the next. The object must be held by a shared_ptr before start(), since
 * the pending accept, the retry timer and the posted state report keep it alive through
 * shared_from_this(). Each of those callbacks checks cancelled_ before doing more.
 */
#include "platform/websocket/StreamListener.hpp"

#include <system_error>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include "platform/net/CloseOnExec.hpp"

namespace tazu {

StreamListener::StreamListener(asio::io_context& io, Options options) : acceptor_(io), options_(options)
{
    asio::error_code ec;
    acceptor_.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
        // This must come before bind. If it is refused, the socket is closed so that the same
        // acceptor can be opened for IPv4.
        acceptor_.set_option(asio::ip::v6_only(false), ec);
        v6_ = !ec;
        if (ec) {
            acceptor_.close();
        }
    }
    if (!v6_) {
        acceptor_.open(asio::ip::tcp::v4(), ec);
        if (ec) {
            throw std::system_error(ec);
        }
    }
    closeOnExec(acceptor_.native_handle());
}

void StreamListener::start(AcceptHandler onAccept, StateHandler onState)
{
    onAccept_ = std::move(onAccept);
    asio::error_code ec;
    acceptor_.set_option(asio::socket_base::reuse_address(options_.reuseAddress), ec);
    auto any = v6_ ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
    // Each step runs only while ec is clear, so the first failure skips the rest and is the one
    // reported.
    if (!ec) {
        acceptor_.bind({any, options_.port}, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        // With port 0 the system picks the port, so it is read back from the socket.
        port_ = acceptor_.local_endpoint(ec).port();
    }
    if (ec) {
        asio::error_code ignored;
        acceptor_.close(ignored);
    } else {
        accept();
    }
    // The state is reported from the context, as a system listener reports it.
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), onState = std::move(onState), ec] {
        if (!self->cancelled_ && onState) {
            onState(ec);
        }
    });
}

void StreamListener::cancel()
{
    cancelled_ = true;
    asio::error_code ec;
    // This ends the pending accept, whose callback then sees cancelled_ and starts no other.
    acceptor_.close(ec);
}

void StreamListener::accept()
{
    acceptor_.async_accept([self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (self->cancelled_ || !self->acceptor_.is_open()) {
            return;
        }
        if (!ec) {
            closeOnExec(socket.native_handle());
            if (self->onAccept_) {
                self->onAccept_(std::move(socket));
            }
            // If the handler called cancel(), this accept fails on the closed acceptor and its
            // callback stops at the first check.
            self->accept();
            return;
        }
        // Per-connection errors (a peer that reset, no descriptors left) do not end the listener;
        // a short pause keeps an exhausted descriptor table from spinning the queue.
        auto timer =
            std::make_shared<asio::steady_timer>(self->acceptor_.get_executor(), std::chrono::milliseconds(50));
        timer->async_wait([self, timer](const asio::error_code&) {
            if (!self->cancelled_) {
                self->accept();
            }
        });
    });
}

} // namespace tazu
