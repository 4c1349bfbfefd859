/*
 * Handles the server side of the WebSocket opening handshake on text alone, without doing any I/O.
 * headLength finds where the request head ends, parse splits it into a request, and validate
 * decides whether it is an acceptable upgrade. The answer is then acceptResponse, built from the
 * client's key, or refusalResponse, built from the Refusal. validate relies on the version format
 * and the trimmed header values that parse produces.
 */
#include "tazu/kit/websocket/WebSocketHandshake.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tazu {
namespace {

constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c)
{
    // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7F.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The size check has to come first, because std::equal reads as many characters from b as a
    // holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Whether a comma-separated header value holds the token (case-insensitive).
bool hasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        auto comma = value.find(',');
        // In "keep-alive, Upgrade" the second item matches once its blank is trimmed. Without a
        // comma, substr takes the whole rest.
        if (equalsIgnoringCase(trimmed(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool isTokenChar(char c)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
}

// Works out the decoded size without decoding; 0 means malformed. A key of 24 characters ending in
// "==" gives 24 / 4 * 3 - 2 = 16, the size validate demands.
std::size_t decodedBase64Length(std::string_view key)
{
    if (key.empty() || key.size() % 4 != 0) {
        return 0;
    }
    std::size_t pad = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (c == '=') {
            // Padding may fill only the last two places, and the pad > 0 test below refuses a
            // letter after it. The subtraction cannot wrap, since the size is at least 4 here.
            if (i < key.size() - 2) {
                return 0;
            }
            ++pad;
        } else if (pad > 0 || !(alnum || c == '+' || c == '/')) {
            return 0;
        }
    }
    return key.size() / 4 * 3 - pad;
}

std::string_view statusText(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

} // namespace

// The first header of that name wins when there are duplicates. The view points into headers, so
// it must not outlive the request or a change to them.
std::optional<std::string_view> WebSocketHandshakeRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

namespace WebSocketHandshake {

// The length includes the blank line, and 0 means the head is not complete yet.
std::size_t headLength(std::string_view bytes)
{
    auto end = bytes.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

std::optional<WebSocketHandshakeRequest> parse(std::string_view head)
{
    WebSocketHandshakeRequest request;
    auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    // When the first space is missing, the search starts at npos and finds nothing, so the check
    // below covers both cases. It also refuses an empty method or target.
    auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
        return std::nullopt;
    }
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(line.substr(sp2 + 1));
    // The size of 8 leaves exactly one character after "HTTP/1.". An extra space in the request
    // line ends up in version and fails here too.
    if (!std::all_of(request.method.begin(), request.method.end(), isTokenChar) ||
        request.version.rfind("HTTP/1.", 0) != 0 || request.version.size() != 8) {
        return std::nullopt;
    }
    std::string_view rest = head.substr(lineEnd + 2);
    // Only an empty line ends the headers normally; running out of line ends first refuses the
    // whole head.
    while (true) {
        auto end = rest.find("\r\n");
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (field.empty()) {
            break;
        }
        auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        std::string_view name = field.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
            return std::nullopt; // also refuses folded continuation lines
        }
        request.headers.emplace_back(std::string(name), std::string(trimmed(field.substr(colon + 1))));
    }
    return request;
}

// Returns nothing when the request is acceptable. The first failing check decides the status, so a
// POST gets 405 whatever its headers say.
std::optional<Refusal> validate(const WebSocketHandshakeRequest& request)
{
    if (request.method != "GET") {
        return Refusal{405, "not a GET request"};
    }
    // Comparing as text works because parse admits only "HTTP/1." plus one character, so
    // "HTTP/1.0" sorts below.
    if (request.version < "HTTP/1.1") {
        return Refusal{400, "HTTP/1.1 required"};
    }
    auto upgrade = request.header("Upgrade");
    if (!upgrade || !hasToken(*upgrade, "websocket")) {
        return Refusal{426, "not a WebSocket upgrade"};
    }
    auto connection = request.header("Connection");
    if (!connection || !hasToken(*connection, "upgrade")) {
        return Refusal{400, "Connection: Upgrade missing"};
    }
    auto version = request.header("Sec-WebSocket-Version");
    if (!version || *version != "13") {
        return Refusal{426, "unsupported WebSocket version"};
    }
    auto key = request.header("Sec-WebSocket-Key");
    if (!key || decodedBase64Length(*key) != 16) {
        return Refusal{400, "bad Sec-WebSocket-Key"};
    }
    return std::nullopt;
}

// Appends the protocol's fixed GUID to the key text as sent, not to its decoded bytes, then
// returns the SHA-1 digest in Base64.
std::string acceptKey(std::string_view key)
{
    std::string joined(key);
    joined.append(guid);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    unsigned int size = 0;
    EVP_Digest(joined.data(), joined.size(), digest.data(), &size, EVP_sha1(), nullptr);
    // The 20-byte digest encodes to 4 * 7 = 28 characters. The extra byte holds the NUL that
    // EVP_EncodeBlock writes but does not count in n.
    std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::string acceptResponse(std::string_view key)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           acceptKey(key) + "\r\n\r\n";
}

std::string refusalResponse(const Refusal& refusal)
{
    std::string body = refusal.reason + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " " + std::string(statusText(refusal.status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n";
    // A 426 names the protocol and version that would be accepted, so the client can see what to
    // offer.
    if (refusal.status == 426) {
        out += "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    }
    return out + "\r\n" + body;
}

} // namespace WebSocketHandshake
} // namespace tazu
