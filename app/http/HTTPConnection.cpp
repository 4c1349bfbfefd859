#include "app/http/HTTPConnection.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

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

// The interim reply to "Expect: 100-continue".
constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The read buffer starts at the small size and doubles up to the large one while reads fill it.
constexpr std::size_t smallReadBuffer = 4096;
constexpr std::size_t largeReadBuffer = 65536;

bool expectsContinue(const HTTPRequest& head)
{
    auto found = head.headers.find("expect");
    if (found == head.headers.end()) {
        return false;
    }
    std::string value = found->second;
    for (auto& c : value) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return value == "100-continue";
}

// A closing connection reads and drops what the peer still sends for at most this long, so that
// closing over unread bytes does not reset the connection before the peer has read our last reply.
constexpr auto lingerTime = std::chrono::seconds(2);

} // namespace

HTTPConnection::HTTPConnection(asio::ip::tcp::socket connection, HTTPConnectionHost& host, Limits limits)
    : c_(std::move(connection)), host_(host), limits_(limits), remote_(remoteText(c_)),
      parser_(HTTPLimits::maxBody(remote_)), headTimer_(c_.get_executor()), readBuffer_(smallReadBuffer)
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
    std::error_code ignored;
    c_.set_option(asio::ip::tcp::no_delay(true), ignored);
    readMore();
}

bool HTTPConnection::wantsRead() const
{
    return !closed_ && !reading_ && !errorReply_ && (streamKind_ || (!busy_ && pending_.empty()));
}

// Arms the next read when the connection wants one; before that, a head that is complete while its
// body is still to come is judged (only now: its reply must follow the replies before it).
void HTTPConnection::readMore()
{
    if (!wantsRead()) {
        return;
    }
    if (!streamKind_) {
        if (parser_.pendingHead()) {
            if (!judgePendingHead()) {
                return;
            }
        } else {
            armHeadDeadline();
        }
    }
    receive();
}

// True when the read may be armed now; false when the judgement took over the connection (a
// refusal being sent, or "100 Continue" being written).
bool HTTPConnection::judgePendingHead()
{
    if (headJudged_) {
        return true;
    }
    headJudged_ = true;
    const HTTPRequest& head = *parser_.pendingHead();
    if (auto refusal = host_.admit(head, remote_)) {
        busy_ = true;
        send(std::move(*refusal), false); // the body is never read; the connection closes
        return false;
    }
    if (!expectsContinue(head) || parser_.pendingBodyReceived() > 0) {
        return true;
    }
    reading_ = true; // nothing else may read or write meanwhile
    asio::async_write(c_, asio::buffer(continueReply),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          if (self->closed_) {
                              return;
                          }
                          if (error) {
                              self->cancel();
                              return;
                          }
                          self->receive();
                      });
    return false;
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
    auto fed = parser_.feed(std::string_view(readBuffer_.data(), bytes));
    fitReadBuffer(bytes);
    if (fed.error) {
        // Requests completed before the fault are answered first; the error reply closes the connection.
        errorReply_ = *fed.error == HTTPParseError::bodyTooLarge ? HTTPResponse::text("payload too large", 413)
                                                                 : HTTPResponse::text("bad request", 400);
    }
    if (!fed.requests.empty() || parser_.pendingHead()) {
        disarmHeadDeadline(); // a header block is complete
    }
    if (streamKind_) {
        // A stream's connection still reads (to see the peer go) but never answers again.
        if (errorReply_) {
            cancel();
            return;
        }
    } else {
        for (auto& request : fed.requests) {
            // The first request to complete is the one whose head was judged, if one was.
            pending_.push_back(Pending{std::move(request), std::exchange(headJudged_, false)});
        }
        next();
        if (streamKind_ && errorReply_) {
            cancel(); // the fault came right behind a stream's request
            return;
        }
    }
    readMore();
}

void HTTPConnection::fitReadBuffer(std::size_t bytes)
{
    if (bytes == readBuffer_.size() && readBuffer_.size() < largeReadBuffer) {
        readBuffer_.resize(readBuffer_.size() * 2);
    } else if (readBuffer_.size() > smallReadBuffer && bytes < readBuffer_.size() / 4) {
        readBuffer_.resize(smallReadBuffer);
        readBuffer_.shrink_to_fit();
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
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    const HTTPRequest& request = next.request;

    if (!next.admitted) {
        if (auto refusal = host_.admit(request, remote_)) {
            send(std::move(*refusal), false);
            return;
        }
    }
    if (openStream(request)) {
        return;
    }
    bool keepAlive = request.keepAlive();
    host_.handle(request, remote_, [weak = weak_from_this(), keepAlive](EngineReply reply) {
        if (auto self = weak.lock()) {
            self->send(std::move(reply), keepAlive);
        }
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
    readMore();
}

bool HTTPConnection::openStream(const HTTPRequest& request)
{
    auto stream = host_.openStream(request, remote_, [weak = weak_from_this()](std::string frame) {
        if (auto self = weak.lock()) {
            self->writeFrame(std::move(frame));
        }
    });
    if (!stream) {
        return false;
    }
    // The service's hello arrives after this returns: it lands behind the head queued here.
    writeFrame(std::string(eventStreamHead));
    streamKind_ = stream->kind;
    stream_ = std::move(stream);
    disarmHeadDeadline(); // a stream waits for no further request
    return true;
}

void HTTPConnection::armHeadDeadline()
{
    if (headTimerArmed_) {
        return;
    }
    headTimerArmed_ = true;
    headTimer_.expires_after(limits_.headDeadline);
    headTimer_.async_wait([weak = weak_from_this(), generation = ++headGeneration_](const std::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->headGeneration_ != generation || !self->headTimerArmed_) {
            return;
        }
        self->cancel(); // no complete request head in time
    });
}

void HTTPConnection::disarmHeadDeadline()
{
    if (!headTimerArmed_) {
        return;
    }
    headTimerArmed_ = false;
    ++headGeneration_;
    headTimer_.cancel();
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
    disarmHeadDeadline();
    if (droppedFrames_ > 0) {
        AppLog::log("http: " + streamKind_.value_or("event") + " stream to " + remote_ + " dropped " +
                    std::to_string(droppedFrames_) + " frames it did not read");
        droppedFrames_ = 0;
    }
    if (stream_) {
        stream_->close();
        stream_.reset();
        streamKind_.reset();
    }
    host_.closed(weak_from_this());
    me_.reset(); // the caller holds its own reference until it returns
}

} // namespace tazu
