#include "tazu/kit/http/OriginPolicy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "http/HTTPText.hpp"

namespace tazu::OriginPolicy {

using httptext::lowered;
using httptext::trimmed;

namespace {

template <typename Map> std::optional<std::string> value(const Map& headers, const std::string& key)
{
    const auto found = headers.find(key);
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool hostAllowed(const std::optional<std::string>& hostHeader)
{
    return !hostHeader || isRebindingSafeHost(splitHostPort(*hostHeader).host);
}

std::optional<std::int64_t> portNumber(std::string_view text)
{
    return text.empty() ? std::nullopt : httptext::decimalInt64(text);
}

// The parts of an origin that the policy reads, parsed as URL components would be.
struct OriginURL {
    std::string scheme;
    std::optional<std::string> host; // without brackets, percent-decoded
    std::optional<std::int64_t> port;
    std::string path;
};

bool isURLCharacter(unsigned char c)
{
    return c > 0x20 && c < 0x7f && std::strchr("\"<>\\^`{|}", c) == nullptr;
}

bool isSchemeText(std::string_view text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Nothing when the text is not a URL with a scheme.
std::optional<OriginURL> parseOrigin(std::string_view text)
{
    if (!std::all_of(text.begin(), text.end(), [](char c) { return isURLCharacter(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !isSchemeText(text.substr(0, colon))) {
        return std::nullopt;
    }
    OriginURL url;
    url.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));
    if (!rest.starts_with("//")) {
        url.path = rest;
        return url;
    }
    rest.remove_prefix(2);
    const auto authorityEnd = rest.find('/');
    std::string_view authority = rest.substr(0, authorityEnd);
    url.path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view portText;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            return std::nullopt;
        }
        portText = after.empty() ? after : after.substr(1);
    } else if (const auto portColon = authority.find(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        portText = authority.substr(portColon + 1);
    }
    if (!portText.empty()) {
        if (portText.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        url.port = httptext::decimalInt64(portText);
        if (!url.port) {
            return std::nullopt;
        }
    }
    url.host = httptext::percentDecoded(host);
    if (!url.host) {
        return std::nullopt;
    }
    return url;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& bytes)
{
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) && bytes[10] == 255 &&
           bytes[11] == 255;
}

bool hasNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

} // namespace

Verdict checkHTTP(const std::map<std::string, std::string>& headers, std::int64_t appPort, bool isAPI)
{
    const auto host = value(headers, "host");
    if (!hostAllowed(host)) {
        return Verdict::reject("host-not-allowed");
    }
    if (!isAPI) {
        return Verdict::allow();
    }
    if (!isAllowedOrigin(value(headers, "origin"), host, appPort)) {
        return Verdict::reject("origin-not-allowed");
    }
    if (!isAllowedFetchSite(value(headers, "sec-fetch-site"))) {
        return Verdict::reject("cross-site-fetch");
    }
    return Verdict::allow();
}

Verdict checkWebSocket(const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t appPort)
{
    std::map<std::string, std::string> folded;
    for (const auto& [name, text] : headers) {
        folded[lowered(name)] = text;
    }
    const auto host = value(folded, "host");
    if (!hostAllowed(host)) {
        return Verdict::reject("host-not-allowed");
    }
    if (!isAllowedOrigin(value(folded, "origin"), host, appPort)) {
        return Verdict::reject("origin-not-allowed");
    }
    return Verdict::allow();
}

bool isAllowedOrigin(const std::optional<std::string>& origin, const std::optional<std::string>& hostHeader,
                     std::int64_t appPort)
{
    if (!origin) {
        return true;
    }
    const auto url = parseOrigin(trimmed(*origin));
    if (!url) {
        return false;
    }
    const std::string scheme = lowered(url->scheme);
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    if (!url->host) {
        return false;
    }
    if (!url->path.empty() && url->path != "/") {
        return false;
    }
    std::string hostText = *url->host;
    if (!hostText.starts_with('[') && hostText.find(':') != std::string::npos) {
        hostText = "[" + hostText + "]";
    }
    const std::string originHost = splitHostPort(hostText).host;
    const std::int64_t port = url->port.value_or(scheme == "https" ? 443 : 80);
    if (port != appPort) {
        return false;
    }
    if (!isRebindingSafeHost(originHost)) {
        return false;
    }
    if (!hostHeader) {
        return isPrivateOrLoopbackIP(originHost) || originHost == "localhost" || originHost.ends_with(".local");
    }
    const std::string host = splitHostPort(*hostHeader).host;
    if (host == originHost) {
        return true;
    }
    if (isLoopbackHost(host)) {
        return isLoopbackHost(originHost);
    }
    return false;
}

bool isAllowedFetchSite(const std::optional<std::string>& value)
{
    if (!value) {
        return true;
    }
    const std::string site = lowered(trimmed(*value));
    return site.empty() || site == "same-origin" || site == "none";
}

bool isAllowedHostHeader(const std::optional<std::string>& value)
{
    return hostAllowed(value);
}

bool isRebindingSafeHost(std::string_view host)
{
    if (host.empty()) {
        return false;
    }
    if (isIPLiteral(host)) {
        return true;
    }
    return host == "localhost" || host.ends_with(".local");
}

bool isLoopbackHost(std::string_view host)
{
    if (host == "localhost") {
        return true;
    }
    if (const auto v4 = ipv4Bytes(host)) {
        return (*v4)[0] == 127;
    }
    if (const auto v6 = ipv6Bytes(host)) {
        const auto& b = *v6;
        const bool isOne = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
        return isOne || (isIPv4Mapped(b) && b[12] == 127);
    }
    return false;
}

bool isPrivateOrLoopbackIP(std::string_view host)
{
    if (isLoopbackHost(host)) {
        return host != "localhost";
    }
    if (const auto v4 = ipv4Bytes(host)) {
        const auto a = (*v4)[0];
        const auto b = (*v4)[1];
        return a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
               (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    if (const auto v6 = ipv6Bytes(host)) {
        const auto& b = *v6;
        if (b[0] == 252 || b[0] == 253 || (b[0] == 254 && (b[1] & 0xC0) == 0x80)) {
            return true;
        }
        if (isIPv4Mapped(b)) {
            const std::string dotted = std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
                                       std::to_string(b[14]) + "." + std::to_string(b[15]);
            return isPrivateOrLoopbackIP(dotted);
        }
        return false;
    }
    return false;
}

bool isIPLiteral(std::string_view host)
{
    return ipv4Bytes(host) || ipv6Bytes(host);
}

HostPort splitHostPort(std::string_view text)
{
    const std::string lower = lowered(trimmed(text));
    const std::string_view all = lower;
    auto withoutTrailingDot = [](std::string_view host) {
        if (host.ends_with('.')) {
            host.remove_suffix(1);
        }
        return std::string(host);
    };
    if (all.starts_with('[')) {
        if (const auto close = all.find(']'); close != std::string_view::npos) {
            HostPort result{std::string(all.substr(1, close - 1)), std::nullopt};
            const std::string_view after = all.substr(close + 1);
            if (after.starts_with(':')) {
                result.port = portNumber(after.substr(1));
            }
            return result;
        }
    }
    if (std::count(all.begin(), all.end(), ':') == 1) {
        const auto colon = all.find(':');
        return {withoutTrailingDot(all.substr(0, colon)), portNumber(all.substr(colon + 1))};
    }
    return {withoutTrailingDot(all), std::nullopt};
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text)
{
    // A NUL would end the C text early and let "127.0.0.1<NUL>anything" pass as an address.
    if (hasNul(text)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> bytes{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text)
{
    if (hasNul(text)) {
        return std::nullopt;
    }
    const auto pieces = httptext::splitDroppingEmpty(text, '%');
    const std::string_view address = pieces.empty() ? text : pieces.front();
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, std::string(address).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

bool tokensEqual(std::string_view a, std::string_view b)
{
    const std::size_t longer = std::max(a.size(), b.size());
    unsigned difference = a.size() != b.size() ? 1u : 0u;
    for (std::size_t i = 0; i < longer; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        difference |= x ^ y;
        // Keep the compiler from turning the loop into one that stops at the first difference.
        asm volatile("" : "+r"(difference));
    }
    return difference == 0;
}

} // namespace tazu::OriginPolicy
