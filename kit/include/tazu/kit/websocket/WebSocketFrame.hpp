#pragma once
// WebSocket framing (version 13) without I/O: the frame header a server writes, a client's message
// in masked frames, close payloads, and an incremental reader that turns received bytes, in chunks
// of any size, into whole messages and control frames. The reader enforces the protocol's rules for
// a server: client frames must be masked, no reserved bits (no extension is ever agreed), known
// opcodes only, control frames short and unfragmented, continuation only inside a fragmented
// message, and a message size limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tazu {

enum class WebSocketOpcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Close codes this system sends or checks.
namespace WebSocketCloseCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t noStatus = 1005; // never on the wire: "the peer gave no code"
inline constexpr std::uint16_t invalidPayload = 1007;
inline constexpr std::uint16_t messageTooBig = 1009;
inline constexpr std::uint16_t tryAgainLater = 1013;
inline constexpr std::uint16_t relay = 4000; // refusals and removals by the relay, with a reason word
} // namespace WebSocketCloseCode

namespace WebSocketFrame {

inline constexpr std::size_t maxHeaderBytes = 14;
inline constexpr std::size_t maxControlPayload = 125;
// A close frame holds the 2-byte code and at most 123 bytes of reason.
inline constexpr std::size_t maxCloseReason = maxControlPayload - 2;

struct Header {
    std::array<std::uint8_t, maxHeaderBytes> bytes{};
    std::size_t size = 0;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// The header of one final frame; with a mask (a client's frame) the masking key is appended.
Header header(WebSocketOpcode opcode, std::uint64_t payloadLength, bool fin = true,
              std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);

// A whole frame: header and payload, masked with the key when one is given.
std::string frame(WebSocketOpcode opcode, std::string_view payload, bool fin = true,
                  std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);

// A message as a client sends it: a first frame, then continuation frames, each with at most
// `fragmentBytes` (above zero) of the payload and masked with a key of its own drawn from `random`.
// A payload that fits, an empty one too, is one frame; so are control payloads (125 bytes at most).
std::string maskedMessage(WebSocketOpcode opcode, std::string_view payload, std::size_t fragmentBytes,
                          const std::function<void(std::span<std::uint8_t>)>& random);

// The payload of a close frame: the code in network order and the reason, cut to 123 bytes on a
// UTF-8 boundary so the frame stays a valid control frame.
std::string closePayload(std::uint16_t code, std::string_view reason);

// Whether a peer may send this code in a close frame.
bool isValidCloseCode(std::uint16_t code);

// XORs the bytes with the masking key, starting at the given offset into the key.
void applyMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::size_t keyOffset);

} // namespace WebSocketFrame

// One thing the reader found: a whole message, a control frame, or a protocol error.
struct WebSocketEvent {
    enum class Kind { text, binary, ping, pong, close, error };
    Kind kind = Kind::error;
    // Message bytes as received (text is not yet checked as UTF-8), ping or pong payload, close
    // reason, or a description of the error.
    std::string payload;
    // close: the peer's code (1005 when it gave none); error: the code to close the connection with.
    std::uint16_t code = 0;
};

class WebSocketFrameReader {
public:
    struct Limits {
        std::size_t maxMessage = 16 * 1024 * 1024;
        bool requireMask = true; // a server reads client frames, which must be masked
        // A client hands any close code and reason on to its owner, which tells the kinds apart.
        bool strictCloseFrames = true;
    };

    WebSocketFrameReader() : WebSocketFrameReader(Limits{}) {}
    explicit WebSocketFrameReader(Limits limits) : limits_(limits) {}

    // Consumes received bytes. After a close frame or an error nothing more is read.
    void feed(std::string_view bytes);

    // The next event found so far, in order.
    std::optional<WebSocketEvent> next();

    // A close frame or an error has been read.
    bool finished() const { return finished_; }

    // Part of a frame has been read, not all of it yet.
    bool midFrame() const { return headHave_ > 0; }
    // Frames read whole so far.
    std::uint64_t framesRead() const { return framesRead_; }

private:
    std::size_t readHeader(std::string_view bytes);
    std::size_t readPayload(std::string_view bytes);
    bool startFrame();
    void endFrame();
    void fail(std::uint16_t code, std::string text);
    void emit(WebSocketEvent::Kind kind, std::string payload, std::uint16_t code = 0);

    Limits limits_;
    bool finished_ = false;
    bool inPayload_ = false;

    // The frame being read.
    std::array<std::uint8_t, WebSocketFrame::maxHeaderBytes> head_{};
    std::size_t headHave_ = 0;
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    bool masked_ = false;
    std::array<std::uint8_t, 4> mask_{};
    std::uint64_t remaining_ = 0;
    std::size_t maskOffset_ = 0;
    std::uint64_t framesRead_ = 0;

    // The data message being assembled (possibly over several frames), and a control payload.
    std::optional<WebSocketOpcode> messageKind_;
    std::string message_;
    std::string control_;

    std::deque<WebSocketEvent> events_;
};

} // namespace tazu
