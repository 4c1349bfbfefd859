#pragma once
// The client role of our WebSocket layer (version 13) over a byte stream, on one io_context: the
// transport's opening (the TLS client handshake), the upgrade request and the check of its answer,
// messages out in masked frames of at most 128 KiB each, whole messages in, automatic answers to
// pings and to the peer's close frame.
// Every call and every callback runs on that context.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/error_code.hpp>

#include "platform/websocket/ByteStream.hpp"
#include "tazu/kit/websocket/WebSocketFrame.hpp"

namespace tazu {

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
public:
    struct Options {
        std::size_t maxMessage = 16 * 1024 * 1024;
        std::string host; // the Host header: "host:port"
        std::string path = "/";
    };

    enum class Stage { opening, upgrade, reading };

    struct Handlers {
        // The upgrade was accepted; messages may be sent and will arrive.
        std::function<void()> opened;
        // A whole message; text is handed over as received (the owner repairs UTF-8).
        std::function<void(WebSocketOpcode, std::string&&)> message;
        // The peer's close frame: its code (1005 when it gave none) and reason bytes. It has been answered.
        std::function<void(std::uint16_t code, std::string&& reason)> peerClosed;
        // The transport's opening, the upgrade or reading failed; ec is the transport's error when
        // there was one (end of stream included), else empty with a description.
        std::function<void(Stage, const asio::error_code&, const std::string&)> failed;
    };

    using Completion = std::function<void(const asio::error_code&)>;

    WebSocketClient(std::unique_ptr<ByteStream> stream, Options options);

    void start(Handlers handlers);
    // One whole message; the completion runs exactly once, never inline: with no error once the
    // bytes are written, or with an error when they were not (the connection ended or was cancelled
    // first, also for a send after that).
    void send(WebSocketOpcode opcode, std::string_view payload, Completion done = {});
    void close(std::uint16_t code, std::string_view reason);
    // Closes the socket at once; no handler runs afterwards. Sends not yet written complete with
    // operation_aborted.
    void cancel();

    ByteStream& stream() { return *stream_; }

private:
    struct Outgoing {
        std::string bytes;
        Completion done;
    };

    void sendUpgrade();
    void read();
    void onBytes(const asio::error_code& ec, std::size_t n);
    bool onUpgradeBytes();
    void handle(WebSocketEvent&& event);
    void enqueue(std::string bytes, Completion done);
    void flush();
    void fail(Stage stage, const asio::error_code& ec, const std::string& text);
    void completeLater(Completion done, const asio::error_code& ec);
    void closeSocket();

    std::unique_ptr<ByteStream> stream_;
    Options options_;
    Handlers handlers_;
    WebSocketFrameReader reader_;
    std::string key_;
    std::string head_;
    std::vector<char> buffer_;
    bool upgraded_ = false;
    bool closeSent_ = false;
    bool ended_ = false;
    bool cancelled_ = false;
    std::deque<Outgoing> queue_;
    Outgoing inFlight_; // kept apart so cancel() never frees bytes being written
    bool writing_ = false;
};

} // namespace tazu
