/*
 * Opens a WebSocket over pre-shared-key TLS and turns what happens on it into events for a sink,
 * behind a client object that forwards to a shared Connection. Work is posted to the queue:
 * connect() gets a TCP socket, connected() wraps it in TLS and WebSocket layers, and their
 * callbacks end in deliver() or, for a closing event, finish(). Plain fields carry the state
 * without a lock, so the queue must run one handler at a time. silenced_ is the exception:
 * cancel() sets it from the calling thread, and it mutes the sink before the queued close has run.
 */
#include "platform/tls/EncryptedRelayClient.hpp"

#include <atomic>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>

#include "platform/tls/EncryptedRelayContexts.hpp"
#include "platform/websocket/WebSocketClient.hpp"
#include "tazu/kit/pairing/EncryptedRelay.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {

// The connection's state, shared with its asynchronous work; lives on the caller's queue.
class EncryptedRelayClient::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::string host, std::uint16_t port, std::string token, asio::any_io_executor queue,
               std::size_t maxMessage, EventSink sink, Options options)
        : host_(std::move(host)), port_(port), context_(EncryptedRelayContexts::client(token)),
          queue_(std::move(queue)), maxMessage_(maxMessage), sink_(std::move(sink)), options_(std::move(options))
    {
    }

    void start()
    {
        // The posted lambda shares ownership, so the Connection survives until it has run;
        // shared_from_this() works because make() creates the object with make_shared.
        asio::post(queue_, [self = shared_from_this()] { self->connect(); });
    }

    void send(WebSocketOpcode opcode, std::string bytes, Completion done)
    {
        asio::post(queue_,
                   [self = shared_from_this(), opcode, bytes = std::move(bytes), done = std::move(done)]() mutable {
                       // Tested first because shutDown() also sets finished_: after cancel() both
                       // conditions can hold, and the caller is to see operation_aborted rather
                       // than not_connected.
                       if (self->silenced_) {
                           if (done) {
                               done(asio::error::operation_aborted);
                           }
                           return;
                       }
                       // socket_ stays null until TCP has connected, so a send made right after
                       // start() may complete with not_connected instead of waiting. It is not
                       // reset when the connection ends, hence the test of finished_.
                       if (!self->socket_ || self->finished_) {
                           if (done) {
                               done(asio::error::not_connected);
                           }
                           return;
                       }
                       self->socket_->send(opcode, bytes, std::move(done));
                   });
    }

    // Silences at once (any thread), then closes on the queue.
    void cancel()
    {
        silenced_ = true;
        asio::post(queue_, [self = shared_from_this()] { self->shutDown(); });
    }

private:
    void connect()
    {
        if (silenced_) {
            return;
        }
        connector_ = std::make_shared<TcpConnector>(queue_, options_.resolver);
        // The callback owns the Connection, so the connector's answer finds it alive even when the
        // client object is already gone.
        connector_->connect(
            host_, port_, options_.localAddress,
            [self = shared_from_this()](std::optional<TcpConnector::Failure> failure, asio::ip::tcp::socket socket) {
                self->connected(failure, std::move(socket));
            });
    }

    void connected(std::optional<TcpConnector::Failure> failure, asio::ip::tcp::socket socket)
    {
        if (failure) {
            bool dns = failure->kind == TcpConnector::Failure::Kind::dns;
            finish(failedEvent({Failure::Kind::unreachable, dns ? "dns " + std::to_string(failure->code)
                                                                : TcpConnector::errnoName(failure->code)}));
            return;
        }
        WebSocketClient::Options options;
        options.maxMessage = maxMessage_;
        options.host = hostHeader();
        // The stream receives a bare context pointer. context_ is declared before socket_ and so
        // is destroyed after it; keep that order.
        socket_ = std::make_shared<WebSocketClient>(makeTlsClientByteStream(std::move(socket), context_.get()),
                                                    std::move(options));
        // The handlers go into socket_, which this object owns, so strong references here would
        // form a cycle. Locking keeps the Connection alive for the length of a callback.
        std::weak_ptr<Connection> weak = shared_from_this();
        WebSocketClient::Handlers handlers;
        handlers.opened = [weak] {
            if (auto self = weak.lock()) {
                self->opened();
            }
        };
        handlers.message = [weak](WebSocketOpcode opcode, std::string&& bytes) {
            if (auto self = weak.lock()) {
                self->received(opcode, std::move(bytes));
            }
        };
        handlers.peerClosed = [weak](std::uint16_t code, std::string&& reason) {
            if (auto self = weak.lock()) {
                self->peerClosed(code, std::move(reason));
            }
        };
        handlers.failed = [weak](WebSocketClient::Stage stage, const asio::error_code& ec, const std::string& text) {
            if (auto self = weak.lock()) {
                self->failed(stage, ec, text);
            }
        };
        socket_->start(std::move(handlers));
    }

    // Brackets a bare IPv6 address so its colons are not taken for the port's: "::1" with port
    // 8443 gives "[::1]:8443", while "relay.local" gives "relay.local:8443". A colon was found
    // before front() is called, so the string is not empty there.
    std::string hostHeader() const
    {
        bool v6 = host_.find(':') != std::string::npos && host_.front() != '[';
        return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    }

    void opened()
    {
        if (silenced_ || finished_) {
            return;
        }
        Event event;
        event.kind = Event::Kind::ready;
        // The two-byte protocol number of the suite, 0x00A8 for PSK-AES128-GCM-SHA256 for example;
        // it stays 0 when the stream has no TLS handle or no current cipher.
        if (SSL* ssl = socket_->stream().tlsHandle()) {
            if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
                event.cipherSuite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
            }
        }
        deliver(std::move(event));
    }

    void received(WebSocketOpcode opcode, std::string&& bytes)
    {
        Event event;
        if (opcode == WebSocketOpcode::text) {
            event.kind = Event::Kind::text;
            event.bytes = UTF8::isValid(bytes) ? std::move(bytes) : UTF8::repaired(bytes);
        } else {
            event.kind = Event::Kind::binary;
            event.bytes = std::move(bytes);
        }
        deliver(std::move(event));
    }

    // The event's code is set even when it maps to 0, as 2000 does, so its presence tells a close
    // frame from a stream that just ended. An empty reason is left unset.
    void peerClosed(std::uint16_t code, std::string&& reason)
    {
        Event event;
        event.kind = Event::Kind::closed;
        // A close frame without a payload still has a code on the platform's side: the "no status" one.
        event.code = EncryptedRelayClient::code(code);
        if (!reason.empty()) {
            event.reason = UTF8::isValid(reason) ? std::move(reason) : UTF8::repaired(reason);
        }
        finish(std::move(event));
    }

    void failed(WebSocketClient::Stage stage, const asio::error_code& ec, const std::string& text)
    {
        using Stage = WebSocketClient::Stage;
        // The stream ending without a close frame is the platform's cancelled state: closed, no code.
        bool endOfStream = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        // Limited to the reading stage: the same end during the opening goes to classify() and
        // becomes pskMismatch.
        if (endOfStream && stage == Stage::reading) {
            Event event;
            event.kind = Event::Kind::closed;
            finish(std::move(event));
            return;
        }
        finish(failedEvent(classify(stage, ec, text)));
    }

    static Failure classify(WebSocketClient::Stage stage, const asio::error_code& ec, const std::string& text)
    {
        // Every TLS failure reads as a key that does not match: that is what a user can act on.
        bool tls = ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
        // During the opening a plain socket error counts as a mismatch too: ECONNRESET gives
        // pskMismatch there and unreachable once messages are being read. An opening failure
        // without an error code falls through to other, with its text.
        if (tls || (stage == WebSocketClient::Stage::opening && ec)) {
            return {Failure::Kind::pskMismatch, {}};
        }
        if (ec && ec.category() == asio::system_category()) {
            return {Failure::Kind::unreachable, TcpConnector::errnoName(ec.value())};
        }
        return {Failure::Kind::other, ec ? ec.message() : text};
    }

    static Event failedEvent(Failure failure)
    {
        Event event;
        event.kind = Event::Kind::failed;
        event.failure = std::move(failure);
        return event;
    }

    void deliver(Event event)
    {
        if (silenced_ || finished_) {
            return;
        }
        sink_(std::move(event));
    }

    // The one terminal event, then the connection is closed and later callbacks are ignored.
    void finish(Event event)
    {
        if (silenced_ || finished_) {
            return;
        }
        // Set before the sink runs, so whatever shutDown() provokes in the socket finds the flag
        // and cannot produce a second closing event.
        finished_ = true;
        sink_(std::move(event));
        shutDown();
    }

    // Runs from finish() and again for a later cancel(), so cancelling the connector and the
    // socket must tolerate repetition. Setting finished_ here covers the path that skipped
    // finish().
    void shutDown()
    {
        finished_ = true;
        if (connector_) {
            connector_->cancel();
        }
        if (socket_) {
            socket_->cancel();
        }
    }

    std::string host_;
    std::uint16_t port_;
    SslContextPtr context_;
    asio::any_io_executor queue_;
    std::size_t maxMessage_;
    EventSink sink_;
    Options options_;
    std::shared_ptr<TcpConnector> connector_;
    std::shared_ptr<WebSocketClient> socket_;
    bool finished_ = false;
    std::atomic<bool> silenced_{false};
};

std::unique_ptr<EncryptedRelayClient> EncryptedRelayClient::make(const std::string& host, std::int64_t port,
                                                                 const std::string& token, asio::any_io_executor queue,
                                                                 std::size_t maximumMessageSize, EventSink onEvent,
                                                                 Options options)
{
    // Checked before narrowing: 65536 would otherwise wrap to 0 and -1 to 65535.
    if (port < 0 || port > 65535) {
        return nullptr;
    }
    auto p = static_cast<std::uint16_t>(port);
    if (!EncryptedRelay::endpoint(host, p, "/")) {
        return nullptr;
    }
    // The endpoint's host form ("[::1]") is what the connector is given.
    std::string bare =
        host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    // The private constructor is out of make_unique's reach, hence the plain new.
    return std::unique_ptr<EncryptedRelayClient>(new EncryptedRelayClient(std::make_shared<Connection>(
        bare, p, token, std::move(queue), maximumMessageSize, std::move(onEvent), std::move(options))));
}

EncryptedRelayClient::EncryptedRelayClient(std::shared_ptr<Connection> connection) : connection_(std::move(connection))
{
}

EncryptedRelayClient::~EncryptedRelayClient()
{
    connection_->cancel();
}

void EncryptedRelayClient::start()
{
    connection_->start();
}

void EncryptedRelayClient::sendText(std::string text, Completion done)
{
    connection_->send(WebSocketOpcode::text, std::move(text), std::move(done));
}

void EncryptedRelayClient::sendBinary(std::string bytes, Completion done)
{
    connection_->send(WebSocketOpcode::binary, std::move(bytes), std::move(done));
}

void EncryptedRelayClient::cancel()
{
    connection_->cancel();
}

std::int64_t EncryptedRelayClient::code(std::uint16_t closeCode)
{
    // 1006 and 4000 pass unchanged; 999, 1016 and 2999 fall outside both ranges and become 0.
    if ((closeCode >= 1000 && closeCode <= 1015) || (closeCode >= 3000 && closeCode <= 4999)) {
        return closeCode;
    }
    return 0;
}

} // namespace tazu
