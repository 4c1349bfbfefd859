/*
 * Drives a server connection through the states opening, handshaking, open and closed. Bytes read
 * gather in head_ until the request is complete, and later ones pass through reader_ to handle(),
 * which calls the handlers or queues an answer. Everything written goes through queue_: flush()
 * writes a batch from its front, onWritten() removes that batch and flushes again, and inFlight_
 * counts the front items taken. closeQueued_ bars further frames once a close frame or refusal is
 * queued. closeSocket() is the one way into the closed state, and it posts the final callbacks.
 */
#include "platform/websocket/WebSocketConnection.hpp"

#include <algorithm>

#include <asio/post.hpp>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

// A read buffer starts at the small size, doubles while reads fill it, and halves again while
// reads use little of it.
constexpr std::size_t smallRead = 4 * 1024;
constexpr std::size_t largeRead = 64 * 1024;
// A write batch buffer larger than this is let go once the queue is empty.
constexpr std::size_t keptBatchCapacity = 64 * 1024;
// One write gathers at most this many frames / bytes, so a long queue is sent in steady slices.
constexpr std::size_t maxBatchItems = 4096;
constexpr std::size_t maxBatchBytes = 1024 * 1024;
// Payloads from this size on are written in place instead of copied into the batch.
constexpr std::size_t directPayloadBytes = 16 * 1024;
// Stays well under the number of buffers one system call takes (a message in pieces may pass it:
// the stream then writes it in several calls).
constexpr std::size_t maxDirectBuffers = 24;
// How long a cancelled connection waits for its close frame (or refusal) to go out.
constexpr auto closeLinger = std::chrono::seconds(1);

} // namespace

// reader_ takes its limit from options_, not from the moved-from parameter. This relies on
// options_ being declared before reader_ in the class, since members are initialised in
// declaration order.
WebSocketConnection::WebSocketConnection(std::unique_ptr<ByteStream> stream, Options options)
    : stream_(std::move(stream)), options_(std::move(options)), reader_({options_.maxMessage, true})
{
}

WebSocketConnection::~WebSocketConnection() = default;

// The object must already be owned by a shared_ptr: each pending operation holds one through
// shared_from_this(), which keeps the connection alive until its completion has run.
void WebSocketConnection::start(Handlers handlers)
{
    handlers_ = std::move(handlers);
    readBuffer_.resize(smallRead);
    // A peer that opens a socket and never finishes its handshakes holds nothing for long.
    armDeadline(options_.handshakeDeadline);
    stream_->open([self = shared_from_this()](const asio::error_code& ec) {
        if (self->state_ == State::closed) {
            return;
        }
        // A transport that fails to open raises no receiveError; the owner hears of it through
        // `ended`.
        if (ec) {
            self->closeSocket();
            return;
        }
        self->state_ = State::handshaking;
        self->readHandshake();
    });
}

void WebSocketConnection::armDeadline(std::chrono::milliseconds limit)
{
    if (limit.count() <= 0) {
        return;
    }
    if (!deadlineTimer_) {
        deadlineTimer_ = std::make_unique<asio::steady_timer>(stream_->executor());
    }
    deadlineTimer_->expires_after(limit);
    deadlineArmed_ = true;
    // Moving the expiry cancels the earlier wait, but a completion already queued still arrives
    // without an error. The generation tells it apart: after arming twice the current value is 2,
    // so a late completion carrying 1 is ignored.
    deadlineTimer_->async_wait(
        [self = shared_from_this(), generation = ++deadlineGeneration_](const asio::error_code& ec) {
            if (!ec && generation == self->deadlineGeneration_) {
                self->onDeadline();
            }
        });
}

void WebSocketConnection::disarmDeadline()
{
    if (!deadlineArmed_) {
        return;
    }
    deadlineArmed_ = false;
    // Raised before the timer is cancelled, for an expiry that is already queued and can no longer
    // be called back.
    ++deadlineGeneration_;
    deadlineTimer_->cancel();
}

void WebSocketConnection::onDeadline()
{
    deadlineArmed_ = false;
    if (state_ == State::closed) {
        return;
    }
    // A late handshake closes without a receiveError. A late frame reports one first, and no close
    // frame is sent in either case.
    if (state_ == State::open) {
        fail("frame not complete within " + std::to_string(options_.frameDeadline.count()) + " ms");
    }
    closeSocket();
}

// A peer that sends a frame a byte at a time is held to a bound, as it is for the handshakes.
void WebSocketConnection::timeFrame(bool newFrame)
{
    if (options_.frameDeadline.count() <= 0 || state_ != State::open) {
        return;
    }
    // Between frames there is nothing to bound, so an idle peer may stay silent for as long as it
    // likes. In the middle of a frame a running deadline is left alone unless a new frame began;
    // restarting it on every read would let a trickle of bytes extend it without end.
    if (readPaused_ || reader_.finished() || !reader_.midFrame()) {
        disarmDeadline();
    } else if (newFrame || !deadlineArmed_) {
        armDeadline(options_.frameDeadline);
    }
}

// Resizes by one step per read. A full 4 KiB read leads to 8 KiB, up to 64 KiB; with 8 KiB, a read
// below 2 KiB goes back to 4 KiB. Reads in between change nothing, so the size does not flip back
// and forth. The new buffer does not carry the old bytes over, so callers must have consumed them
// first.
void WebSocketConnection::fitReadBuffer(std::size_t used)
{
    std::size_t size = readBuffer_.size();
    std::size_t wanted = size;
    if (used == size && size < largeRead) {
        wanted = size * 2;
    } else if (used < size / 4 && size > smallRead) {
        wanted = size / 2;
    }
    if (wanted != size) {
        std::vector<char>(wanted).swap(readBuffer_);
    }
}

void WebSocketConnection::readHandshake()
{
    stream_->readSome(asio::buffer(readBuffer_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                          // A refusal waiting to go out leaves the state at handshaking, so the
                          // cancel flag is checked as well.
                          if (self->state_ != State::handshaking || self->cancelRequested_) {
                              return;
                          }
                          if (ec) {
                              self->closeSocket();
                              return;
                          }
                          self->onHandshakeBytes(n);
                      });
}

void WebSocketConnection::onHandshakeBytes(std::size_t n)
{
    head_.append(readBuffer_.data(), n);
    fitReadBuffer(n);
    std::size_t length = WebSocketHandshake::headLength(head_);
    // Zero means the head is still incomplete: read on, unless what has gathered is already over
    // the limit.
    if (length == 0) {
        if (head_.size() > WebSocketHandshake::maxHeadBytes) {
            refuse({431, "request head too large"});
        } else {
            readHandshake();
        }
        return;
    }
    // The read that completes the head can also carry it past the limit, which the check above
    // does not see.
    if (length > WebSocketHandshake::maxHeadBytes) {
        refuse({431, "request head too large"});
        return;
    }
    auto request = WebSocketHandshake::parse(std::string_view(head_).substr(0, length));
    if (!request) {
        refuse({400, "malformed request"});
        return;
    }
    if (auto refusal = WebSocketHandshake::validate(*request)) {
        refuse(*refusal);
        return;
    }
    if (options_.checkHandshake) {
        if (auto reason = options_.checkHandshake(*request)) {
            refuse({403, *reason});
            return;
        }
    }
    // The state changes before early frames are handled, because message sends are dropped and
    // frames are not timed until it is open.
    state_ = State::open;
    disarmDeadline();
    // Queued ahead of any frame handled below, so pongs and replies made by the handlers go out
    // behind the upgrade answer.
    writeRaw(WebSocketHandshake::acceptResponse(*request->header("Sec-WebSocket-Key")));
    // Bytes after the head already belong to the first frames.
    std::string rest = head_.substr(length);
    head_ = std::string();
    if (!rest.empty()) {
        reader_.feed(rest);
        while (auto event = reader_.next()) {
            handle(std::move(*event));
            if (state_ != State::open) {
                return;
            }
        }
        timeFrame(true);
    }
    // A handler may have paused reading while the early frames were handed over; resumeReading()
    // then starts the loop.
    if (!reader_.finished() && !readPaused_) {
        readFrames();
    }
}

// Setting closeQueued_ makes cancel() treat the refusal like a close frame: the socket stays up
// until it is written or the linger time is over.
void WebSocketConnection::refuse(const WebSocketHandshake::Refusal& refusal)
{
    writeRaw(WebSocketHandshake::refusalResponse(refusal));
    closeQueued_ = true;
    cancel();
}

void WebSocketConnection::readFrames()
{
    readPending_ = true;
    stream_->readSome(
        asio::buffer(readBuffer_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->onFrameBytes(ec, n); });
}

void WebSocketConnection::onFrameBytes(const asio::error_code& ec, std::size_t n)
{
    readPending_ = false;
    if (state_ == State::closed) {
        return;
    }
    if (ec) {
        // After a close frame either way, or a cancel, the end of the stream is the normal end.
        if (!closeQueued_ && !cancelRequested_ && !reader_.finished()) {
            fail(ec.message());
        }
        closeSocket();
        return;
    }
    auto framesBefore = reader_.framesRead();
    reader_.feed(std::string_view(readBuffer_.data(), n));
    fitReadBuffer(n);
    while (auto event = reader_.next()) {
        handle(std::move(*event));
        if (state_ == State::closed) {
            return;
        }
    }
    // If a frame was completed by this read, a partial one left over is a later frame and gets the
    // full time. If the count is unchanged, it is the same frame and its deadline goes on.
    timeFrame(reader_.framesRead() != framesBefore);
    if (!reader_.finished() && !readPaused_) {
        readFrames();
    }
}

void WebSocketConnection::pauseReading()
{
    readPaused_ = true;
    timeFrame(false); // the peer cannot finish a frame that is not read
}

void WebSocketConnection::resumeReading()
{
    if (!readPaused_) {
        return;
    }
    readPaused_ = false;
    timeFrame(true);
    // After a quick pause and resume the earlier read may still be out. Its completion carries the
    // loop on, so no second read is started.
    if (state_ == State::open && !readPending_ && !reader_.finished()) {
        readFrames();
    }
}

void WebSocketConnection::handle(WebSocketEvent&& event)
{
    using Kind = WebSocketEvent::Kind;
    switch (event.kind) {
    case Kind::text:
        if (!UTF8::isValid(event.payload)) {
            event.payload = UTF8::repaired(event.payload);
        }
        if (handlers_.message) {
            handlers_.message(WebSocketOpcode::text, std::move(event.payload));
        }
        break;
    case Kind::binary:
        if (handlers_.message) {
            handlers_.message(WebSocketOpcode::binary, std::move(event.payload));
        }
        break;
    case Kind::ping:
        // Nothing may follow a close frame. The pong leaves `counted` at zero, so it is neither
        // held to the unsent limit nor reported through `written`.
        if (!closeQueued_) {
            Outgoing pong;
            pong.header = WebSocketFrame::header(WebSocketOpcode::pong, event.payload.size());
            pong.owned = std::move(event.payload);
            enqueue(std::move(pong));
        }
        break;
    case Kind::pong: break;
    case Kind::close: {
        // If our close frame went first, the peer's is the answer to it and gets none.
        // closeQueued_ is set after enqueue(), which would otherwise drop the frame.
        if (!closeQueued_) {
            // Answer with the peer's own code, as the protocol asks.
            std::string payload = event.code == WebSocketCloseCode::noStatus
                                      ? std::string()
                                      : WebSocketFrame::closePayload(event.code, "");
            Outgoing answer;
            answer.header = WebSocketFrame::header(WebSocketOpcode::close, payload.size());
            answer.owned = std::move(payload);
            enqueue(std::move(answer));
            closeQueued_ = true;
        }
        if (handlers_.peerClosed) {
            handlers_.peerClosed(event.code, event.payload);
        }
        break;
    }
    case Kind::error: {
        // Noted before close() sets the flag, so an error found while already closing is not
        // reported.
        bool wasClosing = closeQueued_;
        close(event.code, "");
        if (!wasClosing) {
            fail(event.payload);
        }
        break;
    }
    }
}

void WebSocketConnection::fail(const std::string& error)
{
    if (handlers_.receiveError) {
        handlers_.receiveError(error);
    }
}

// The pointer must not be null. The queued item shares ownership, so the payload stays alive until
// its write is done.
WebSocketConnection::SendOutcome WebSocketConnection::send(WebSocketOpcode opcode,
                                                           std::shared_ptr<const std::string> bytes)
{
    Outgoing item;
    item.header = WebSocketFrame::header(opcode, bytes->size());
    item.counted = bytes->size();
    item.shared = std::move(bytes);
    return enqueue(std::move(item));
}

WebSocketConnection::SendOutcome WebSocketConnection::send(WebSocketOpcode opcode,
                                                           std::shared_ptr<const PieceText> text)
{
    Outgoing item;
    item.header = WebSocketFrame::header(opcode, text->size());
    item.counted = text->size();
    item.pieces = std::move(text);
    return enqueue(std::move(item));
}

WebSocketConnection::SendOutcome WebSocketConnection::sendText(std::string text)
{
    return send(WebSocketOpcode::text, std::make_shared<const std::string>(std::move(text)));
}

WebSocketConnection::SendOutcome WebSocketConnection::close(std::uint16_t code, std::string_view reason,
                                                            std::function<void()> sent)
{
    // With no frame to send, this becomes a cancel, or nothing if already closed. `sent` still
    // runs, posted so that it does not run inside the caller.
    if (state_ != State::open || closeQueued_) {
        if (state_ != State::closed) {
            cancel();
        }
        if (sent) {
            asio::post(stream_->executor(), std::move(sent));
        }
        return SendOutcome::dropped;
    }
    dropBacklog();
    Outgoing item;
    item.owned = WebSocketFrame::closePayload(code, reason);
    item.header = WebSocketFrame::header(WebSocketOpcode::close, item.owned.size());
    item.sent = std::move(sent);
    auto outcome = enqueue(std::move(item));
    closeQueued_ = true;
    return outcome;
}

void WebSocketConnection::cancel()
{
    if (state_ == State::closed) {
        return;
    }
    cancelRequested_ = true;
    // onWritten() closes the socket once the queue is empty, and the timer bounds that wait. A
    // repeated cancel keeps the first timer. Without a close frame or refusal queued, pending
    // messages are not waited for.
    if (closeQueued_ && (inFlight_ > 0 || !queue_.empty())) {
        if (!lingerTimer_) {
            lingerTimer_ = std::make_unique<asio::steady_timer>(stream_->executor(), closeLinger);
            lingerTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (!ec) {
                    self->closeSocket();
                }
            });
        }
        return;
    }
    closeSocket();
}

// Messages behind the write in flight are given up; control frames keep their place.
void WebSocketConnection::dropBacklog()
{
    // The first inFlight_ items belong to the running write and must stay. With 2 in flight and
    // 100 bytes, a pong and 50 bytes behind them, the pong stays and 150 is reported.
    auto backlog = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(inFlight_, queue_.size()));
    std::size_t dropped = 0;
    auto kept = std::remove_if(backlog, queue_.end(), [&](const Outgoing& item) {
        dropped += item.counted;
        return item.counted > 0;
    });
    queue_.erase(kept, queue_.end());
    if (dropped == 0) {
        return;
    }
    unsent_ -= dropped;
    asio::post(stream_->executor(), [self = shared_from_this(), dropped] {
        if (self->handlers_.written) {
            self->handlers_.written(dropped);
        }
    });
}

WebSocketConnection::SendOutcome WebSocketConnection::enqueue(Outgoing item)
{
    if (state_ == State::closed || closeQueued_ || (state_ != State::open && item.counted > 0)) {
        return SendOutcome::dropped;
    }
    // Reaching the limit exactly is allowed. With 30 MiB unsent and a limit of 32 MiB, a 4 MiB
    // message closes the connection. The close frame counts zero bytes, so it cannot land here
    // again.
    if (item.counted > 0 && unsent_ + item.counted > options_.maxUnsent) {
        // A peer that stopped reading: give up on it instead of holding its backlog.
        overflowed_ = true;
        close(WebSocketCloseCode::tryAgainLater, "");
        cancel();
        return SendOutcome::dropped;
    }
    unsent_ += item.counted;
    bool idle = inFlight_ == 0;
    queue_.push_back(std::move(item));
    flush();
    return idle ? SendOutcome::sent : SendOutcome::queued;
}

void WebSocketConnection::writeRaw(std::string bytes)
{
    Outgoing item;
    item.owned = std::move(bytes);
    queue_.push_back(std::move(item));
    flush();
}

void WebSocketConnection::flush()
{
    if (inFlight_ > 0 || queue_.empty() || state_ == State::closed) {
        return;
    }
    // Small frames are copied into one buffer so one system call carries many of them; large
    // payloads are written from where they are. Over TLS everything is joined (one record each).
    bool joinAll = stream_->prefersJoinedWrites();
    // The lists are members, kept between writes: a write allocates none of them again.
    auto& buffers = writeBuffers_;
    auto& joinedRanges = joinedRanges_; // offsets into joined_, resolved below
    auto& order = writeOrder_;          // 0: joined range, 1: direct buffer
    auto& direct = directBuffers_;
    buffers.clear();
    joinedRanges.clear();
    order.clear();
    direct.clear();
    std::size_t bytes = 0;
    std::size_t count = 0;
    std::size_t rangeStart = 0;
    // Ends the current run of copied bytes. It is kept as an offset because joined_ may move while
    // it grows, which would leave a pointer dangling.
    auto closeRange = [&] {
        if (joined_.size() > rangeStart) {
            joinedRanges.emplace_back(rangeStart, joined_.size() - rangeStart);
            order.push_back(0);
            rangeStart = joined_.size();
        }
    };
    for (const auto& item : queue_) {
        // Checked before an item is added, so the first always goes and the last may pass the byte
        // limit: two 600 KiB messages share a batch, a third waits.
        if (count == maxBatchItems || (count > 0 && bytes >= maxBatchBytes) || direct.size() >= maxDirectBuffers) {
            break;
        }
        std::size_t size = item.size();
        joined_.append(item.header.view());
        if (joinAll || size < directPayloadBytes) {
            item.forEachPiece([&](std::string_view piece) { joined_.append(piece); });
        } else {
            // The header was copied just before, so its run must end here to precede the payload.
            // A 10-byte, a 20 KiB and a 5-byte message, with headers of 2, 4 and 2 bytes, give a
            // run of 16 bytes, the direct payload, then a run of 7.
            closeRange();
            item.forEachPiece([&](std::string_view piece) {
                direct.emplace_back(piece.data(), piece.size());
                order.push_back(1);
            });
        }
        bytes += item.header.size + size;
        ++count;
    }
    closeRange();
    // joined_ no longer grows: its ranges are stable now.
    std::size_t nextRange = 0, nextDirect = 0;
    for (auto kind : order) {
        if (kind == 0) {
            auto [offset, size] = joinedRanges[nextRange++];
            buffers.emplace_back(joined_.data() + offset, size);
        } else {
            buffers.push_back(direct[nextDirect++]);
        }
    }
    // From here until onWritten(), flush() returns early, so joined_ and the buffer lists stay
    // untouched during the write.
    inFlight_ = count;
    stream_->write(buffers, [self = shared_from_this(), count](const asio::error_code& ec, std::size_t) {
        self->onWritten(ec, count);
    });
}

void WebSocketConnection::onWritten(const asio::error_code& ec, std::size_t items)
{
    if (state_ == State::closed) {
        return; // closeSocket already settled the queue
    }
    std::size_t done = 0;
    std::vector<std::function<void()>> sent;
    for (std::size_t i = 0; i < items && !queue_.empty(); ++i) {
        done += queue_.front().counted;
        if (queue_.front().sent) {
            sent.push_back(std::move(queue_.front().sent));
        }
        queue_.pop_front();
    }
    unsent_ -= done;
    // Settled before the callbacks run, since one of them may send and so start the next write,
    // which expects joined_ to be empty. The flush() at the end then finds a write in flight and
    // returns.
    inFlight_ = 0;
    joined_.clear();
    if (queue_.empty() && joined_.capacity() > keptBatchCapacity) {
        std::string().swap(joined_);
    }
    if (done > 0 && handlers_.written) {
        handlers_.written(done);
    }
    for (auto& fn : sent) {
        fn();
    }
    if (ec) {
        closeSocket();
    } else if (cancelRequested_ && queue_.empty()) {
        closeSocket();
    } else {
        flush();
    }
}

void WebSocketConnection::closeSocket()
{
    if (state_ == State::closed) {
        return;
    }
    // Set first, so a completion or a nested call that arrives from here on finds the connection
    // closed.
    state_ = State::closed;
    stream_->close();
    if (lingerTimer_) {
        lingerTimer_->cancel();
    }
    disarmDeadline();
    std::vector<std::function<void()>> sent;
    std::size_t pending = 0;
    for (auto& item : queue_) {
        pending += item.counted;
        if (item.sent) {
            sent.push_back(std::move(item.sent));
        }
    }
    queue_.clear();
    unsent_ = 0;
    inFlight_ = 0;
    // Posted because closeSocket() may run inside a caller's send() or cancel(). Unwritten bytes
    // are reported through `written` too, so an owner's tally of outstanding bytes comes out even,
    // and `ended` follows last.
    asio::post(stream_->executor(), [self = shared_from_this(), sent = std::move(sent), pending]() mutable {
        if (pending > 0 && self->handlers_.written) {
            self->handlers_.written(pending);
        }
        for (auto& fn : sent) {
            fn();
        }
        if (!self->endedRaised_) {
            self->endedRaised_ = true;
            if (self->handlers_.ended) {
                self->handlers_.ended();
            }
        }
        self->handlers_ = Handlers{}; // the handlers may hold their owner; let go of it
    });
}

} // namespace tazu
