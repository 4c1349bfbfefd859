#pragma once
// One server-side WebSocket connection (version 13) over a byte stream, living on one io_context
// (its service's serial queue): the opening handshake with a caller's check, the read loop that
// hands whole messages over, automatic answers to pings and close frames, and one write in flight
// with a bounded queue behind it. Every call and every callback runs on that context.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include <asio/steady_timer.hpp>

#include "platform/websocket/ByteStream.hpp"
#include "tazu/kit/text/PieceText.hpp"
#include "tazu/kit/websocket/WebSocketFrame.hpp"
#include "tazu/kit/websocket/WebSocketHandshake.hpp"

namespace tazu {

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    // What became of a send: written at once, queued behind the write in flight, or dropped
    // (the connection is closing, or the send would pass the unsent limit and closed it).
    enum class SendOutcome { sent, queued, dropped };

    struct Options {
        std::size_t maxMessage = 16 * 1024 * 1024;
        // Unsent bytes above this close the connection with 1013 instead of queueing without bound.
        std::size_t maxUnsent = 32 * 1024 * 1024;
        // Vets the upgrade request; an answer is the reason for refusing it (403).
        std::function<std::optional<std::string>(const WebSocketHandshakeRequest&)> checkHandshake;
        // The transport's opening (the TLS handshake) and the upgrade request must be done within
        // this time, or the socket is closed without an answer. Zero: no limit.
        std::chrono::milliseconds handshakeDeadline{0};
        // A frame whose first bytes have been read must be whole within this time, not counting
        // while reading is paused, or reading fails and the socket is closed. Zero: no limit.
        std::chrono::milliseconds frameDeadline{0};
    };

    struct Handlers {
        // A whole text (UTF-8, invalid sequences replaced by U+FFFD) or binary message.
        std::function<void(WebSocketOpcode, std::string&&)> message;
        // The peer sent a close frame; it has been answered, and nothing more will be read.
        std::function<void(std::uint16_t code, const std::string& reason)> peerClosed;
        // Reading failed: transport error, end of stream, or a protocol error (already answered
        // with a close frame). Not raised once the connection is closing or cancelled.
        std::function<void(const std::string& error)> receiveError;
        // Bytes of messages whose write has completed, successfully or not.
        std::function<void(std::size_t bytes)> written;
        // The socket is closed (refused handshake, failure or cancel). Raised once, never inline.
        std::function<void()> ended;
    };

    WebSocketConnection(std::unique_ptr<ByteStream> stream, Options options);
    ~WebSocketConnection();

    // Opens the transport, reads and answers the handshake, then reads messages.
    void start(Handlers handlers);

    // Message bytes may be shared between connections: a fan-out never copies them.
    SendOutcome send(WebSocketOpcode opcode, std::shared_ptr<const std::string> bytes);
    // A text whose pieces are written where they are, one after the other, in one frame.
    SendOutcome send(WebSocketOpcode opcode, std::shared_ptr<const PieceText> text);
    SendOutcome sendText(std::string text);
    // Sends a close frame next: messages not yet being written are given up (reported through
    // `written`), so the frame never waits behind a backlog. `sent` runs once it has been written
    // or the connection ended first. Nothing is sent after it.
    SendOutcome close(std::uint16_t code, std::string_view reason, std::function<void()> sent = {});
    // Closes the socket. A close frame still being written is given up to a second to go out.
    void cancel();

    // Stops asking the stream for more bytes (the peer meets TCP back-pressure) and goes on. What
    // was already read is still handed over; pings and close frames are answered once reading goes on.
    void pauseReading();
    void resumeReading();
    bool isReadingPaused() const { return readPaused_; }
    // The peer's messages may be heard a few milliseconds late, with other paced connections'
    // (ByteStream::paceReads).
    void paceReads() { stream_->paceReads(); }

    bool isOpen() const { return state_ == State::open; }
    std::size_t unsentBytes() const { return unsent_; }
    // The bytes the peer has acknowledged so far: it moves while the peer reads, also between the
    // completions of our (large) writes.
    std::optional<std::uint64_t> bytesAcknowledged() { return stream_->bytesAcknowledged(); }
    // A send would have passed the unsent limit: the connection closed itself with 1013.
    bool overflowed() const { return overflowed_; }
    const std::string& peerAddress() const { return stream_->peerAddress(); }
    const std::string& peerEndpoint() const { return stream_->peerEndpoint(); }

private:
    enum class State { opening, handshaking, open, closed };

    struct Outgoing {
        WebSocketFrame::Header header;
        std::string owned;                         // text and control payloads
        std::shared_ptr<const std::string> shared; // payloads shared between connections
        std::shared_ptr<const PieceText> pieces;   // the same, in pieces
        std::size_t counted = 0;                   // message bytes reported through `written`
        std::function<void()> sent;                // close frames
        std::string_view payload() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
        std::size_t size() const { return pieces ? pieces->size() : payload().size(); }
        template <typename F> void forEachPiece(F&& use) const
        {
            if (!pieces) {
                use(payload());
                return;
            }
            for (auto piece : pieces->pieces()) {
                use(piece);
            }
        }
    };

    void armDeadline(std::chrono::milliseconds limit);
    void disarmDeadline();
    void onDeadline();
    // Bounds the frame being read, if any; `newFrame`: the time runs afresh.
    void timeFrame(bool newFrame);
    void fitReadBuffer(std::size_t used);
    void readHandshake();
    void onHandshakeBytes(std::size_t n);
    void refuse(const WebSocketHandshake::Refusal& refusal);
    void readFrames();
    void onFrameBytes(const asio::error_code& ec, std::size_t n);
    void handle(WebSocketEvent&& event);
    void fail(const std::string& error);

    void dropBacklog();
    SendOutcome enqueue(Outgoing item);
    void writeRaw(std::string bytes);
    void flush();
    void onWritten(const asio::error_code& ec, std::size_t items);
    void closeSocket();

    std::unique_ptr<ByteStream> stream_;
    Options options_;
    Handlers handlers_;
    State state_ = State::opening;
    WebSocketFrameReader reader_;

    std::string head_;
    // Starts small and grows while reads fill it; an idle connection holds little.
    std::vector<char> readBuffer_;
    bool readPending_ = false;
    bool readPaused_ = false;
    // Bounds the handshakes, then the frame being read. A generation tells a stale expiry from the
    // current one.
    std::unique_ptr<asio::steady_timer> deadlineTimer_;
    std::uint64_t deadlineGeneration_ = 0;
    bool deadlineArmed_ = false;

    std::deque<Outgoing> queue_;
    std::size_t inFlight_ = 0; // items of queue_ being written
    std::string joined_;       // the batch in flight, when the stream wants joined writes
    std::vector<asio::const_buffer> writeBuffers_;
    std::vector<std::pair<std::size_t, std::size_t>> joinedRanges_;
    std::vector<std::size_t> writeOrder_;
    std::vector<asio::const_buffer> directBuffers_;
    std::size_t unsent_ = 0;
    bool closeQueued_ = false;
    bool overflowed_ = false;
    bool cancelRequested_ = false;
    bool endedRaised_ = false;
    std::unique_ptr<asio::steady_timer> lingerTimer_;
};

} // namespace tazu
