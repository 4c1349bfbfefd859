/*
 * Cuts a URL into its parts and converts text to and from percent-encoding. split() takes off the
 * scheme, fragment and query, hands any authority to splitAuthority(), and leaves the rest as the
 * path. The parts stay as written: decodedHost() and portNumber() interpret them on request, so a
 * URL can split well and still have no usable port number.
 */
#include "tazu/kit/text/URL.hpp"

#include <algorithm>
#include <charconv>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

// Leaves out the space as well as control characters and bytes from 0x7F up.
bool isPrintableASCII(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
}

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSchemeText(std::string_view text)
{
    return !text.empty() && isAlpha(text.front()) && std::all_of(text.begin(), text.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// Empty text passes, so "host:" is accepted with an empty port.
bool allDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), isDigit);
}

// Fills userinfo, host and port from the authority; false when the authority is malformed.
bool splitAuthority(std::string_view authority, URLParts& parts)
{
    // Some URL parsers read a backslash as a slash and would end the host at a different place.
    if (authority.find('\\') != std::string_view::npos) {
        return false;
    }
    // The last "@" separates: "a@b@host" has the userinfo "a@b" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::string_view afterHost;
    // Brackets keep the colons of an IPv6 address apart from the port colon. They are not stored:
    // "[::1]:80" gives the host "::1" and the port "80".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        parts.host = authority.substr(1, close - 1);
        parts.bracketedHost = true;
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && !afterHost.starts_with(':')) {
            return false;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets leaves a colon in the
        // port text and fails the digit check.
        const auto colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!afterHost.empty()) {
        parts.port = afterHost.substr(1);
        if (!allDigits(*parts.port)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::uint16_t> URLParts::portNumber() const
{
    if (!port || port->empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    // Both checks are needed: 99999999999 overflows unsigned and sets the error, while 70000
    // converts but exceeds 65535.
    if (error != std::errc() || end != port->data() + port->size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> URLParts::decodedHost() const
{
    // No host and a host that cannot be decoded both give nullopt.
    return host ? URL::percentDecoded(*host) : std::nullopt;
}

namespace URL {

std::optional<URLParts> split(std::string_view text)
{
    if (!std::all_of(text.begin(), text.end(), isPrintableASCII)) {
        return std::nullopt;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !isSchemeText(text.substr(0, colon))) {
        return std::nullopt;
    }
    URLParts parts;
    parts.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // Without "//" there is no host, and everything left is the path, as in "mailto:x".
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (!splitAuthority(rest.substr(0, slash), parts)) {
            return std::nullopt;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    parts.path = rest;
    return parts;
}

// Stricter than the character check in split(). It looks at single characters only, so a "%"
// passes whether or not two hex digits follow.
bool isStrictText(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isPrintableASCII(c) && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
    });
}

int hexDigitValue(char c)
{
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the "%", so "%4" at the end fails.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Decoded output is not scanned again: "%2541" gives "%41", not "A".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the finished text because one character may span several escapes, such as
    // "%C3%A9"; "%FF" alone fails.
    if (!UTF8::isValid(out)) {
        return std::nullopt;
    }
    return out;
}

// Works byte by byte, so a two-byte character becomes two escapes. "/" and "&" are escaped too,
// which suits a single component and not a whole URL.
std::string percentEncoded(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0x0F];
    }
    return out;
}

} // namespace URL
} // namespace tazu
