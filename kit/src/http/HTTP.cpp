#include "tazu/kit/http/HTTP.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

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

std::string decodedQueryPart(std::string_view raw)
{
    std::string spaced(raw);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    if (auto decoded = URL::percentDecoded(spaced)) {
        return *decoded;
    }
    return std::string(raw);
}

// How many bytes at the end of the text could begin the header terminator.
std::size_t partialTerminatorLength(std::string_view text)
{
    for (std::size_t n = headerEnd.size() - 1; n > 0; --n) {
        if (text.size() >= n && text.substr(text.size() - n) == headerEnd.substr(0, n)) {
            return n;
        }
    }
    return 0;
}

// Content-Length as the body length: missing, empty or not a plain decimal counts as 0; a negative
// value is refused; a value beyond 64 bits is larger than any limit.
std::int64_t bodyLength(const std::map<std::string, std::string>& headers, std::int64_t maxBody)
{
    const auto found = headers.find("content-length");
    if (found == headers.end()) {
        return 0;
    }
    const std::string_view text = found->second;
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    const auto length = httptext::decimalInt64(text);
    if (!length) {
        throw negative ? HTTPParseError::badRequestLine : HTTPParseError::bodyTooLarge;
    }
    if (*length < 0) {
        throw HTTPParseError::badRequestLine;
    }
    if (*length > maxBody) {
        throw HTTPParseError::bodyTooLarge;
    }
    return *length;
}

// Method, target and headers of one complete header block (terminator excluded).
HTTPRequest parseHead(std::string_view block)
{
    const std::string text = UTF8::repaired(block);
    const std::string_view all = text;

    std::size_t lineEnd = all.find("\r\n");
    const std::string_view requestLine = all.substr(0, lineEnd);
    const auto tokens = splitDroppingEmpty(requestLine, ' ');
    if (tokens.size() != 3 || !tokens[2].starts_with("HTTP/1.")) {
        throw HTTPParseError::badRequestLine;
    }
    HTTPRequest request;
    request.method = tokens[0];
    request.target = tokens[1];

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
        request.headers[name] = std::string(trimmed(line.substr(colon + 1)));
    }

    if (const auto te = request.headers.find("transfer-encoding"); te != request.headers.end()) {
        if (lowered(te->second).find("chunked") != std::string::npos) {
            throw HTTPParseError::chunkedUnsupported;
        }
    }
    return request;
}

} // namespace

// MARK: - HTTPRequest

std::string HTTPRequest::path() const
{
    const auto pieces = targetPieces(target);
    const std::string_view raw = pieces.empty() ? std::string_view() : pieces.front();
    if (auto decoded = URL::percentDecoded(raw)) {
        return *decoded;
    }
    return "/";
}

std::map<std::string, std::string> HTTPRequest::query() const
{
    std::map<std::string, std::string> items;
    const auto pieces = targetPieces(target);
    if (pieces.size() < 2) {
        return items;
    }
    for (const auto pair : splitDroppingEmpty(pieces[1], '&')) {
        const auto parts = splitDroppingEmpty(pair, '=', 1);
        if (parts.empty()) {
            continue; // only "=" characters: neither key nor value
        }
        items[decodedQueryPart(parts[0])] = parts.size() > 1 ? decodedQueryPart(parts[1]) : std::string();
    }
    return items;
}

bool HTTPRequest::keepAlive() const
{
    const auto found = headers.find("connection");
    return found == headers.end() || lowered(found->second) != "close";
}

// MARK: - HTTPParser

HTTPParser::HTTPParser(std::int64_t maxBody) : maxBody_(maxBody) {}

std::vector<HTTPRequest> HTTPParser::feed(std::string_view bytes)
{
    std::vector<HTTPRequest> requests;
    feed(bytes, requests);
    return requests;
}

void HTTPParser::feed(std::string_view bytes, std::vector<HTTPRequest>& out)
{
    buffer_.append(bytes);
    while (auto request = takeRequest()) {
        out.push_back(std::move(*request));
    }
    // Drop what was handed out once per call, so pipelined requests cost no repeated moves.
    if (consumed_ > 0) {
        buffer_.erase(0, consumed_);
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
}

std::optional<HTTPRequest> HTTPParser::takeRequest()
{
    if (!pending_) {
        const std::string_view unread = std::string_view(buffer_).substr(consumed_);
        const std::size_t resumeAt = std::max(searchFrom_, consumed_) - consumed_;
        const std::size_t end = unread.find(headerEnd, resumeAt);
        if (end == std::string_view::npos) {
            // The block so far, not counting bytes that may start the terminator, must fit.
            if (static_cast<std::int64_t>(unread.size() - partialTerminatorLength(unread)) > maxHeader) {
                throw HTTPParseError::headerTooLarge;
            }
            searchFrom_ = consumed_ + (unread.size() >= 3 ? unread.size() - 3 : 0);
            return std::nullopt;
        }
        if (static_cast<std::int64_t>(end) > maxHeader) {
            throw HTTPParseError::headerTooLarge;
        }
        HTTPRequest head = parseHead(unread.substr(0, end));
        const auto length = static_cast<std::size_t>(bodyLength(head.headers, maxBody_));
        pending_ = PendingBody{std::move(head), consumed_ + end + headerEnd.size(), length};
    }
    if (buffer_.size() - pending_->bodyStart < pending_->bodyLength) {
        return std::nullopt;
    }
    HTTPRequest request = std::move(pending_->request);
    const std::size_t bodyEnd = pending_->bodyStart + pending_->bodyLength;
    if (pending_->bodyLength >= largeBody) {
        // Hand the buffer itself over as the body rather than hold a large body twice.
        std::string rest = buffer_.substr(bodyEnd);
        buffer_.resize(bodyEnd);
        buffer_.erase(0, pending_->bodyStart);
        request.body = std::move(buffer_);
        buffer_ = std::move(rest);
        consumed_ = 0;
    } else {
        request.body = buffer_.substr(pending_->bodyStart, pending_->bodyLength);
        consumed_ = bodyEnd;
    }
    searchFrom_ = consumed_;
    pending_.reset();
    return request;
}

// MARK: - HTTPResponse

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
    std::string out =
        "HTTP/1.1 " + decimal(status) + " " + (reason == table.end() ? "Status" : reason->second) + "\r\n";
    bool hasLength = false;
    bool hasCacheControl = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        const std::string lower = lowered(name);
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

// MARK: - MIME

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
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return "application/octet-stream";
    }
    const auto found = types.find(lowered(name.substr(dot + 1)));
    return found == types.end() ? "application/octet-stream" : found->second;
}

// MARK: - StaticPath

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The real location of an absolute path: symbolic links followed as far as the path exists, the
// rest appended as written. Nothing when a link cannot be followed (dangling, a loop) or a folder
// cannot be read.
std::optional<std::filesystem::path> realLocation(const std::filesystem::path& absolute)
{
    std::filesystem::path existing = absolute;
    std::filesystem::path tail;
    while (true) {
        std::unique_ptr<char, FreeDeleter> real(::realpath(existing.c_str(), nullptr));
        if (real) {
            return tail.empty() ? std::filesystem::path(real.get()) : std::filesystem::path(real.get()) / tail;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        struct stat info {};
        if (::lstat(existing.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return std::nullopt; // a link to nowhere might point anywhere once its target appears
        }
        if (!existing.has_relative_path()) {
            return std::nullopt;
        }
        tail = tail.empty() ? existing.filename() : existing.filename() / tail;
        existing = existing.parent_path();
    }
}

bool isRefusedComponent(std::string_view component)
{
    return component == ".." || component.starts_with('.') || component.find('\\') != std::string_view::npos ||
           component.find('\0') != std::string_view::npos;
}

bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder)
{
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    return candidate.string().starts_with(prefix);
}

} // namespace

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

std::optional<std::filesystem::path> StaticPath::resolve(std::string_view path, const std::filesystem::path& root)
{
    const auto relativePath = relative(path);
    if (!relativePath) {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path standardRoot = std::filesystem::absolute(root, error).lexically_normal();
    if (error) {
        return std::nullopt;
    }
    if (standardRoot.has_relative_path() && !standardRoot.has_filename()) {
        standardRoot = standardRoot.parent_path(); // no trailing "/"
    }
    std::filesystem::path file = (standardRoot / *relativePath).lexically_normal();
    if (!isInside(file, standardRoot)) {
        return std::nullopt;
    }
    // Links inside the root may not lead out of it.
    const auto realRoot = realLocation(standardRoot);
    const auto realFile = realLocation(file);
    if (!realRoot || !realFile || !isInside(*realFile, *realRoot)) {
        return std::nullopt;
    }
    return file;
}

// MARK: - HTTPLimits and HelperSecurity

std::int64_t HTTPLimits::maxBody(std::string_view remoteAddr)
{
    return HelperSecurity::isLoopbackAddress(remoteAddr) ? loopbackMaxBody : lanMaxBody;
}

const std::set<std::string, std::less<>>& HelperSecurity::loopback()
{
    static const std::set<std::string, std::less<>> addresses = {"127.0.0.1", "::1", "::ffff:127.0.0.1"};
    return addresses;
}

const std::set<std::string, std::less<>>& HelperSecurity::helperPaths()
{
    static const std::set<std::string, std::less<>> paths = {
        "/api/log",     "/api/vstart", "/api/vframe", "/api/vend",   "/api/astore",  "/api/vmux",
        "/api/aexport", "/api/tile",   "/api/finish", "/api/reveal", "/api/vcancel",
    };
    return paths;
}

const std::vector<std::string>& HelperSecurity::loopbackPrefixes()
{
    static const std::vector<std::string> prefixes = {
        "/api/modes", "/api/packs", "/api/show", "/api/telemetry", "/api/native", "/api/audio", "/api/output",
    };
    return prefixes;
}

bool HelperSecurity::isLoopbackAddress(std::string_view address)
{
    const auto pieces = splitDroppingEmpty(address, '%');
    const std::string_view host = pieces.empty() ? address : pieces.front();
    return loopback().contains(host);
}

bool HelperSecurity::isLoopbackOnly(std::string_view path)
{
    if (helperPaths().contains(path)) {
        return true;
    }
    return std::any_of(loopbackPrefixes().begin(), loopbackPrefixes().end(), [&](const std::string& prefix) {
        return path == prefix || (path.starts_with(prefix) && path.substr(prefix.size()).starts_with('/'));
    });
}

bool HelperSecurity::isAllowed(std::string_view path, std::string_view remoteAddr)
{
    return !isLoopbackOnly(path) || isLoopbackAddress(remoteAddr);
}

} // namespace tazu
