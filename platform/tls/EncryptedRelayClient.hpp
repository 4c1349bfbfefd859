#pragma once
// The companion side of the encrypted relay: one WebSocket connection to the Mac's encrypted relay
// listener over TLS 1.2 with the pairing token's pre-shared key. Its connection runs on the caller's
// queue (an io_context executor), and every event and send completion is delivered there. The many
// ways a connection ends come down to five events, and at most one of them (closed or failed) ends it.
//
// Destroying the client closes its socket; no event is delivered after that, nor after cancel()
// (the completions of sends still run, with an error).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/address.hpp>

#include "platform/net/TcpConnector.hpp"

namespace tazu {

// Where the client looks names up (tests give their own) and the local address it connects from.
struct EncryptedRelayClientOptions {
    Resolver resolver = TcpConnector::systemResolver();
    std::optional<asio::ip::address> localAddress;
};

class EncryptedRelayClient {
public:
    struct Failure {
        enum class Kind { unreachable, other, pskMismatch };
        Kind kind = Kind::other;
        std::string text; // unreachable: an errno name or "dns <EAI code>"; other: the error
        bool operator==(const Failure&) const = default;
    };

    struct Event {
        enum class Kind { ready, text, binary, closed, failed };
        Kind kind = Kind::ready;
        std::uint16_t cipherSuite = 0;    // ready
        std::string bytes;                // text (UTF-8, repaired) and binary
        std::optional<std::int64_t> code; // closed: present when the peer sent a close frame
        std::optional<std::string> reason;
        Failure failure; // failed
    };

    using EventSink = std::function<void(Event)>;
    using Completion = std::function<void(const asio::error_code&)>;

    using Options = EncryptedRelayClientOptions;

    // Nothing for a port outside 0...65535 or a host that forms no wss:// endpoint. Does not connect.
    static std::unique_ptr<EncryptedRelayClient> make(const std::string& host, std::int64_t port,
                                                      const std::string& token, asio::any_io_executor queue,
                                                      std::size_t maximumMessageSize, EventSink onEvent,
                                                      Options options = {});
    ~EncryptedRelayClient();
    EncryptedRelayClient(const EncryptedRelayClient&) = delete;
    EncryptedRelayClient& operator=(const EncryptedRelayClient&) = delete;

    // Connects. Called once; any thread.
    void start();
    // One whole message each; any thread. The completion runs exactly once on the queue, with the
    // error when the message was not sent: also for sends still queued when the connection ends or
    // is cancelled, and for a send after that.
    void sendText(std::string text, Completion done = {});
    void sendBinary(std::string bytes, Completion done = {});
    // No event after this, not even closed; sends not yet written complete with operation_aborted.
    // Any thread; the silence starts at once.
    void cancel();

    // A close code as the client reports it: the protocol's codes (1000...1015), application and
    // private codes (3000...4999) as they are, any other code 0.
    static std::int64_t code(std::uint16_t closeCode);

    class Connection;

private:
    explicit EncryptedRelayClient(std::shared_ptr<Connection> connection);
    std::shared_ptr<Connection> connection_;
};

} // namespace tazu
