#pragma once
// A TCP listener on one io_context: all interfaces, IPv6 and IPv4 on one socket where the system
// has IPv6 (else IPv4 only), accepting until cancelled. Creation makes the socket; binding and
// listening happen at start and report ready or failed through the state handler, on the context.
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tazu {

class StreamListener : public std::enable_shared_from_this<StreamListener> {
public:
    struct Options {
        std::uint16_t port = 0; // 0: a free port
        bool reuseAddress = true;
    };
    using AcceptHandler = std::function<void(asio::ip::tcp::socket)>;
    // No error: listening. An error: the listener failed and is closed.
    using StateHandler = std::function<void(const asio::error_code&)>;

    // Throws std::system_error when no socket can be created.
    StreamListener(asio::io_context& io, Options options);

    void start(AcceptHandler onAccept, StateHandler onState);
    void cancel();

    // The bound port (after a successful start).
    std::uint16_t port() const { return port_; }

private:
    void accept();

    asio::ip::tcp::acceptor acceptor_;
    Options options_;
    bool v6_ = false;
    std::uint16_t port_ = 0;
    bool cancelled_ = false;
    AcceptHandler onAccept_;
};

} // namespace tazu
