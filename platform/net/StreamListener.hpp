#pragma once
// A TCP listener on one io_context: all interfaces, IPv6 and IPv4 on one socket where the system
// has IPv6 (else IPv4 only), or one given address, accepting until cancelled. Creation makes the
// socket; binding and listening happen at start and report ready or failed through the state
// handler, on the context. A port in use is tried again after a delay, up to the given number of attempts, each retry
// announced first so that every service words its own log line.
//
// A failed accept() is tried again after a pause (100 ms, doubling up to 1 s), never at once: out
// of descriptors or kernel memory it would spin the context. The connections already open are not
// touched. Each episode of exhaustion is reported once, when a peer is accepted again: only then
// is there a descriptor to write a log line with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace tazu {

class StreamListener : public std::enable_shared_from_this<StreamListener> {
public:
    struct Options {
        std::uint16_t port = 0; // 0: a free port
        int attempts = 10;      // binding attempts in all while the port is in use
        std::chrono::steady_clock::duration retryDelay = std::chrono::milliseconds(400);
        bool reuseAddress = true;
    };
    using AcceptHandler = std::function<void(asio::ip::tcp::socket)>;
    // No error: listening. An error: the listener failed for good and is closed.
    using StateHandler = std::function<void(const asio::error_code&)>;
    struct Events {
        // The port is in use: retry `retry` (1 … attempts-1) follows after the delay.
        std::function<void(int retry, const asio::error_code&)> retrying;
        // accept() had run out of descriptors or memory (the first such error, and how many
        // accepts failed in the episode) and has just accepted a peer again.
        std::function<void(const asio::error_code&, std::uint64_t failures)> acceptResumed;
    };

    // Throws std::system_error when no socket can be created. With an address the listener takes
    // that one only (a loopback-only listener); without, every interface.
    StreamListener(asio::io_context& io, Options options, std::optional<asio::ip::address> address = std::nullopt);

    void start(AcceptHandler onAccept, StateHandler onState, Events events = {});
    void cancel();

    // The bound port (after a successful start).
    std::uint16_t port() const { return port_; }
    // accept() calls that failed so far (each one is followed by a pause).
    std::uint64_t failedAccepts() const { return failedAccepts_; }

private:
    void open(asio::error_code& ec);
    void bindAndListen(int attempt);
    void report(const asio::error_code& ec);
    void accept();
    void pauseAccepting(const asio::error_code& ec);
    void endPause();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer timer_; // the retry delay, then the accept pauses
    Options options_;
    std::optional<asio::ip::address> address_;
    bool v6_ = false;
    std::uint16_t port_ = 0;
    bool cancelled_ = false;
    AcceptHandler onAccept_;
    StateHandler onState_;
    Events events_;
    std::chrono::steady_clock::duration acceptPause_{};
    asio::error_code exhaustion_; // set from the first exhaustion error until a peer is accepted
    std::uint64_t episodeFailures_ = 0;
    std::uint64_t failedAccepts_ = 0;
};

} // namespace tazu
