#pragma once
// The HTTP/1.1 message layer of the local server: requests, an incremental parser, replies and
// their exact wire form, content types, safe static paths, body limits and the loopback-only rule.
//
// The server speaks a small HTTP/1.1: request bodies only by Content-Length (chunked requests are
// refused), no interim replies, a Connection header on every reply and "Cache-Control: no-cache"
// unless the reply says otherwise. Bodies are bytes held in std::string.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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
};

// Turns the bytes of one connection into requests. One per connection, used by one thread at a time;
// not used again after it has thrown.
class HTTPParser {
public:
    // The most bytes a header block may take (and the buffer may hold while none has ended).
    static constexpr std::int64_t maxHeader = 65536;

    explicit HTTPParser(std::int64_t maxBody);

    // Appends the bytes and returns every request now complete, in arrival order (often none).
    // Bytes of an incomplete request are kept for the next call. Throws HTTPParseError.
    std::vector<HTTPRequest> feed(std::string_view bytes);
    // The same, appending to `out`; when it throws, the requests completed before the fault are
    // already in `out` (a server answers those before its error reply).
    void feed(std::string_view bytes, std::vector<HTTPRequest>& out);

    std::int64_t maxBody() const { return maxBody_; }

private:
    // A request whose header block was read and whose body is still arriving.
    struct PendingBody {
        HTTPRequest request;
        std::size_t bodyStart = 0; // offset of the first body byte in buffer_
        std::size_t bodyLength = 0;
    };

    std::optional<HTTPRequest> takeRequest();

    std::int64_t maxBody_;
    std::string buffer_;
    std::size_t consumed_ = 0;   // bytes of buffer_ already returned as requests
    std::size_t searchFrom_ = 0; // where the search for the end of the header block resumes
    std::optional<PendingBody> pending_;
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
// The file that an already percent-decoded URL path names inside root ("" and "/" name
// "/index.html"), or nothing when the path is refused: a ".." or hidden component, a backslash,
// a NUL, or a location whose real path (symbolic links followed) lies outside the real root.
// Whether the file exists, and what it is, is the caller's question.
std::optional<std::filesystem::path> resolve(std::string_view path, const std::filesystem::path& root);
// The lexical half of resolve: the path's components joined by "/" as a path relative to the root
// ("" and "/" give "index.html"), or nothing when a component is refused as above.
std::optional<std::string> relative(std::string_view path);
} // namespace StaticPath

namespace HTTPLimits {
inline constexpr std::int64_t loopbackMaxBody = 536870912; // 512 MiB, callers on loopback
inline constexpr std::int64_t lanMaxBody = 65536;          // 64 KiB, everyone else
// The body limit for a caller at this address.
std::int64_t maxBody(std::string_view remoteAddr);
} // namespace HTTPLimits

// Which paths answer loopback callers only, and whether a peer address is loopback.
namespace HelperSecurity {
const std::set<std::string, std::less<>>& loopback();
const std::set<std::string, std::less<>>& helperPaths();
const std::vector<std::string>& loopbackPrefixes();

// Exact match of the address (a "%" zone cut off) against loopback(); case-sensitive.
bool isLoopbackAddress(std::string_view address);
bool isLoopbackOnly(std::string_view path);
bool isAllowed(std::string_view path, std::string_view remoteAddr);
} // namespace HelperSecurity

} // namespace tazu
