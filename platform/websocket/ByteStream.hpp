#pragma once
// The byte stream under a WebSocket connection: plain TCP, or TLS over TCP. The connection's code
// is the same over both; only opening (the TLS handshake) and the reads and writes differ.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include <openssl/ssl.h>

namespace tazu {

class ByteStream {
public:
    using IoHandler = std::function<void(const asio::error_code&, std::size_t)>;

    virtual ~ByteStream() = default;

    // Completes the transport's own opening: the TLS handshake; plain TCP is open at once.
    virtual void open(std::function<void(const asio::error_code&)> done) = 0;
    // Reads what has arrived, or waits for the next bytes (or the end of the stream) and reads them.
    virtual void readSome(asio::mutable_buffer buffer, IoHandler done) = 0;
    // Lets the stream hear its socket a few milliseconds late, in step with other such streams,
    // where that costs its reader nothing (many small messages, nobody waiting on each). Streams
    // that cannot do so keep hearing it at once.
    virtual void paceReads() {}
    // Writes every buffer, in order, before calling back.
    virtual void write(const std::vector<asio::const_buffer>& buffers, IoHandler done) = 0;
    // Closes the socket; pending operations end with operation_aborted.
    virtual void close() = 0;

    virtual asio::any_io_executor executor() = 0;

    // Whether many small buffers should be joined before writing (each TLS write is one record).
    virtual bool prefersJoinedWrites() const = 0;

    // The bytes the peer's TCP has acknowledged so far (it moves while the peer reads), or nothing.
    virtual std::optional<std::uint64_t> bytesAcknowledged() = 0;

    // The TLS connection under the stream (its negotiated suite), or null for plain TCP.
    virtual SSL* tlsHandle() { return nullptr; }

    // The peer's address as text: IPv4 dotted, IPv6 without brackets, an IPv4-mapped IPv6
    // address as plain IPv4; "?" when it cannot be read.
    const std::string& peerAddress() const { return peerAddress_; }
    // The peer's address and port, "host:port" ("[v6]:port"), or "?".
    const std::string& peerEndpoint() const { return peerEndpoint_; }

    static std::string addressText(const asio::ip::address& address);

protected:
    void notePeer(const asio::ip::tcp::socket& socket);

private:
    std::string peerAddress_ = "?";
    std::string peerEndpoint_ = "?";
};

std::unique_ptr<ByteStream> makeTcpByteStream(asio::ip::tcp::socket socket);

// TLS server side over the socket, with a fresh SSL object from the context (the context's
// current settings, keys included, apply to this connection).
std::unique_ptr<ByteStream> makeTlsByteStream(asio::ip::tcp::socket socket, SSL_CTX* context);

// TLS client side over a connected socket: open() runs the client's handshake.
std::unique_ptr<ByteStream> makeTlsClientByteStream(asio::ip::tcp::socket socket, SSL_CTX* context);

} // namespace tazu
