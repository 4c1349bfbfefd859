#include "platform/websocket/ByteStream.hpp"

#include <new>
#include <type_traits>

#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include "platform/net/TcpProgress.hpp"

namespace tazu {

std::string ByteStream::addressText(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

void ByteStream::notePeer(const asio::ip::tcp::socket& socket)
{
    asio::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return;
    }
    peerAddress_ = addressText(endpoint.address());
    bool v6 = peerAddress_.find(':') != std::string::npos;
    peerEndpoint_ = (v6 ? "[" + peerAddress_ + "]" : peerAddress_) + ":" + std::to_string(endpoint.port());
}

namespace {

asio::ip::tcp::socket& lowestLayer(asio::ip::tcp::socket& s)
{
    return s;
}

asio::ip::tcp::socket& lowestLayer(asio::ssl::stream<asio::ip::tcp::socket>& s)
{
    return s.next_layer();
}

// The same byte stream over a plain socket or a TLS stream on one.
template <typename Stream> class AsioByteStream final : public ByteStream {
public:
    template <typename... Args> explicit AsioByteStream(Args&&... args) : stream_(std::forward<Args>(args)...)
    {
        noteOpened();
    }

    // A TLS stream that opens with the given side's handshake.
    template <typename... Args>
    AsioByteStream(asio::ssl::stream_base::handshake_type side, Args&&... args)
        : side_(side), stream_(std::forward<Args>(args)...)
    {
        noteOpened();
    }

    void noteOpened()
    {
        asio::error_code ec;
        lowestLayer(stream_).set_option(asio::ip::tcp::no_delay(true), ec);
        if constexpr (!isTls) {
            stream_.non_blocking(true, ec); // readSomeWhenReady's read never blocks the queue
        }
        notePeer(lowestLayer(stream_));
    }

    void open(std::function<void(const asio::error_code&)> done) override
    {
        if constexpr (isTls) {
            stream_.async_handshake(side_, std::move(done));
        } else {
            done({});
        }
    }

    void readSome(asio::mutable_buffer buffer, IoHandler done) override
    {
        stream_.async_read_some(buffer, std::move(done));
    }

    void readSomeWhenReady(asio::mutable_buffer buffer, IoHandler done) override
    {
        if constexpr (isTls) {
            // The TLS layer may hold decrypted bytes of its own: read at once.
            stream_.async_read_some(buffer, std::move(done));
        } else {
            stream_.async_wait(asio::socket_base::wait_read,
                               [this, buffer, done = std::move(done)](const asio::error_code& ec) mutable {
                                   if (ec) {
                                       done(ec, 0);
                                       return;
                                   }
                                   // Non-blocking (set at opening): a wake without bytes waits again.
                                   asio::error_code readError;
                                   std::size_t n = stream_.read_some(buffer, readError);
                                   if (readError == asio::error::would_block || readError == asio::error::try_again) {
                                       readSomeWhenReady(buffer, std::move(done));
                                       return;
                                   }
                                   done(readError, n);
                               });
        }
    }

    void write(const std::vector<asio::const_buffer>& buffers, IoHandler done) override
    {
        asio::async_write(stream_, buffers, std::move(done));
    }

    void close() override
    {
        asio::error_code ec;
        lowestLayer(stream_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        lowestLayer(stream_).close(ec);
    }

    bool prefersJoinedWrites() const override { return isTls; }
    std::optional<std::uint64_t> bytesAcknowledged() override
    {
        return tcpBytesAcknowledged(lowestLayer(stream_).native_handle());
    }
    asio::any_io_executor executor() override { return stream_.get_executor(); }

    SSL* tlsHandle() override
    {
        if constexpr (isTls) {
            return stream_.native_handle();
        } else {
            return nullptr;
        }
    }

private:
    static constexpr bool isTls = !std::is_same_v<Stream, asio::ip::tcp::socket>;
    asio::ssl::stream_base::handshake_type side_ = asio::ssl::stream_base::server;
    Stream stream_;
};

} // namespace

std::unique_ptr<ByteStream> makeTcpByteStream(asio::ip::tcp::socket socket)
{
    return std::make_unique<AsioByteStream<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<ByteStream> makeTlsByteStream(asio::ip::tcp::socket socket, SSL_CTX* context)
{
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        throw std::bad_alloc();
    }
    return std::make_unique<AsioByteStream<asio::ssl::stream<asio::ip::tcp::socket>>>(std::move(socket), ssl);
}

std::unique_ptr<ByteStream> makeTlsClientByteStream(asio::ip::tcp::socket socket, SSL_CTX* context)
{
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        throw std::bad_alloc();
    }
    return std::make_unique<AsioByteStream<asio::ssl::stream<asio::ip::tcp::socket>>>(asio::ssl::stream_base::client,
                                                                                      std::move(socket), ssl);
}

} // namespace tazu
