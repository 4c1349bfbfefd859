#pragma once
// The opening handshake of WebSocket version 13 on the server side, without I/O: finding and
// reading the client's upgrade request, checking it, and the server's answers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tazu {

struct WebSocketHandshakeRequest {
    std::string method;
    std::string target;
    std::string version; // "HTTP/1.1"
    // Header fields in the order received, names as sent; values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

namespace WebSocketHandshake {

// A request head longer than this is refused.
inline constexpr std::size_t maxHeadBytes = 16 * 1024;

// The length of the request head (through the blank line) at the start of the bytes, or 0 when
// the blank line has not arrived yet.
std::size_t headLength(std::string_view bytes);

// Reads a request head; nothing when it is not a well-formed HTTP/1.x request head.
std::optional<WebSocketHandshakeRequest> parse(std::string_view head);

struct Refusal {
    int status = 400;
    std::string reason; // a short text for the reply body and the log
};

// Checks a request for a version 13 upgrade: GET over HTTP/1.1 or later, "Upgrade: websocket",
// "Connection: Upgrade", "Sec-WebSocket-Version: 13" and a key of 16 bytes in base64.
std::optional<Refusal> validate(const WebSocketHandshakeRequest& request);

// Base64 of SHA-1 of the key and the protocol's fixed GUID.
std::string acceptKey(std::string_view key);

// "101 Switching Protocols" with the accept key; no subprotocol, no extension.
std::string acceptResponse(std::string_view key);

// An HTTP error answer that closes the connection; a 426 names the version this server speaks.
std::string refusalResponse(const Refusal& refusal);

} // namespace WebSocketHandshake
} // namespace tazu
