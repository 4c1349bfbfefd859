/*
 * Runs a listener as a chain of callbacks on one io_context. start binds and posts the outcome; a
 * port in use goes through timer_ back to bindAndListen, and any other result goes to report,
 * which begins accepting on success. From then on each completed accept arms the next, directly or
 * after a pause on timer_. The two uses of the timer cannot overlap, since accepting begins only
 * when binding is over. Pending callbacks hold a shared_ptr to the listener, so it must be owned
 * by one before start is called.
 */
#include "platform/net/StreamListener.hpp"

#include <cerrno>
#include <system_error>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

#include "platform/net/CloseOnExec.hpp"

namespace tazu {
namespace {

constexpr auto firstAcceptPause = std::chrono::milliseconds(100);
constexpr auto longestAcceptPause = std::chrono::seconds(1);

// The process or the system is out of something accept() needs; it comes back when connections end.
bool isExhaustion(const asio::error_code& ec)
{
    // Error numbers mean something only within their category; another category could use the same
    // values.
    if (ec.category() != asio::system_category()) {
        return false;
    }
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
    }
}

} // namespace

StreamListener::StreamListener(asio::io_context& io, Options options, std::optional<asio::ip::address> address)
    : acceptor_(io), timer_(io), options_(options), address_(address)
{
    asio::error_code ec;
    open(ec);
    if (ec) {
        throw std::system_error(ec);
    }
}

void StreamListener::open(asio::error_code& ec)
{
    if (address_) {
        acceptor_.open(address_->is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
        if (!ec) {
            closeOnExec(acceptor_.native_handle());
        }
        return;
    }
    // One dual-stack socket takes every interface (IPv4 peers arrive as mapped addresses); a system
    // without IPv6 gets a plain IPv4 socket.
    acceptor_.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
        acceptor_.set_option(asio::ip::v6_only(false), ec);
        // v6_ also decides the wildcard address used in bindAndListen, so it must match the socket
        // that was really opened.
        v6_ = !ec;
        if (ec) {
            asio::error_code ignored;
            // Closed first because opening an acceptor that is already open fails.
            acceptor_.close(ignored);
        }
    }
    if (!v6_) {
        acceptor_.open(asio::ip::tcp::v4(), ec);
        if (ec) {
            return;
        }
    }
    closeOnExec(acceptor_.native_handle());
}

void StreamListener::start(AcceptHandler onAccept, StateHandler onState, Events events)
{
    onAccept_ = std::move(onAccept);
    onState_ = std::move(onState);
    events_ = std::move(events);
    bindAndListen(1);
}

void StreamListener::bindAndListen(int attempt)
{
    asio::error_code ec;
    if (!acceptor_.is_open()) {
        open(ec); // a retry: the failed attempt's socket was closed
    }
    if (!ec) {
        // Must precede bind to have an effect on it. From here each step runs only if the ones
        // before succeeded, so ec keeps the first error.
        acceptor_.set_option(asio::socket_base::reuse_address(options_.reuseAddress), ec);
    }
    auto any = address_ ? *address_
               : v6_    ? asio::ip::address(asio::ip::address_v6::any())
                        : asio::ip::address(asio::ip::address_v4::any());
    if (!ec) {
        acceptor_.bind({any, options_.port}, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        // Read back from the socket, because with port 0 the system picks the number during bind.
        port_ = acceptor_.local_endpoint(ec).port();
    }
    if (ec) {
        asio::error_code ignored;
        // Leaves the acceptor closed, which is how a later attempt knows to open a new socket.
        acceptor_.close(ignored);
    }
    // The outcome is reported from the context, as a system listener reports it.
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), ec, attempt] {
        if (self->cancelled_) {
            return;
        }
        // attempt counts from 1: with 10 attempts, failures 1 to 9 schedule another try and the
        // tenth is reported as final.
        if (ec == asio::error::address_in_use && attempt < self->options_.attempts) {
            if (self->events_.retrying) {
                self->events_.retrying(attempt, ec);
            }
            self->timer_.expires_after(self->options_.retryDelay);
            self->timer_.async_wait([self, attempt](const asio::error_code& waited) {
                if (!waited && !self->cancelled_) {
                    self->bindAndListen(attempt + 1);
                }
            });
            return;
        }
        self->report(ec);
    });
}

void StreamListener::report(const asio::error_code& ec)
{
    if (!ec) {
        // The accept is already pending when the state handler hears of success; a handler that
        // calls cancel aborts it.
        accept();
    }
    if (onState_) {
        onState_(ec);
    }
}

void StreamListener::cancel()
{
    // Final, as the flag is never cleared. It is needed besides the two calls below because a
    // completion already queued can still arrive without an error.
    cancelled_ = true;
    timer_.cancel();
    asio::error_code ec;
    acceptor_.close(ec);
}

void StreamListener::accept()
{
    acceptor_.async_accept([self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (self->cancelled_ || !self->acceptor_.is_open()) {
            return;
        }
        if (ec) {
            self->pauseAccepting(ec);
            return;
        }
        self->endPause();
        closeOnExec(socket.native_handle());
        if (self->onAccept_) {
            self->onAccept_(std::move(socket));
        }
        // Armed after the handler returns, so one accept is outstanding at a time. If the handler
        // cancelled, this one fails on the closed acceptor and its callback stops at the flag.
        self->accept();
    });
}

void StreamListener::pauseAccepting(const asio::error_code& ec)
{
    // A failed accept is never retried at once: an exhausted descriptor table would spin the queue.
    failedAccepts_ += 1;
    episodeFailures_ += 1;
    // Keeps the first exhaustion error, while every failure counts: ECONNABORTED followed by two
    // EMFILE is later announced as EMFILE with 3 failures.
    if (isExhaustion(ec) && !exhaustion_) {
        exhaustion_ = ec;
    }
    const bool episodeStarts = acceptPause_ == std::chrono::steady_clock::duration{};
    // Successive pauses are 100, 200, 400, 800 and then 1000 ms, where the doubled 1600 is capped.
    acceptPause_ = episodeStarts ? std::chrono::steady_clock::duration(firstAcceptPause)
                                 : std::min<std::chrono::steady_clock::duration>(acceptPause_ * 2, longestAcceptPause);
    timer_.expires_after(acceptPause_);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& waited) {
        if (!waited && !self->cancelled_) {
            self->accept();
        }
    });
}

void StreamListener::endPause()
{
    // An episode without exhaustion ends silently, but its count and pause are still reset so that
    // the next one starts at the shortest pause.
    if (exhaustion_ && events_.acceptResumed) {
        events_.acceptResumed(exhaustion_, episodeFailures_);
    }
    exhaustion_ = {};
    episodeFailures_ = 0;
    acceptPause_ = {};
}

} // namespace tazu
