/*
 * Turns a stream of bytes into HTTP requests and builds the replies. HTTPParser::feed appends
 * bytes to one buffer and calls takeRequest until no complete request is left; takeRequest finds a
 * header block, parses it, then waits for the announced body. consumed_, searchFrom_ and the
 * pending body's start are offsets into that buffer, so they must be adjusted whenever its front
 * is removed. The first error is kept and ends parsing for good. The remaining helpers choose
 * content types, turn URL paths into relative file paths and set body limits by the peer's
 * address.
 */
#include "tazu/kit/http/HTTP.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "tazu/kit/text/IPAddress.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/UTF8.hpp"
#include "text/HTTPText.hpp"

namespace tazu {

using httptext::lowered;
using httptext::splitDroppingEmpty;
using httptext::trimmed;

namespace {

constexpr std::string_view headerEnd = "\r\n\r\n";
constexpr std::size_t largeBody = 1 << 20;

std::string decimal(std::int64_t value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

// The text before "?" and the text after it; empty pieces are dropped, so "?x=1" has only one piece.
std::vector<std::string_view> targetPieces(std::string_view target)
{
    return splitDroppingEmpty(target, '?', 1);
}

// How many bytes at the end of the text could begin the header terminator.
std::size_t partialTerminatorLength(std::string_view text)
{
    // The longest match is tried first: text ending in "\r\n\r" gives 3, not 1. A full terminator
    // need not be tried, since takeRequest has already searched for it.
    for (std::size_t n = headerEnd.size() - 1; n > 0; --n) {
        if (text.size() >= n && text.substr(text.size() - n) == headerEnd.substr(0, n)) {
            return n;
        }
    }
    return 0;
}

// The body length a request announces, or why it is refused.
struct BodyLength {
    std::int64_t value = 0;
    std::optional<HTTPParseError> error;
};

// Content-Length as the body length: missing, empty or not a plain decimal counts as 0; a negative
// value is refused; a value beyond 64 bits is larger than any limit.
BodyLength bodyLength(const std::map<std::string, std::string>& headers, std::int64_t maxBody)
{
    const auto found = headers.find("content-length");
    if (found == headers.end()) {
        return {};
    }
    const std::string_view text = found->second;
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) {
        // The sign is removed only for the digit check; the conversion below reads the whole text.
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return {};
    }
    const auto length = httptext::decimalInt64(text);
    // The text is known to be digits with an optional sign, so a failed conversion is taken as a
    // number out of range, and the sign decides which error is reported.
    if (!length) {
        return {0, negative ? HTTPParseError::badRequestLine : HTTPParseError::bodyTooLarge};
    }
    if (*length < 0) {
        return {0, HTTPParseError::badRequestLine};
    }
    if (*length > maxBody) {
        return {0, HTTPParseError::bodyTooLarge};
    }
    return {*length, std::nullopt};
}

// Method, target and headers of one complete header block (terminator excluded), or why it is refused.
struct Head {
    HTTPRequest request;
    std::optional<HTTPParseError> error;
};

Head parseHead(std::string_view block)
{
    // All the views below point into this local copy, so it must stay alive until parsing is done.
    const std::string text = UTF8::repaired(block);
    const std::string_view all = text;

    std::size_t lineEnd = all.find("\r\n");
    const std::string_view requestLine = all.substr(0, lineEnd);
    const auto tokens = splitDroppingEmpty(requestLine, ' ');
    // Empty pieces are dropped, so extra spaces between the three parts do no harm, while a
    // missing or additional part is refused.
    if (tokens.size() != 3 || !tokens[2].starts_with("HTTP/1.")) {
        return {{}, HTTPParseError::badRequestLine};
    }
    Head head;
    HTTPRequest& request = head.request;
    request.method = tokens[0];
    request.target = tokens[1];

    bool conflictingLength = false;
    // The block has no terminator, so its last line ends at npos. A request line without headers
    // skips the loop entirely.
    while (lineEnd != std::string_view::npos) {
        const std::size_t lineStart = lineEnd + 2;
        lineEnd = all.find("\r\n", lineStart);
        const std::string_view line =
            all.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string name(trimmed(lowered(line.substr(0, colon))));
        std::string value(trimmed(line.substr(colon + 1)));
        if (name == "content-length") {
            // Two lengths that differ would let a peer frame the body two ways (request smuggling);
            // a repeated equal value is harmless.
            const auto earlier = request.headers.find(name);
            // The flag stays set once raised. Lengths 5, 6, 5 are refused even though the last
            // value equals the first.
            conflictingLength = conflictingLength || (earlier != request.headers.end() && earlier->second != value);
        }
        // For a repeated name the last value wins. Names are stored in lowercase, which the
        // lookups elsewhere depend on.
        request.headers[name] = std::move(value);
    }

    // This runs after all headers are read, so it sees the final value, and it takes precedence
    // over a length conflict.
    if (const auto te = request.headers.find("transfer-encoding"); te != request.headers.end()) {
        if (lowered(te->second).find("chunked") != std::string::npos) {
            return {{}, HTTPParseError::chunkedUnsupported};
        }
    }
    if (conflictingLength) {
        return {{}, HTTPParseError::conflictingLength};
    }
    return head;
}

} // namespace

// ---- HTTPRequest ----

std::string HTTPRequest::path() const
{
    const auto pieces = targetPieces(target);
    const std::string_view raw = pieces.empty() ? std::string_view() : pieces.front();
    if (auto decoded = URL::percentDecoded(raw)) {
        return *decoded;
    }
    // A path that cannot be percent-decoded is treated as the root.
    return "/";
}

std::map<std::string, std::string> HTTPRequest::query() const
{
    const auto pieces = targetPieces(target);
    if (pieces.size() < 2) {
        return {};
    }
    return QueryText::values(pieces[1], QueryText::formRules);
}

bool HTTPRequest::keepAlive() const
{
    const auto found = headers.find("connection");
    // A connection persists unless the header's whole value is "close", in any letter case.
    return found == headers.end() || lowered(found->second) != "close";
}

// ---- HTTPParser ----

HTTPParser::HTTPParser(std::int64_t maxBody) : maxBody_(maxBody) {}

HTTPFeed HTTPParser::feed(std::string_view bytes)
{
    HTTPFeed out;
    // After an error the place where the next request begins is unknown, so further bytes are
    // dropped and the same error is returned again.
    if (error_) {
        out.error = error_;
        return out;
    }
    buffer_.append(bytes);
    // One call may yield several requests. The loop stops both when more bytes are needed and on
    // failure; error_ tells the two apart.
    while (auto request = takeRequest()) {
        out.requests.push_back(std::move(*request));
    }
    if (error_) {
        // Requests completed before the error remain in out, so the caller can receive both from
        // one call.
        out.error = error_;
        buffer_.clear();
        buffer_.shrink_to_fit();
        pending_.reset();
        return out;
    }
    // Drop what was handed out once per call, so pipelined requests cost no repeated moves.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
        // Offsets move back by the amount erased: with consumed_ at 100, a body start of 180
        // becomes 80. The min keeps the unsigned searchFrom_ from wrapping below zero. A pending
        // body starts after consumed_, so it needs no such guard.
        searchFrom_ -= std::min(searchFrom_, consumed_);
        if (pending_) {
            pending_->bodyStart -= consumed_;
        }
        consumed_ = 0;
    }
    // A large request gone, keep no large allocation for the rest of the connection.
    if (buffer_.capacity() > largeBody && buffer_.size() < buffer_.capacity() / 4) {
        buffer_.shrink_to_fit();
    }
    return out;
}

std::size_t HTTPParser::pendingBodyReceived() const
{
    // The buffer may already hold the start of the next request, so the count is capped at the
    // announced length.
    return pending_ ? std::min(buffer_.size() - pending_->bodyStart, pending_->bodyLength) : 0;
}

// Records the error and returns an empty result, so takeRequest can stop in one statement and feed
// finds the reason in error_.
std::optional<HTTPRequest> HTTPParser::fail(HTTPParseError error)
{
    error_ = error;
    return std::nullopt;
}

// Works in two phases. Without a pending body it looks for a header block and parses it; with one
// it only waits for the bytes, so the headers are not parsed again on each call.
std::optional<HTTPRequest> HTTPParser::takeRequest()
{
    if (!pending_) {
        const std::string_view unread = std::string_view(buffer_).substr(consumed_);
        // searchFrom_ counts from the start of the buffer, but unread starts at consumed_, hence
        // the subtraction. The max keeps it from going negative.
        const std::size_t resumeAt = std::max(searchFrom_, consumed_) - consumed_;
        const std::size_t end = unread.find(headerEnd, resumeAt);
        if (end == std::string_view::npos) {
            // The block so far, not counting bytes that may start the terminator, must fit.
            if (static_cast<std::int64_t>(unread.size() - partialTerminatorLength(unread)) > maxHeader) {
                return fail(HTTPParseError::headerTooLarge);
            }
            // The next search backs up three bytes because the terminator may be split between
            // calls. With 50 unread bytes it resumes at 47, so "\r\n\r" followed later by "\n" is
            // still found.
            searchFrom_ = consumed_ + (unread.size() >= 3 ? unread.size() - 3 : 0);
            return std::nullopt;
        }
        // The block can arrive complete in one call and so never pass through the check above.
        if (static_cast<std::int64_t>(end) > maxHeader) {
            return fail(HTTPParseError::headerTooLarge);
        }
        Head head = parseHead(unread.substr(0, end));
        if (head.error) {
            return fail(*head.error);
        }
        const BodyLength length = bodyLength(head.request.headers, maxBody_);
        if (length.error) {
            return fail(*length.error);
        }
        // The body start is stored relative to the buffer, not to unread: consumed_ = 100 and end
        // = 60 give 100 + 60 + 4 = 164.
        pending_ = PendingBody{std::move(head.request), consumed_ + end + headerEnd.size(),
                               static_cast<std::size_t>(length.value)};
    }
    // A body length of zero passes at once, so a request without a body is returned as soon as its
    // headers end.
    if (buffer_.size() - pending_->bodyStart < pending_->bodyLength) {
        return std::nullopt;
    }
    HTTPRequest request = std::move(pending_->request);
    const std::size_t bodyEnd = pending_->bodyStart + pending_->bodyLength;
    if (pending_->bodyLength >= largeBody) {
        // Hand the buffer itself over as the body rather than hold a large body twice.
        std::string rest = buffer_.substr(bodyEnd);
        // The bytes after the body were copied out first, since this cuts them off. Erasing the
        // front then removes the headers and any requests already handed out, leaving exactly the
        // body.
        buffer_.resize(bodyEnd);
        buffer_.erase(0, pending_->bodyStart);
        request.body = std::move(buffer_);
        buffer_ = std::move(rest);
        // The new buffer starts with the next request, so nothing in it has been consumed.
        consumed_ = 0;
    } else {
        request.body = buffer_.substr(pending_->bodyStart, pending_->bodyLength);
        // The bytes stay in place and only the offset advances; feed erases them once its loop has
        // ended.
        consumed_ = bodyEnd;
    }
    // The search for the next header block must begin after this body, or a blank line inside the
    // body could be taken for a terminator.
    searchFrom_ = consumed_;
    pending_.reset();
    return request;
}

// ---- HTTPResponse ----

HTTPResponse::HTTPResponse(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body)
    : status(status), headers(std::move(headers)), body(std::move(body))
{
}

const std::map<int, std::string>& HTTPResponse::reasons()
{
    static const std::map<int, std::string> table = {
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"},
        {500, "Internal Server Error"},
    };
    return table;
}

namespace {

// Anything other than an object or array, and any value that fails to serialize, becomes "{}"
// while the status is kept. The template lets json and orderedJSON share this rule.
template <typename Value> HTTPResponse jsonReply(const Value& value, int status)
{
    std::string body = "{}";
    if (value.is_object() || value.is_array()) {
        try {
            body = JSON::write(value, {false, false});
        } catch (...) {
            body = "{}";
        }
    }
    return HTTPResponse(status, {{"Content-Type", "application/json"}}, std::move(body));
}

} // namespace

HTTPResponse HTTPResponse::json(const Json& value, int status)
{
    return jsonReply(value, status);
}

HTTPResponse HTTPResponse::orderedJSON(const OrderedJson& value, int status)
{
    return jsonReply(value, status);
}

HTTPResponse HTTPResponse::text(std::string_view text, int status)
{
    return HTTPResponse(status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text));
}

std::string HTTPResponse::serialize(bool keepAlive) const
{
    const auto& table = reasons();
    const auto reason = table.find(status);
    // A status that is not in the table is still sent, with the placeholder word "Status" as its
    // reason.
    std::string out =
        "HTTP/1.1 " + decimal(status) + " " + (reason == table.end() ? "Status" : reason->second) + "\r\n";
    bool hasLength = false;
    bool hasCacheControl = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        const std::string lower = lowered(name);
        // Names are compared in lowercase, so a caller's "content-length" suppresses the default
        // and the header is not sent twice.
        hasLength = hasLength || lower == "content-length";
        hasCacheControl = hasCacheControl || lower == "cache-control";
    }
    if (!hasLength) {
        out += "Content-Length: " + decimal(static_cast<std::int64_t>(body.size())) + "\r\n";
    }
    if (!hasCacheControl) {
        out += "Cache-Control: no-cache\r\n";
    }
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// ---- MIME ----

std::string MIME::type(std::string_view path)
{
    static const std::map<std::string, std::string, std::less<>> types = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},
        {"glb", "model/gltf-binary"},
        {"wasm", "application/wasm"},
        {"woff2", "font/woff2"},
    };
    // Trailing slashes are dropped so that "/a/b.png/" is still judged by "b.png".
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A dot at the front does not count as an extension, so ".css" gets the generic type.
    if (dot == std::string_view::npos || dot == 0) {
        return "application/octet-stream";
    }
    const auto found = types.find(lowered(name.substr(dot + 1)));
    return found == types.end() ? "application/octet-stream" : found->second;
}

// ---- StaticPath ----

namespace {

bool isRefusedComponent(std::string_view component)
{
    // The leading-dot test also covers "." and hidden names. Backslashes are refused because some
    // platforms treat them as separators, and a zero byte would end a C string early.
    return component == ".." || component.starts_with('.') || component.find('\\') != std::string_view::npos ||
           component.find('\0') != std::string_view::npos;
}

} // namespace

// Builds a path without a leading slash and with repeated slashes collapsed: "/a//b.js" becomes
// "a/b.js". One refused component refuses the whole path. Nothing is decoded here, so the checks
// see the text exactly as given.
std::optional<std::string> StaticPath::relative(std::string_view path)
{
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    std::string joined;
    for (const auto component : splitDroppingEmpty(path, '/')) {
        if (isRefusedComponent(component)) {
            return std::nullopt;
        }
        if (!joined.empty()) {
            joined += '/';
        }
        joined += component;
    }
    if (joined.empty()) {
        return std::nullopt; // only slashes: no file named
    }
    return joined;
}

// ---- HTTPLimits and HelperSecurity ----

std::int64_t HTTPLimits::maxBody(std::string_view remoteAddr)
{
    // An address that cannot be parsed is not loopback and gets the LAN limit.
    return HelperSecurity::isLoopbackAddress(remoteAddr) ? loopbackMaxBody : lanMaxBody;
}

bool HelperSecurity::isLoopbackAddress(std::string_view address)
{
    // A zone is cut off first, so "::1%lo0" is judged as "::1".
    const auto pieces = splitDroppingEmpty(address, '%');
    const std::string_view host = pieces.empty() ? address : pieces.front();
    const auto parsed = IPAddress::parse(host);
    // The text must equal the parsed address's own spelling, so other ways of writing a loopback
    // address are not accepted.
    return parsed && parsed->isLoopbackHostAddress() && parsed->text() == host;
}

} // namespace tazu
