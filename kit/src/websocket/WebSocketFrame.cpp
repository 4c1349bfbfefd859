/*
 * Turns payloads into WebSocket frames, and incoming bytes back into events. On the way out,
 * header writes the length and mask fields and applyMask scrambles the copied payload. On the way
 * in, feed accepts bytes cut at arbitrary points: readHeader gathers a header in head_,
 * readPayload unmasks into message_ or control_, and endFrame queues what next hands out. message_
 * and messageKind_ outlive a single frame, so fragments join up while control frames pass between
 * them. A close frame or a broken rule sets finished_; feed then ignores its input, but queued
 * events can still be fetched.
 */
#include "tazu/kit/websocket/WebSocketFrame.hpp"

#include <algorithm>
#include <cstring>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace WebSocketFrame {

Header header(WebSocketOpcode opcode, std::uint64_t payloadLength, bool fin,
              std::optional<std::array<std::uint8_t, 4>> mask)
{
    Header h;
    auto& b = h.bytes;
    b[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    std::uint8_t maskBit = mask ? 0x80 : 0x00;
    std::size_t n = 2;
    // The length takes the shortest of three forms, high byte first. 125 fits in the second byte;
    // 300 becomes 126, 0x01, 0x2C; 65536 becomes 127 followed by eight bytes. The mask bit shares
    // the second byte, so the length part must stay within seven bits.
    if (payloadLength < 126) {
        b[1] = static_cast<std::uint8_t>(maskBit | payloadLength);
    } else if (payloadLength <= 0xFFFF) {
        b[1] = maskBit | 126;
        b[2] = static_cast<std::uint8_t>(payloadLength >> 8);
        b[3] = static_cast<std::uint8_t>(payloadLength);
        n = 4;
    } else {
        b[1] = maskBit | 127;
        for (int i = 0; i < 8; ++i) {
            b[2 + i] = static_cast<std::uint8_t>(payloadLength >> (56 - 8 * i));
        }
        n = 10;
    }
    // The key follows the length field, so its position depends on n: a masked 300-byte payload
    // has it at bytes 4 to 7 and a header size of 8.
    if (mask) {
        std::copy(mask->begin(), mask->end(), b.begin() + n);
        n += 4;
    }
    h.size = n;
    return h;
}

namespace {

void appendFrame(std::string& out, WebSocketOpcode opcode, std::string_view payload, bool fin,
                 std::optional<std::array<std::uint8_t, 4>> mask)
{
    out.append(header(opcode, payload.size(), fin, mask).view());
    // Masking runs in place on the copy in out, from the first payload byte, so the header stays
    // readable and the caller's payload is untouched.
    std::size_t start = out.size();
    out.append(payload);
    if (mask) {
        applyMask(out.data() + start, payload.size(), *mask, 0);
    }
}

} // namespace

std::string frame(WebSocketOpcode opcode, std::string_view payload, bool fin,
                  std::optional<std::array<std::uint8_t, 4>> mask)
{
    std::string out;
    out.reserve(maxHeaderBytes + payload.size());
    appendFrame(out, opcode, payload, fin, mask);
    return out;
}

// Splits a message into frames of at most fragmentBytes, which must be at least 1. With 10 bytes
// and a limit of 4 the pieces are 4, 4 and 2: the first carries the opcode, the others are
// continuations, and the last has fin set.
std::string maskedMessage(WebSocketOpcode opcode, std::string_view payload, std::size_t fragmentBytes,
                          const std::function<void(std::span<std::uint8_t>)>& random)
{
    std::size_t frames = payload.empty() ? 1 : (payload.size() + fragmentBytes - 1) / fragmentBytes;
    std::string out;
    out.reserve(frames * maxHeaderBytes + payload.size());
    std::size_t at = 0;
    // The body runs once even for an empty payload, which still needs one final frame to exist as
    // a message.
    do {
        std::string_view piece = payload.substr(at, fragmentBytes);
        std::array<std::uint8_t, 4> mask{};
        // Every frame gets its own key, drawn just before it is appended.
        random(mask);
        appendFrame(out, at == 0 ? opcode : WebSocketOpcode::continuation, piece, at + piece.size() == payload.size(),
                    mask);
        at += piece.size();
    } while (at < payload.size());
    return out;
}

std::string closePayload(std::uint16_t code, std::string_view reason)
{
    std::string out;
    // The code goes out high byte first, as endFrame reads it: 1000 is 0x03 then 0xE8.
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(UTF8::prefixOnBoundary(reason, maxCloseReason));
    return out;
}

bool isValidCloseCode(std::uint16_t code)
{
    if (code >= 3000 && code <= 4999) {
        return true;
    }
    // Registered codes a peer may send; 1004, 1005, 1006 and 1015 are reserved.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

void applyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::size_t keyOffset)
{
    // Eight bytes at a time with the key laid out twice from the offset (a multiple of its period),
    // then the tail byte by byte: every client frame passes through here.
    std::array<std::uint8_t, 8> wide{};
    for (std::size_t j = 0; j < wide.size(); ++j) {
        wide[j] = key[(keyOffset + j) & 3];
    }
    // Key and data both go through memcpy, so the XOR gives the same bytes on either byte order
    // and data needs no alignment.
    std::uint64_t wideKey = 0;
    std::memcpy(&wideKey, wide.data(), sizeof wideKey);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        word ^= wideKey;
        std::memcpy(data + i, &word, sizeof word);
    }
    // i carries on from the wide loop, so the key position stays in step: with 11 bytes and offset
    // 0, bytes 8 to 10 use key bytes 0 to 2.
    for (; i < size; ++i) {
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[(keyOffset + i) & 3]);
    }
}

} // namespace WebSocketFrame

namespace {

bool isControl(std::uint8_t opcode)
{
    return (opcode & 0x8) != 0;
}

bool isKnownOpcode(std::uint8_t opcode)
{
    switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA: return true;
    default: return false;
    }
}

// Header length once its first two bytes are known.
std::size_t headerLength(std::uint8_t second)
{
    std::size_t n = 2;
    std::uint8_t len = second & 0x7F;
    if (len == 126) {
        n += 2;
    } else if (len == 127) {
        n += 8;
    }
    if (second & 0x80) {
        n += 4;
    }
    return n;
}

} // namespace

void WebSocketFrameReader::feed(std::string_view bytes)
{
    while (!bytes.empty() && !finished_) {
        // Each reader takes bytes up to the end of its header or payload at most and returns how
        // many it used, so one call can cross several frames.
        std::size_t used = inPayload_ ? readPayload(bytes) : readHeader(bytes);
        bytes.remove_prefix(used);
    }
}

std::optional<WebSocketEvent> WebSocketFrameReader::next()
{
    if (events_.empty()) {
        return std::nullopt;
    }
    WebSocketEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Collects a header that may be spread over several feed calls; headHave_ remembers the progress.
// The first goal is two bytes, and once they are in, headerLength sets the full goal. Bytes past
// the header are left for the next step.
std::size_t WebSocketFrameReader::readHeader(std::string_view bytes)
{
    std::size_t used = 0;
    while (used < bytes.size()) {
        std::size_t need = headHave_ < 2 ? 2 : headerLength(head_[1]);
        std::size_t take = std::min(need - headHave_, bytes.size() - used);
        std::copy_n(bytes.data() + used, take, head_.begin() + headHave_);
        headHave_ += take;
        used += take;
        if (headHave_ >= 2 && headHave_ == headerLength(head_[1])) {
            // A frame without payload never reaches readPayload, so it has to be ended here. After
            // a refusal startFrame returns false and no frame is ended.
            if (startFrame() && remaining_ == 0) {
                endFrame();
            }
            break;
        }
    }
    return used;
}

// Decodes the complete header in head_ and checks it before payload is accepted. It returns false
// once it has queued an error through fail.
bool WebSocketFrameReader::startFrame()
{
    fin_ = (head_[0] & 0x80) != 0;
    opcode_ = head_[0] & 0x0F;
    masked_ = (head_[1] & 0x80) != 0;
    std::uint8_t len7 = head_[1] & 0x7F;
    std::size_t at = 2;
    if (len7 == 126) {
        remaining_ = (std::uint64_t(head_[2]) << 8) | head_[3];
        at = 4;
    } else if (len7 == 127) {
        remaining_ = 0;
        for (int i = 0; i < 8; ++i) {
            // Shifting in one byte at a time rebuilds the big-endian length that header writes.
            remaining_ = (remaining_ << 8) | head_[2 + i];
        }
        at = 10;
    } else {
        remaining_ = len7;
    }
    if (masked_) {
        std::copy_n(head_.begin() + at, 4, mask_.begin());
    }
    // Masking starts over at key byte 0 with each frame, even inside a fragmented message.
    maskOffset_ = 0;

    if ((head_[0] & 0x70) != 0) {
        fail(WebSocketCloseCode::protocolError, "reserved bits set");
        return false;
    }
    if (!isKnownOpcode(opcode_)) {
        fail(WebSocketCloseCode::protocolError, "unknown opcode " + std::to_string(opcode_));
        return false;
    }
    if (limits_.requireMask && !masked_) {
        fail(WebSocketCloseCode::protocolError, "unmasked client frame");
        return false;
    }
    // The 64-bit form must leave its top bit clear, so lengths reach at most 2^63 - 1.
    if (len7 == 127 && (head_[2] & 0x80) != 0) {
        fail(WebSocketCloseCode::protocolError, "frame length out of range");
        return false;
    }
    // Control frames may arrive between the fragments of a message. They use control_ and leave
    // message_ and messageKind_ alone, so the message can continue afterwards.
    if (isControl(opcode_)) {
        if (!fin_) {
            fail(WebSocketCloseCode::protocolError, "fragmented control frame");
            return false;
        }
        if (remaining_ > WebSocketFrame::maxControlPayload) {
            fail(WebSocketCloseCode::protocolError, "control frame too long");
            return false;
        }
        control_.clear();
    } else {
        if (opcode_ == 0 && !messageKind_) {
            fail(WebSocketCloseCode::protocolError, "continuation without a message");
            return false;
        }
        if (opcode_ != 0 && messageKind_) {
            fail(WebSocketCloseCode::protocolError, "new message inside a fragmented message");
            return false;
        }
        // The limit covers the whole message, not one frame. With maxMessage at 1000 and 600 bytes
        // held, a continuation of 401 is refused before its payload is stored.
        std::uint64_t have = opcode_ == 0 ? message_.size() : 0;
        if (remaining_ > limits_.maxMessage || have + remaining_ > limits_.maxMessage) {
            fail(WebSocketCloseCode::messageTooBig, "message too big");
            return false;
        }
        if (opcode_ != 0) {
            messageKind_ = static_cast<WebSocketOpcode>(opcode_);
            message_.clear();
        }
        // Grow as bytes arrive rather than trusting a declared length for the whole buffer.
        message_.reserve(message_.size() + std::min<std::uint64_t>(remaining_, 64 * 1024));
    }
    inPayload_ = remaining_ > 0;
    return true;
}

// Takes what is available of the current payload and unmasks only the bytes just appended.
// maskOffset_ carries the key position across calls: after a piece of 3 bytes, the next piece
// starts with key byte 3.
std::size_t WebSocketFrameReader::readPayload(std::string_view bytes)
{
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    std::string& target = isControl(opcode_) ? control_ : message_;
    std::size_t start = target.size();
    target.append(bytes.data(), take);
    if (masked_) {
        WebSocketFrame::applyMask(target.data() + start, take, mask_, maskOffset_);
    }
    maskOffset_ += take;
    remaining_ -= take;
    if (remaining_ == 0) {
        endFrame();
    }
    return take;
}

// Resets the header state for the next frame, then acts on the opcode. Data frames produce an
// event only when fin_ is set; until then message_ keeps growing.
void WebSocketFrameReader::endFrame()
{
    inPayload_ = false;
    headHave_ = 0;
    ++framesRead_;
    switch (opcode_) {
    case 0x9: emit(WebSocketEvent::Kind::ping, std::move(control_)); break;
    case 0xA: emit(WebSocketEvent::Kind::pong, std::move(control_)); break;
    case 0x8: {
        // A close payload is either empty, reported as noStatus, or starts with a two-byte code,
        // so a single byte cannot be valid.
        if (control_.size() == 1) {
            fail(WebSocketCloseCode::protocolError, "close frame of one byte");
            return;
        }
        std::uint16_t code = WebSocketCloseCode::noStatus;
        std::string reason;
        if (control_.size() >= 2) {
            code = static_cast<std::uint16_t>((std::uint8_t(control_[0]) << 8) | std::uint8_t(control_[1]));
            if (limits_.strictCloseFrames && !WebSocketFrame::isValidCloseCode(code)) {
                fail(WebSocketCloseCode::protocolError, "invalid close code " + std::to_string(code));
                return;
            }
            reason = control_.substr(2);
            if (limits_.strictCloseFrames && !UTF8::isValid(reason)) {
                fail(WebSocketCloseCode::invalidPayload, "close reason is not UTF-8");
                return;
            }
        }
        emit(WebSocketEvent::Kind::close, std::move(reason), code);
        finished_ = true;
        break;
    }
    default:
        if (fin_) {
            auto kind =
                *messageKind_ == WebSocketOpcode::text ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
            messageKind_.reset();
            emit(kind, std::move(message_));
            // A moved-from string has unspecified contents, so it is replaced with an empty one
            // before the next message.
            message_ = std::string();
        }
        break;
    }
    control_ = std::string();
}

// Queues the error behind events already waiting, so messages completed earlier are still
// delivered first. The partial message is discarded.
void WebSocketFrameReader::fail(std::uint16_t code, std::string text)
{
    emit(WebSocketEvent::Kind::error, std::move(text), code);
    finished_ = true;
    message_ = std::string();
}

void WebSocketFrameReader::emit(WebSocketEvent::Kind kind, std::string payload, std::uint16_t code)
{
    events_.push_back(WebSocketEvent{kind, std::move(payload), code});
}

} // namespace tazu
