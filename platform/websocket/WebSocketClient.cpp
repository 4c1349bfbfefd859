/*
 * Runs the client's side of a WebSocket connection over a ByteStream: it sends the HTTP upgrade,
 * checks the answer, then turns incoming bytes into events and outgoing messages into masked
 * frames. Reading is a chain, read() to onBytes() to handle() and back, with one read pending at a
 * time; writing goes through queue_, with one message in flight. closeSent_ stops further frames,
 * ended_ stops events to the handlers, and cancelled_ stops both. The client must be held by a
 * shared_ptr, and callers must wait for opened before sending, because send() does not check
 * upgraded_.
 */
#include "platform/websocket/WebSocketClient.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <asio/post.hpp>

#include "platform/random/RandomBytes.hpp"
#include "tazu/kit/text/Base64.hpp"
#include "tazu/kit/websocket/WebSocketHandshake.hpp"

namespace tazu {
namespace {

constexpr std::size_t readSize = 64 * 1024;
// A message goes out in frames of at most this size, as browsers send it: a peer that bounds the
// time a begun frame may take (the relay allows 10 s) never cuts a large message on a slow link.
constexpr std::size_t fragmentBytes = 128 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Compares whole items with the blanks around them removed: the list "keep-alive, Upgrade" has the
// token upgrade, while "upgrades" would not match it.
bool listHas(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (equalsIgnoringCase(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The server's answer head: status 101, the upgrade headers and the accept key for our key.
std::optional<std::string> upgradeRefusal(std::string_view head, std::string_view key)
{
    std::size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // Twelve characters are the nine of the prefix and three of the status: "HTTP/1.1 403
    // Forbidden" passes here and gives "status 403" below.
    if (!status.starts_with("HTTP/1.1 ") || status.size() < 12) {
        return "malformed answer";
    }
    if (status.substr(9, 3) != "101") {
        return "status " + std::string(status.substr(9, 3));
    }
    bool upgrade = false, connection = false, accept = false;
    std::string expected = WebSocketHandshake::acceptKey(key);
    // The caller leaves the last line's CRLF in the head, so lineEnd is a real position even when
    // no header follows the status line.
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (equalsIgnoringCase(name, "Upgrade")) {
            upgrade = equalsIgnoringCase(value, "websocket");
        } else if (equalsIgnoringCase(name, "Connection")) {
            connection = listHas(value, "upgrade");
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Accept")) {
            accept = value == expected;
        } else if (equalsIgnoringCase(name, "Sec-WebSocket-Extensions") ||
                   equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) {
            return "unrequested " + std::string(name); // we asked for neither
        }
    }
    if (!upgrade || !connection || !accept) {
        return "not a WebSocket upgrade";
    }
    return std::nullopt;
}

} // namespace

// Servers send their frames unmasked, so the reader must not ask for a mask.
WebSocketClient::WebSocketClient(std::unique_ptr<ByteStream> stream, Options options)
    : stream_(std::move(stream)), options_(std::move(options)),
      reader_({options_.maxMessage, /*requireMask=*/false, /*strictCloseFrames=*/false})
{
}

void WebSocketClient::start(Handlers handlers)
{
    handlers_ = std::move(handlers);
    buffer_.resize(readSize);
    stream_->open([self = shared_from_this()](const asio::error_code& ec) {
        // Checked before ec, so that an opening ended by cancel() is not reported as a failure.
        if (self->cancelled_ || self->ended_) {
            return;
        }
        if (ec) {
            self->fail(Stage::opening, ec, ec.message());
            return;
        }
        self->sendUpgrade();
        self->read();
    });
}

// key_ is kept because upgradeRefusal() derives the expected accept value from it. The request
// goes to enqueue() directly, since send() would wrap it in a frame.
void WebSocketClient::sendUpgrade()
{
    std::array<unsigned char, 16> nonce{};
    randomBytes(nonce.data(), nonce.size());
    key_ = Base64::encoded(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    std::string request = "GET " + options_.path + " HTTP/1.1\r\nHost: " + options_.host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    enqueue(std::move(request), {});
}

void WebSocketClient::read()
{
    stream_->readSome(asio::buffer(buffer_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->onBytes(ec, n); });
}

void WebSocketClient::onBytes(const asio::error_code& ec, std::size_t n)
{
    if (cancelled_ || ended_) {
        return;
    }
    if (ec) {
        fail(upgraded_ ? Stage::reading : Stage::upgrade, ec, ec.message());
        return;
    }
    std::string_view bytes(buffer_.data(), n);
    if (!upgraded_) {
        head_.append(bytes);
        if (!onUpgradeBytes()) {
            return;
        }
        // onUpgradeBytes() has already fed what followed the head; feeding this buffer as well
        // would give the reader HTTP text and repeat those bytes.
        bytes = {};
    }
    if (!bytes.empty()) {
        reader_.feed(bytes);
    }
    while (auto event = reader_.next()) {
        handle(std::move(*event));
        // A handler may have called cancel(), and a close or error event sets ended_; no further
        // event may reach the handlers then.
        if (cancelled_ || ended_) {
            return;
        }
    }
    if (!reader_.finished()) {
        read();
    }
}

// True once the upgrade is through and the bytes after its head have been fed to the reader.
bool WebSocketClient::onUpgradeBytes()
{
    std::size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (head_.size() > WebSocketHandshake::maxHeadBytes) {
            fail(Stage::upgrade, {}, "answer head too large");
        } else {
            read();
        }
        return false;
    }
    if (auto refusal = upgradeRefusal(std::string_view(head_).substr(0, end + 2), key_)) {
        fail(Stage::upgrade, {}, *refusal);
        return false;
    }
    upgraded_ = true;
    // The server's first frames may come in the same read as the head. They are set aside so that
    // opened runs before any message.
    std::string rest = head_.substr(end + 4);
    head_ = std::string();
    if (handlers_.opened) {
        handlers_.opened();
    }
    if (cancelled_ || ended_) {
        return false;
    }
    if (!rest.empty()) {
        reader_.feed(rest);
    }
    return true;
}

void WebSocketClient::handle(WebSocketEvent&& event)
{
    using Kind = WebSocketEvent::Kind;
    switch (event.kind) {
    case Kind::text:
    case Kind::binary:
        if (handlers_.message) {
            handlers_.message(event.kind == Kind::text ? WebSocketOpcode::text : WebSocketOpcode::binary,
                              std::move(event.payload));
        }
        break;
    // Once our close frame is queued, send() refuses the pong, so no pong follows the close.
    case Kind::ping: send(WebSocketOpcode::pong, event.payload); break;
    case Kind::pong: break;
    case Kind::close: {
        if (!closeSent_) {
            // Answer with the peer's code when it is one we may send, as the protocol asks.
            std::string payload = WebSocketFrame::isValidCloseCode(event.code)
                                      ? WebSocketFrame::closePayload(event.code, "")
                                      : std::string();
            // closeSent_ is set only after send(), which refuses everything once it is true.
            send(WebSocketOpcode::close, payload);
            closeSent_ = true;
        }
        ended_ = true;
        // Moved to a local because the handler may call cancel(), which clears handlers_ and would
        // otherwise destroy the function while it runs.
        auto handler = std::move(handlers_.peerClosed);
        if (handler) {
            handler(event.code, std::move(event.payload));
        }
        break;
    }
    case Kind::error:
        if (!closeSent_) {
            send(WebSocketOpcode::close, WebSocketFrame::closePayload(event.code, ""));
            closeSent_ = true;
        }
        // fail() leaves the stream open, so the close frame above can still go out.
        fail(Stage::reading, {}, event.payload);
        break;
    }
}

void WebSocketClient::send(WebSocketOpcode opcode, std::string_view payload, Completion done)
{
    // A refused message still gets its completion: operation_aborted after cancel(), not_connected
    // once a close was sent or the connection ended.
    if (cancelled_) {
        completeLater(std::move(done), asio::error::operation_aborted);
        return;
    }
    if (closeSent_ || (ended_ && opcode != WebSocketOpcode::close)) {
        completeLater(std::move(done), asio::error::not_connected);
        return;
    }
    enqueue(WebSocketFrame::maskedMessage(opcode, payload, fragmentBytes, fillRandom), std::move(done));
}

// Starts the closing handshake and keeps reading: messages already queued go out first, and
// peerClosed follows when the server's own close frame arrives.
void WebSocketClient::close(std::uint16_t code, std::string_view reason)
{
    if (cancelled_ || closeSent_ || ended_) {
        return;
    }
    send(WebSocketOpcode::close, WebSocketFrame::closePayload(code, reason));
    closeSent_ = true;
}

void WebSocketClient::enqueue(std::string bytes, Completion done)
{
    queue_.push_back({std::move(bytes), std::move(done)});
    flush();
}

void WebSocketClient::flush()
{
    // ended_ is not tested here, since the close answer may still be queued behind another message
    // when ended_ is set.
    if (writing_ || queue_.empty() || cancelled_) {
        return;
    }
    writing_ = true;
    // inFlight_ owns the bytes the buffers point to, so it must stay untouched until the write
    // calls back.
    inFlight_ = std::move(queue_.front());
    queue_.pop_front();
    std::vector<asio::const_buffer> buffers{asio::buffer(inFlight_.bytes)};
    stream_->write(buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        // Both are reset before done runs, because done may send again: that starts the next write
        // and fills inFlight_, and the flush() below then finds writing_ true and returns.
        self->writing_ = false;
        auto done = std::move(self->inFlight_.done);
        self->inFlight_ = {};
        // Also after cancel(): the message went out or it did not, and its sender learns which.
        if (done) {
            done(ec);
        }
        if (self->cancelled_) {
            return;
        }
        if (ec) {
            while (!self->queue_.empty()) {
                // Taken off the queue before its completion runs, as that may call cancel() or
                // send(), which change queue_.
                auto rest = std::move(self->queue_.front());
                self->queue_.pop_front();
                if (rest.done) {
                    rest.done(ec);
                }
            }
            return;
        }
        self->flush();
    });
}

void WebSocketClient::fail(Stage stage, const asio::error_code& ec, const std::string& text)
{
    // The first failure or close wins; later ones are not reported.
    if (ended_) {
        return;
    }
    ended_ = true;
    auto handler = std::move(handlers_.failed);
    if (handler) {
        handler(stage, ec, text);
    }
}

void WebSocketClient::cancel()
{
    if (cancelled_) {
        return;
    }
    // Set before the stream is closed, so that the callbacks this ends do not report a failure.
    cancelled_ = true;
    ended_ = true;
    handlers_ = Handlers{};
    // The message being written completes when its write returns (closing the socket ends it).
    for (auto& item : queue_) {
        completeLater(std::move(item.done), asio::error::operation_aborted);
    }
    queue_.clear();
    stream_->close();
}

// Posted so that a completion never runs inside its caller: cancel() is still walking queue_ when
// it calls this, and a completion may call back into the client.
void WebSocketClient::completeLater(Completion done, const asio::error_code& ec)
{
    if (done) {
        asio::post(stream_->executor(), [done = std::move(done), ec] { done(ec); });
    }
}

} // namespace tazu
