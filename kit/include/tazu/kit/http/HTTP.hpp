#pragma once
// The HTTP/1.1 message layer of the local server: requests, an incremental parser, replies and
// their exact wire form, content types, static path rules, body limits and the loopback address rule.
//
// The server speaks a small HTTP/1.1: request bodies only by Content-Length (chunked requests and
// differing Content-Length lines are refused), "100 Continue" as the only interim reply, a
// Connection header on every reply and "Cache-Control: no-cache" unless the reply says otherwise. Bodies are bytes held
// in std::string.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// One parsed request. Two requests are equal when all four stored fields are equal.
struct HTTPRequest {
    std::string method;                         // first token of the request line, as sent
    std::string target;                         // second token, as sent (path and query, not decoded)
    std::map<std::string, std::string> headers; // key lower-cased and trimmed; a later line wins
    std::string body;                           // exactly Content-Length bytes

    // The percent-decoded target before "?"; "/" when it does not decode. Not normalised.
    std::string path() const;
    // The pairs after "?": "+" is a space, then percent-decoded (kept raw when that fails).
    std::map<std::string, std::string> query() const;
    // False only for "Connection: close" (any case); the HTTP version plays no part.
    bool keepAlive() const;

    bool operator==(const HTTPRequest&) const = default;
};

// Why a connection's bytes cannot be parsed. Every error is fatal to the connection.
enum class HTTPParseError {
    badRequestLine,
    headerTooLarge,
    bodyTooLarge,
    chunkedUnsupported,
    conflictingLength, // Content-Length lines with different values: the framing is ambiguous
};

// What one feed gives: every request now complete, in arrival order (often none), and the error
// that ends the connection's bytes, if any. Requests completed before the fault come with it: a
// server answers those before its error reply.
struct HTTPFeed {
    std::vector<HTTPRequest> requests;
    std::optional<HTTPParseError> error;
};

// Turns the bytes of one connection into requests. One per connection, used by one thread at a time.
// Once it has failed, every later feed answers the same error and nothing else.
class HTTPParser {
public:
    // The most bytes a header block may take (and the buffer may hold while none has ended).
    static constexpr std::int64_t maxHeader = 65536;

    explicit HTTPParser(std::int64_t maxBody);

    // Appends the bytes. Bytes of an incomplete request are kept for the next call.
    HTTPFeed feed(std::string_view bytes);

    // The request whose header block is complete and whose body is still arriving (its body empty),
    // so that its head can be judged before the body is read.
    const HTTPRequest* pendingHead() const { return pending_ ? &pending_->request : nullptr; }
    // How many of that request's body bytes have arrived.
    std::size_t pendingBodyReceived() const;

    std::int64_t maxBody() const { return maxBody_; }

private:
    // A request whose header block was read and whose body is still arriving.
    struct PendingBody {
        HTTPRequest request;
        std::size_t bodyStart = 0; // offset of the first body byte in buffer_
        std::size_t bodyLength = 0;
    };

    std::optional<HTTPRequest> takeRequest();
    std::optional<HTTPRequest> fail(HTTPParseError error);

    std::int64_t maxBody_;
    std::string buffer_;
    std::size_t consumed_ = 0;   // bytes of buffer_ already returned as requests
    std::size_t searchFrom_ = 0; // where the search for the end of the header block resumes
    std::optional<PendingBody> pending_;
    std::optional<HTTPParseError> error_;
};

// One reply. Headers are written in order, names as given.
struct HTTPResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    HTTPResponse() = default;
    HTTPResponse(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body);

    // Reason phrases by status code; any other code is written with "Status".
    static const std::map<int, std::string>& reasons();

    // "Content-Type: application/json" and the compact JSON text of an object or array, "/" not
    // escaped. Any other value gives the body "{}" with the status as given.
    static HTTPResponse json(const Json& value, int status = 200);
    // The same with object keys in insertion order. A template, so that a braced list still
    // means Json.
    template <typename Value>
    requires std::same_as<Value, OrderedJson>
    static HTTPResponse json(const Value& value, int status = 200) { return orderedJSON(value, status); }
    // "Content-Type: text/plain; charset=utf-8" and the text's bytes.
    static HTTPResponse text(std::string_view text, int status = 200);

    // The complete bytes of the reply on the wire.
    std::string serialize(bool keepAlive) const;

    bool operator==(const HTTPResponse&) const = default;

private:
    static HTTPResponse orderedJSON(const OrderedJson& value, int status);
};

namespace MIME {
// Content type for a file path by its extension (case-insensitive); "application/octet-stream"
// for anything unknown.
std::string type(std::string_view path);
} // namespace MIME

namespace StaticPath {
// The lexical rules for a static file: an already percent-decoded URL path's components joined by
// "/" as a path relative to the served folder ("" and "/" give "index.html"), or nothing when a
// component is refused: "..", a hidden component, a backslash or a NUL. Opening the file without
// leaving the folder is the platform's (ServedFolder).
std::optional<std::string> relative(std::string_view path);
} // namespace StaticPath

namespace HTTPLimits {
inline constexpr std::int64_t loopbackMaxBody = 536870912; // 512 MiB, callers on loopback
inline constexpr std::int64_t lanMaxBody = 65536;          // 64 KiB, everyone else
// The body limit for a caller at this address.
std::int64_t maxBody(std::string_view remoteAddr);
} // namespace HTTPLimits

// Whether a peer address is loopback. Which paths answer loopback callers only is the route
// table's (the engine router's rows).
namespace HelperSecurity {
// The address (a "%" zone cut off) is 127.0.0.1, ::1 or ::ffff:127.0.0.1 written exactly in
// IPAddress's standard text form, as the kernel writes a peer's address: "127.0.0.2" (the rest of
// 127/8), upper-case hex and "0:0:0:0:0:0:0:1" are not. A host rule that takes all of 127/8 and
// "localhost" is OriginPolicy::isLoopbackHost.
bool isLoopbackAddress(std::string_view address);
} // namespace HelperSecurity

} // namespace tazu
