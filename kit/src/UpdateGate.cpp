/*
 * Decides whether an optional text may replace the update feed address: https is accepted for any
 * host, http only when the host is this machine. The accept method trims the text, splits it with
 * schemeAndHost, then compares the lower-cased scheme and, for http, passes the host through
 * hostOf to isLoopbackHost. Each step either narrows the text or ends in nothing, so a malformed
 * address gives the same empty result as an absent one. No state is kept between calls.
 */
#include "tazu/kit/UpdateGate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace tazu {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through as
// they are.
std::string lowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters a URL may hold literally (unreserved, reserved and "%").
bool isURLCharacter(char c)
{
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return isAlpha(c) || isDigit(c) || others.find(c) != std::string_view::npos;
}

struct SchemeAndHost {
    std::string scheme;
    std::string host; // as written, brackets of an IPv6 literal included
};

// The scheme and host of an absolute URL, or nothing when the text is not one.
std::optional<SchemeAndHost> schemeAndHost(std::string_view url)
{
    // Checking the whole text first means that spaces, control characters, backslashes and
    // non-ASCII bytes end the parse before any splitting is done.
    for (char c : url) {
        if (!isURLCharacter(c)) {
            return std::nullopt;
        }
    }
    auto colon = url.find(':');
    // The order matters: an empty text has no colon, so front() is never called on it.
    if (colon == 0 || colon == std::string_view::npos || !isAlpha(url.front())) {
        return std::nullopt;
    }
    std::string_view scheme = url.substr(0, colon);
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    // The authority ends at the first slash, question mark or hash, so an "@" or ":" in the path
    // or query cannot be taken for part of the host.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view afterHost;
    // An IPv6 literal has colons of its own, so its end is found by the bracket; "[::1]:8080"
    // gives the host "[::1]" and the remainder ":8080". Empty brackets are refused.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        afterHost = authority.substr(close + 1);
    } else {
        auto portColon = authority.find(':');
        host = authority.substr(0, portColon);
        afterHost = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
    }
    // Only a colon followed by digits may come after the host. A bare colon passes, and the port's
    // range is not checked.
    if (!afterHost.empty()) {
        if (afterHost.front() != ':') {
            return std::nullopt;
        }
        for (char c : afterHost.substr(1)) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
        }
    }
    return SchemeAndHost{std::string(scheme), std::string(host)};
}

// The host part of a "host[:port]" text: trimmed, lower-cased, without brackets or one trailing dot.
std::string hostOf(std::string_view text)
{
    std::string lower = lowercased(trimmed(text));
    if (lower.starts_with("[") && lower.find(']') != std::string::npos) {
        return lower.substr(1, lower.find(']') - 1);
    }
    // Exactly one colon marks a port; with more, the text is an IPv6 address without brackets and
    // stays whole.
    if (std::count(lower.begin(), lower.end(), ':') == 1) {
        lower.resize(lower.find(':'));
    }
    if (lower.ends_with(".")) {
        lower.pop_back();
    }
    return lower;
}

// Expects the output of hostOf: lower case and without brackets, since neither the comparison nor
// inet_pton would match otherwise. Names other than "localhost" are not resolved and give false.
bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost") {
        return true;
    }
    std::array<unsigned char, 4> v4{};
    if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
        return v4[0] == 127;
    }
    // inet_pton does not take a zone suffix, so "::1%lo0" is parsed as "::1".
    std::string withoutZone = host.substr(0, host.find('%'));
    std::array<unsigned char, 16> v6{};
    if (withoutZone.empty() || inet_pton(AF_INET6, withoutZone.c_str(), v6.data()) != 1) {
        return false;
    }
    bool zeroPrefix = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; });
    if (zeroPrefix && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] == 1) {
        return true; // ::1
    }
    return zeroPrefix && v6[10] == 255 && v6[11] == 255 && v6[12] == 127; // ::ffff:127.x.y.z
}

} // namespace

std::optional<std::string> UpdateFeedOverridePolicy::accept(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string_view address = trimmed(*text);
    if (address.empty()) {
        return std::nullopt;
    }
    auto parts = schemeAndHost(address);
    if (!parts || parts->host.empty()) {
        return std::nullopt;
    }
    std::string scheme = lowercased(parts->scheme);
    if (scheme == "https" || (scheme == "http" && isLoopbackHost(hostOf(parts->host)))) {
        // Returns the trimmed address with its original letter case, because paths can be
        // case-sensitive; the lower-cased copies serve the comparisons alone.
        return std::string(address);
    }
    return std::nullopt;
}

} // namespace tazu
