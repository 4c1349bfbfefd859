#pragma once
// An outgoing TCP connection on a service's queue: the host resolved by a resolver the caller may
// replace (tests never ask the system's), then each address tried in turn, optionally from a given
// local address. The outcome comes back on the socket's executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

namespace tazu {

struct ResolveResult {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    int eaiError = 0; // getaddrinfo's EAI_* code when resolution failed
};

// Blocking; called off the queue for names, never for address literals.
using Resolver = std::function<ResolveResult(const std::string& host, std::uint16_t port)>;

class TcpConnector : public std::enable_shared_from_this<TcpConnector> {
public:
    struct Failure {
        enum class Kind { dns, posix } kind = Kind::posix;
        int code = 0; // EAI_* for dns, errno for posix
    };
    using Done = std::function<void(std::optional<Failure>, asio::ip::tcp::socket)>;

    TcpConnector(asio::any_io_executor executor, Resolver resolver = systemResolver());
    ~TcpConnector();

    // Calls done once, on the executor, unless cancel() came first.
    void connect(const std::string& host, std::uint16_t port, std::optional<asio::ip::address> localAddress, Done done);
    void cancel();

    static Resolver systemResolver();
    // "ECONNREFUSED" and the like; the number when the name is unknown.
    static std::string errnoName(int code);

private:
    void resolved(ResolveResult result);
    void tryNext();

    asio::any_io_executor executor_;
    Resolver resolver_;
    std::thread resolving_;
    asio::ip::tcp::socket socket_;
    std::uint16_t port_ = 0;
    std::optional<asio::ip::address> local_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::size_t next_ = 0;
    int lastError_ = 0;
    Done done_;
    bool cancelled_ = false;
};

} // namespace tazu
