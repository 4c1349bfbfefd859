#include "platform/websocket/ByteStream.hpp"

#include <cerrno>
#include <new>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include "platform/net/EdgePoller.hpp"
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

// TLS over a socket in asio's reactor. The TLS layer may hold decrypted bytes of its own, so a read
// is always attempted at once.
class TlsByteStream final : public ByteStream {
public:
    TlsByteStream(asio::ssl::stream_base::handshake_type side, asio::ip::tcp::socket socket, SSL* ssl)
        : side_(side), stream_(std::move(socket), ssl)
    {
        asio::error_code ec;
        stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        notePeer(stream_.next_layer());
    }

    void open(std::function<void(const asio::error_code&)> done) override
    {
        stream_.async_handshake(side_, std::move(done));
    }

    void readSome(asio::mutable_buffer buffer, IoHandler done) override
    {
        stream_.async_read_some(buffer, std::move(done));
    }

    void write(const std::vector<asio::const_buffer>& buffers, IoHandler done) override
    {
        asio::async_write(stream_, buffers, std::move(done));
    }

    void close() override
    {
        asio::error_code ec;
        stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream_.next_layer().close(ec);
    }

    bool prefersJoinedWrites() const override { return true; }
    std::optional<std::uint64_t> bytesAcknowledged() override
    {
        return tcpBytesAcknowledged(stream_.next_layer().native_handle());
    }
    asio::any_io_executor executor() override { return stream_.get_executor(); }
    SSL* tlsHandle() override { return stream_.native_handle(); }

private:
    asio::ssl::stream_base::handshake_type side_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

// Plain TCP outside asio's reactor, on the context's edge poller: a read that leaves room in its
// buffer has taken every byte there was, and the next read waits for the next edge instead of
// re-arming the poller or trying a read that would find nothing. Once the peer's end has been
// heard no edge is coming any more: reads then go on until they meet it.
class EdgeTcpStream final : public ByteStream {
public:
    explicit EdgeTcpStream(asio::ip::tcp::socket socket) : executor_(socket.get_executor())
    {
        asio::error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        socket.non_blocking(true, ec);
        notePeer(socket);
        auto& context = asio::query(executor_, asio::execution::context);
        poller_ = &asio::use_service<EdgePoller>(static_cast<asio::io_context&>(context));
        fd_ = socket.release(ec);
        if (ec) {
            fd_ = -1;
            return;
        }
        watch_ = poller_->add(
            fd_, [this](std::uint32_t events) { onEdge(events); }, [this] { dropHandlers(); });
    }

    ~EdgeTcpStream() override { closeDescriptor(); }

    void open(std::function<void(const asio::error_code&)> done) override { done({}); }

    void readSome(asio::mutable_buffer buffer, IoHandler done) override
    {
        if (fd_ < 0) {
            complete(std::move(done), asio::error::bad_descriptor, 0);
            return;
        }
        read_ = {buffer, std::move(done)};
        if (!readable_) {
            return; // the next input edge reads
        }
        if (auto result = tryRead()) {
            complete(std::move(read_.done), result->first, result->second);
        }
    }

    void paceReads() override
    {
        if (watch_) {
            poller_->pace(watch_);
        }
    }

    void write(const std::vector<asio::const_buffer>& buffers, IoHandler done) override
    {
        if (fd_ < 0) {
            complete(std::move(done), asio::error::bad_descriptor, 0);
            return;
        }
        write_.buffers = buffers;
        write_.next = 0;
        write_.offset = 0;
        write_.written = 0;
        write_.done = std::move(done);
        if (auto ec = tryWrite()) {
            complete(std::move(write_.done), *ec, write_.written);
        }
    }

    void close() override
    {
        if (fd_ < 0) {
            return;
        }
        ::shutdown(fd_, SHUT_RDWR);
        closeDescriptor();
        if (read_.done) {
            complete(std::move(read_.done), asio::error::operation_aborted, 0);
        }
        if (write_.done) {
            complete(std::move(write_.done), asio::error::operation_aborted, write_.written);
        }
    }

    bool prefersJoinedWrites() const override { return false; }
    std::optional<std::uint64_t> bytesAcknowledged() override
    {
        return fd_ < 0 ? std::nullopt : tcpBytesAcknowledged(fd_);
    }
    asio::any_io_executor executor() override { return executor_; }

private:
    struct PendingRead {
        asio::mutable_buffer buffer;
        IoHandler done;
    };
    struct PendingWrite {
        std::vector<asio::const_buffer> buffers;
        std::size_t next = 0;    // the first buffer not wholly written
        std::size_t offset = 0;  // its bytes already written
        std::size_t written = 0; // bytes written so far, over every buffer
        IoHandler done;
    };

    // The context is shutting down: the handlers (which may own this stream) are let go of, and
    // the descriptor is closed once the owner goes.
    void dropHandlers()
    {
        watch_ = nullptr;
        auto read = std::move(read_.done);
        auto write = std::move(write_.done);
    }

    // Completions never run inside the call that started the operation, as with asio.
    void complete(IoHandler done, asio::error_code ec, std::size_t n)
    {
        asio::post(executor_, [done = std::move(done), ec, n] { done(ec, n); });
    }

    void onEdge(std::uint32_t events)
    {
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            readable_ = true;
            // The end may come in the same edge as the last bytes, with no edge after it.
            peerEnded_ = peerEnded_ || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            if (read_.done) {
                if (auto result = tryRead()) {
                    auto done = std::move(read_.done);
                    done(result->first, result->second);
                    if (fd_ < 0) {
                        return;
                    }
                }
            }
        }
        if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && write_.done) {
            if (auto ec = tryWrite()) {
                auto done = std::move(write_.done);
                done(*ec, write_.written);
            }
        }
    }

    // The read's outcome, or nothing when the socket had no bytes (the read waits for an edge).
    std::optional<std::pair<asio::error_code, std::size_t>> tryRead()
    {
        for (;;) {
            ssize_t n = ::recv(fd_, read_.buffer.data(), read_.buffer.size(), 0);
            if (n > 0) {
                readable_ = peerEnded_ || static_cast<std::size_t>(n) == read_.buffer.size();
                return std::pair{asio::error_code{}, static_cast<std::size_t>(n)};
            }
            if (n == 0) {
                return std::pair{asio::error_code(asio::error::eof), std::size_t{0}};
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                readable_ = false;
                return std::nullopt;
            }
            return std::pair{asio::error_code(errno, asio::error::get_system_category()), std::size_t{0}};
        }
    }

    // Writes what the socket takes now: an error, success once every byte is out, or nothing while
    // the rest waits for an output edge.
    std::optional<asio::error_code> tryWrite()
    {
        auto& w = write_;
        while (w.next < w.buffers.size()) {
            iovec iov[maxIov];
            int count = 0;
            for (std::size_t i = w.next; i < w.buffers.size() && count < maxIov; ++i, ++count) {
                std::size_t offset = i == w.next ? w.offset : 0;
                iov[count].iov_base = const_cast<char*>(static_cast<const char*>(w.buffers[i].data()) + offset);
                iov[count].iov_len = w.buffers[i].size() - offset;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return std::nullopt;
                }
                return asio::error_code(errno, asio::error::get_system_category());
            }
            w.written += static_cast<std::size_t>(n);
            std::size_t left = static_cast<std::size_t>(n) + w.offset;
            while (w.next < w.buffers.size() && left >= w.buffers[w.next].size()) {
                left -= w.buffers[w.next].size();
                ++w.next;
            }
            w.offset = left;
        }
        return asio::error_code{};
    }

    void closeDescriptor()
    {
        if (fd_ < 0) {
            return;
        }
        if (watch_) {
            poller_->remove(watch_);
        }
        ::close(fd_);
        fd_ = -1;
    }

    static constexpr int maxIov = 256;

    asio::any_io_executor executor_;
    EdgePoller* poller_ = nullptr;
    EdgePoller::Watch* watch_ = nullptr;
    int fd_ = -1;
    // An input edge came and no read since has left room in its buffer.
    bool readable_ = true;
    // The peer has shut down its side (or the socket failed): the bytes left are all there will be.
    bool peerEnded_ = false;
    PendingRead read_;
    PendingWrite write_;
};

} // namespace

std::unique_ptr<ByteStream> makeTcpByteStream(asio::ip::tcp::socket socket)
{
    return std::make_unique<EdgeTcpStream>(std::move(socket));
}

std::unique_ptr<ByteStream> makeTlsByteStream(asio::ip::tcp::socket socket, SSL_CTX* context)
{
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        throw std::bad_alloc();
    }
    return std::make_unique<TlsByteStream>(asio::ssl::stream_base::server, std::move(socket), ssl);
}

std::unique_ptr<ByteStream> makeTlsClientByteStream(asio::ip::tcp::socket socket, SSL_CTX* context)
{
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        throw std::bad_alloc();
    }
    return std::make_unique<TlsByteStream>(asio::ssl::stream_base::client, std::move(socket), ssl);
}

} // namespace tazu
