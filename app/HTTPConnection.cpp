#include "app/HTTPConnection.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "app/AppLog.hpp"

namespace tazu {
namespace {

// The fixed head of an event-stream reply.
constexpr std::string_view eventStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                             "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";

// Event frames a slow stream reader may have waiting before newer frames are dropped.
constexpr std::size_t maxQueuedFrameBytes = 8 << 20;

// A closing connection reads and drops what the peer still sends for at most this long, so that
// closing over unread bytes does not reset the connection before the peer has read our last reply.
constexpr auto lingerTime = std::chrono::seconds(2);

} // namespace

HTTPConnection::HTTPConnection(asio::ip::tcp::socket connection, EngineServer& server)
    : c_(std::move(connection)), server_(server), remote_(remoteText(c_)), parser_(HTTPLimits::maxBody(remote_))
{
}

std::string HTTPConnection::remoteText(const asio::ip::tcp::socket& socket)
{
    std::error_code error;
    auto endpoint = socket.remote_endpoint(error);
    if (error) {
        return "?";
    }
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

void HTTPConnection::start()
{
    me_ = shared_from_this();
    server_.connections_.insert(weak_from_this());
    std::error_code ignored;
    c_.set_option(asio::ip::tcp::no_delay(true), ignored);
    receive();
}

bool HTTPConnection::wantsRead() const
{
    return !closed_ && !reading_ && !errorReply_ && (streamKind_ || (!busy_ && pending_.empty()));
}

void HTTPConnection::receive()
{
    reading_ = true;
    c_.async_read_some(
        asio::buffer(readBuffer_),
        [self = shared_from_this()](const std::error_code& error, std::size_t bytes) { self->received(error, bytes); });
}

void HTTPConnection::received(const std::error_code& error, std::size_t bytes)
{
    reading_ = false;
    if (closed_) {
        return;
    }
    if (error) {
        // End of stream or a read error while idle or streaming (a reply in flight holds reads back).
        cancel();
        return;
    }
    std::vector<HTTPRequest> requests;
    try {
        parser_.feed(std::string_view(readBuffer_.data(), bytes), requests);
    } catch (const HTTPParseError& parseError) {
        // Requests completed before the fault are answered first; the error reply closes the connection.
        errorReply_ = parseError == HTTPParseError::bodyTooLarge ? HTTPResponse::text("payload too large", 413)
                                                                 : HTTPResponse::text("bad request", 400);
    }
    if (streamKind_) {
        // A stream's connection still reads (to see the peer go) but never answers again.
        if (errorReply_) {
            cancel();
            return;
        }
    } else {
        for (auto& request : requests) {
            pending_.push_back(std::move(request));
        }
        next();
        if (streamKind_ && errorReply_) {
            cancel(); // the fault came right behind a stream's request
            return;
        }
    }
    if (wantsRead()) {
        receive();
    }
}

void HTTPConnection::next()
{
    if (busy_ || closed_) {
        return;
    }
    if (pending_.empty()) {
        if (errorReply_) {
            busy_ = true;
            HTTPResponse reply = std::move(*errorReply_);
            errorReply_.reset();
            send(std::move(reply), false);
        }
        return;
    }
    busy_ = true;
    HTTPRequest request = std::move(pending_.front());
    pending_.pop_front();

    if (auto refusal = server_.admit(request, remote_)) {
        send(std::move(*refusal), false);
        return;
    }
    const std::string path = request.path();
    if (request.method == "GET" && HelperSecurity::isAllowed(path, remote_)) {
        if (path == "/api/modes/events" && server_.modes) {
            openStream("modes");
            return;
        }
        if (path == "/api/packs/events" && server_.packs) {
            openStream("packs");
            return;
        }
    }
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    std::weak_ptr<EngineServer> weakServer = server_.weak_from_this();
    bool keepAlive = request.keepAlive();
    server_.handle(request, remote_, [weak, weakServer, keepAlive](EngineReply reply) {
        auto server = weakServer.lock();
        if (!server) {
            return; // the reply arrived after the server went away
        }
        if (server->queue().isCurrent()) {
            if (auto self = weak.lock()) {
                self->send(std::move(reply), keepAlive);
            }
            return;
        }
        server->queue().async([weak, keepAlive, reply = std::move(reply)]() mutable {
            if (auto self = weak.lock()) {
                self->send(std::move(reply), keepAlive);
            }
        });
    });
}

void HTTPConnection::send(EngineReply reply, bool keepAlive)
{
    if (closed_) {
        return;
    }
    outHead_ = reply.response.serialize(keepAlive);
    outFile_ = reply.file && reply.file->length > 0 ? std::move(reply.file) : nullptr;
    outKeepAlive_ = keepAlive;
    asio::async_write(c_, asio::buffer(outHead_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          if (error) {
                              self->cancel();
                          } else if (self->outFile_) {
                              self->sendFileChunk();
                          } else {
                              self->sent(self->outKeepAlive_);
                          }
                      });
}

// Streams the file body with sendfile: as much as the socket takes, then waits until it can take more.
void HTTPConnection::sendFileChunk()
{
    if (closed_) {
        return;
    }
    FileBody& file = *outFile_;
    while (file.length > 0) {
        off_t offset = file.offset;
        ssize_t n = ::sendfile(c_.native_handle(), file.fd, &offset, static_cast<std::size_t>(file.length));
        if (n > 0) {
            file.offset += n;
            file.length -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const std::error_code& error) {
                if (error) {
                    self->cancel();
                } else {
                    self->sendFileChunk();
                }
            });
            return;
        }
        // The file shrank or failed under us: the head promised more bytes than we can send.
        cancel();
        return;
    }
    sent(outKeepAlive_);
}

void HTTPConnection::sent(bool keepAlive)
{
    outHead_.clear();
    outFile_.reset();
    busy_ = false;
    if (!keepAlive) {
        closeGracefully();
        return;
    }
    next();
    if (wantsRead()) {
        receive();
    }
}

void HTTPConnection::openStream(const std::string& kind)
{
    writeFrame(std::string(eventStreamHead));
    streamKind_ = kind;
    std::weak_ptr<HTTPConnection> weak = weak_from_this();
    std::weak_ptr<EngineServer> weakServer = server_.weak_from_this();
    EventSink sink = [weak, weakServer](const std::string& frame) {
        if (auto server = weakServer.lock()) {
            server->queue().async([weak, frame] {
                if (auto self = weak.lock()) {
                    self->writeFrame(frame);
                }
            });
        }
    };
    // The service sends its hello through the sink at once; it lands behind the head queued above.
    streamId_ = kind == "packs" ? server_.packs->subscribe(sink) : server_.modes->subscribe(sink);
}

void HTTPConnection::writeFrame(std::string frame)
{
    if (closed_) {
        return;
    }
    if (framesBytes_ + frame.size() > maxQueuedFrameBytes) {
        ++droppedFrames_; // a reader that stopped reading loses frames, not our memory
        return;
    }
    framesBytes_ += frame.size();
    frames_.push_back(std::move(frame));
    if (!frameWriting_) {
        writeNextFrame();
    }
}

void HTTPConnection::writeNextFrame()
{
    frameWriting_ = true;
    asio::async_write(c_, asio::buffer(frames_.front()),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          self->frameWriting_ = false;
                          if (self->closed_) {
                              return;
                          }
                          if (error) {
                              self->cancel();
                              return;
                          }
                          self->framesBytes_ -= self->frames_.front().size();
                          self->frames_.pop_front();
                          if (!self->frames_.empty()) {
                              self->writeNextFrame();
                          }
                      });
}

void HTTPConnection::closeGracefully()
{
    if (closed_) {
        return;
    }
    std::error_code ignored;
    c_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    finish();
    // Drain what the peer still sends until it closes too, or the linger time is over.
    auto timer = std::make_shared<asio::steady_timer>(c_.get_executor(), lingerTime);
    timer->async_wait([self = shared_from_this()](const std::error_code&) {
        std::error_code ignored;
        self->c_.close(ignored);
    });
    drain(timer);
}

void HTTPConnection::drain(std::shared_ptr<asio::steady_timer> timer)
{
    c_.async_read_some(asio::buffer(readBuffer_),
                       [self = shared_from_this(), timer](const std::error_code& error, std::size_t) {
                           if (!error) {
                               self->drain(timer);
                               return;
                           }
                           timer->cancel();
                           std::error_code ignored;
                           self->c_.close(ignored);
                       });
}

void HTTPConnection::cancel()
{
    if (closed_) {
        return;
    }
    std::error_code ignored;
    c_.close(ignored);
    finish();
}

void HTTPConnection::finish()
{
    closed_ = true;
    if (droppedFrames_ > 0) {
        AppLog::log("http: " + streamKind_.value_or("event") + " stream to " + remote_ + " dropped " +
                    std::to_string(droppedFrames_) + " frames it did not read");
        droppedFrames_ = 0;
    }
    if (streamId_) {
        if (streamKind_ == "packs") {
            if (server_.packs) {
                server_.packs->unsubscribe(*streamId_);
            }
        } else if (server_.modes) {
            server_.modes->unsubscribe(*streamId_);
        }
        streamId_.reset();
        streamKind_.reset();
    }
    server_.connections_.erase(weak_from_this());
    me_.reset(); // the caller holds its own reference until it returns
}

} // namespace tazu
