/*
 * Connects to a host by trying its addresses one after another and hands the outcome to a callback
 * once. connect parses a literal directly or runs the resolver on its own thread; both ways post
 * to resolved on the executor, which starts tryNext. tryNext takes one endpoint per call until one
 * connects or the list ends. The state is touched without locks, so connect, cancel and the
 * executor's work must not run at the same time. An object serves one connect, as neither next_
 * nor the thread is reset.
 */
#include "platform/net/TcpConnector.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <asio/post.hpp>

namespace tazu {

TcpConnector::TcpConnector(asio::any_io_executor executor, Resolver resolver)
    : executor_(std::move(executor)), resolver_(std::move(resolver)), socket_(executor_)
{
}

TcpConnector::~TcpConnector()
{
    // Blocks until a lookup still in progress returns, since destroying a joinable thread ends the
    // process.
    if (resolving_.joinable()) {
        resolving_.join();
    }
}

Resolver TcpConnector::systemResolver()
{
    return [](const std::string& host, std::uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is passed as digits, so no service lookup is needed; AI_ADDRCONFIG leaves out
        // address families the machine has no address for.
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        addrinfo* list = nullptr;
        ResolveResult result;
        int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0) {
            result.eaiError = rc;
            return result;
        }
        for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
            asio::ip::tcp::endpoint endpoint;
            // The copied bytes include the family, which makes the endpoint IPv4 or IPv6; resize
            // then checks the length against it.
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.resize(a->ai_addrlen);
            result.endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(list);
        return result;
    };
}

std::string TcpConnector::errnoName(int code)
{
    const char* name = ::strerrorname_np(code);
    return name != nullptr ? std::string(name) : std::to_string(code);
}

void TcpConnector::connect(const std::string& host, std::uint16_t port, std::optional<asio::ip::address> localAddress,
                           Done done)
{
    port_ = port;
    local_ = localAddress;
    done_ = std::move(done);
    asio::error_code ec;
    // An address literal ("127.0.0.1", "::1", "[::1]") needs no resolver.
    std::string literal =
        host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    auto address = asio::ip::make_address(literal, ec);
    if (!ec) {
        // Posted so that done is not called from inside connect, just as with a lookup.
        asio::post(executor_, [self = shared_from_this(), address] {
            self->resolved({{asio::ip::tcp::endpoint(address, self->port_)}, 0});
        });
        return;
    }
    // The thread holds only a weak reference: a strong one could make it the last owner, and the
    // destructor would then join its own thread.
    std::weak_ptr<TcpConnector> weak = shared_from_this();
    resolving_ = std::thread([weak, resolver = resolver_, host, port, executor = executor_] {
        auto result = resolver(host, port);
        asio::post(executor, [weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) {
                self->resolved(std::move(result));
            }
        });
    });
}

void TcpConnector::resolved(ResolveResult result)
{
    if (cancelled_) {
        return;
    }
    if (result.eaiError != 0 || result.endpoints.empty()) {
        // Moved out first, so the callback stays intact while it runs even if it calls cancel,
        // which clears done_.
        auto done = std::move(done_);
        done(Failure{Failure::Kind::dns, result.eaiError != 0 ? result.eaiError : EAI_NONAME},
             asio::ip::tcp::socket(executor_));
        return;
    }
    endpoints_ = std::move(result.endpoints);
    lastError_ = ECONNREFUSED;
    tryNext();
}

void TcpConnector::tryNext()
{
    if (cancelled_) {
        return;
    }
    if (next_ >= endpoints_.size()) {
        auto done = std::move(done_);
        done(Failure{Failure::Kind::posix, lastError_}, asio::ip::tcp::socket(executor_));
        return;
    }
    auto endpoint = endpoints_[next_++];
    asio::error_code ec;
    socket_ = asio::ip::tcp::socket(executor_);
    socket_.open(endpoint.protocol(), ec);
    // Port 0 lets the system choose. A local address of the other family makes bind fail, which
    // skips this endpoint and moves on to the next.
    if (!ec && local_) {
        socket_.bind(asio::ip::tcp::endpoint(*local_, 0), ec);
    }
    if (ec) {
        // Only the last failure is kept: if the first endpoint times out and the second refuses,
        // ECONNREFUSED is reported.
        lastError_ = ec.value();
        tryNext();
        return;
    }
    socket_.async_connect(endpoint, [self = shared_from_this()](const asio::error_code& error) {
        if (self->cancelled_) {
            return;
        }
        if (error) {
            self->lastError_ = error.value();
            asio::error_code ignored;
            self->socket_.close(ignored);
            self->tryNext();
            return;
        }
        auto done = std::move(self->done_);
        done(std::nullopt, std::move(self->socket_));
    });
}

void TcpConnector::cancel()
{
    // A running lookup is not interrupted; its result is dropped in resolved. The flag also keeps
    // the aborted connect from moving on to the next endpoint.
    cancelled_ = true;
    done_ = nullptr;
    asio::error_code ignored;
    socket_.close(ignored);
}

} // namespace tazu
