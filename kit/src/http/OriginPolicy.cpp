/*
 * Decides from the Host, Origin and Sec-Fetch-Site headers whether an HTTP request or a WebSocket
 * handshake is accepted. checkHTTP and checkWebSocket run their tests in order and return the
 * first rejection. Hosts go through splitHostPort, which gives lowercase text without a port, and
 * then through isRebindingSafeHost, which takes only IP literals, localhost and .local names, so
 * an ordinary domain name pointed at this machine is refused. No state is kept between calls.
 */
#include "tazu/kit/http/OriginPolicy.hpp"

#include <algorithm>

#include "tazu/kit/text/IPAddress.hpp"
#include "tazu/kit/text/URL.hpp"
#include "text/HTTPText.hpp"

namespace tazu::OriginPolicy {

using httptext::lowered;
using httptext::trimmed;

namespace {

// The key must match exactly, so the map must hold lowercase names. checkWebSocket folds them
// itself; checkHTTP expects them already folded.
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
    // A missing Host passes, but a present and empty one fails, because isRebindingSafeHost
    // refuses empty text.
    return !hostHeader || isRebindingSafeHost(splitHostPort(*hostHeader).host);
}

std::optional<std::int64_t> portNumber(std::string_view text)
{
    return text.empty() ? std::nullopt : httptext::decimalInt64(text);
}

// The parts of an origin that the policy reads.
struct OriginURL {
    std::string scheme;
    std::string host; // without brackets, percent-decoded
    std::optional<std::int64_t> port;
    // This is a view, not a copy, so the text given to parseOrigin must outlive the result.
    std::string_view path;
};

// Nothing when the text is not a URL with a scheme and a host, or its port is not a port number.
std::optional<OriginURL> parseOrigin(std::string_view text)
{
    const auto parts = URL::isStrictText(text) ? URL::split(text) : std::nullopt;
    if (!parts) {
        return std::nullopt;
    }
    const auto host = parts->decodedHost();
    if (!host) {
        return std::nullopt;
    }
    OriginURL url{std::string(parts->scheme), *host, std::nullopt, parts->path};
    // A colon with nothing after it counts as no port, and the scheme's default applies later.
    if (parts->port && !parts->port->empty()) {
        const auto port = parts->portNumber();
        if (!port) {
            return std::nullopt;
        }
        url.port = *port;
    }
    return url;
}

// A host as an address, the way this policy has always read it: an IPv6 zone never matters.
std::optional<IPAddress> literal(std::string_view host)
{
    if (const auto v4 = ipv4Bytes(host)) {
        return IPAddress::v4(*v4);
    }
    if (const auto v6 = ipv6Bytes(host)) {
        return IPAddress::v6(*v6);
    }
    return std::nullopt;
}

} // namespace

Verdict checkHTTP(const std::map<std::string, std::string>& headers, std::int64_t appPort, bool isAPI)
{
    const auto host = value(headers, "host");
    if (!hostAllowed(host)) {
        return Verdict::reject("host-not-allowed");
    }
    // Routes outside the API need only pass the Host test.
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
        // Names that differ only in case fall together here, and the last value wins.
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
    // Clients that send no Origin, such as command line tools, are accepted; the Host test has
    // already run in both callers.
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
    // An origin has no path, so anything beyond a single slash is refused.
    if (!url->path.empty() && url->path != "/") {
        return false;
    }
    std::string hostText = url->host;
    // parseOrigin returns the host without brackets. They are put back so that splitHostPort does
    // not take the colons of an IPv6 address for a port separator.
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
    // Without a Host there is nothing to compare with, so the origin itself must be a local name
    // or a private address.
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
    // Both "cross-site" and "same-site" are refused, so a page on a sibling domain does not pass.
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
    // The comparison is case-sensitive, so callers pass text already lowered, as splitHostPort
    // returns it.
    return host == "localhost" || host.ends_with(".local");
}

bool isLoopbackHost(std::string_view host)
{
    if (host == "localhost") {
        return true;
    }
    const auto address = literal(host);
    return address && address->isLoopback();
}

bool isHTTPSOrLocalHTTP(std::string_view scheme, std::string_view host)
{
    // The local variable hides the imported function of the same name, hence the qualified call.
    const std::string lowered = httptext::lowered(scheme);
    return lowered == "https" || (lowered == "http" && isLoopbackHost(splitHostPort(host).host));
}

bool isHTTPSOrLocalHTTP(const URLParts& url)
{
    if (!url.host || url.host->empty()) {
        return false;
    }
    // Brackets are restored for the same reason as in isAllowedOrigin: the other overload splits
    // off a port.
    return isHTTPSOrLocalHTTP(url.scheme,
                              url.bracketedHost ? "[" + std::string(*url.host) + "]" : std::string(*url.host));
}

bool isPrivateOrLoopbackIP(std::string_view host)
{
    const auto address = literal(host);
    return address &&
           (address->isLoopback() || address->isPrivate() || address->isLinkLocal() || address->isSharedAddressSpace());
}

bool isIPLiteral(std::string_view host)
{
    return ipv4Bytes(host) || ipv6Bytes(host);
}

// Examples: "[::1]:8080" gives "::1" and 8080; "Studio.local.:80" gives "studio.local" and 80. The
// trailing dot of a fully qualified name is dropped so that both spellings compare equal.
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
    // Exactly one colon separates a port. Bare "::1" has more, so it is kept whole as the host.
    if (std::count(all.begin(), all.end(), ':') == 1) {
        const auto colon = all.find(':');
        return {withoutTrailingDot(all.substr(0, colon)), portNumber(all.substr(colon + 1))};
    }
    return {withoutTrailingDot(all), std::nullopt};
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text)
{
    const auto address = IPAddress::parse(text);
    if (!address || !address->isV4()) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> bytes{};
    // The isV4 test above ensures that the address fits the four-byte array.
    std::copy(address->bytes().begin(), address->bytes().end(), bytes.begin());
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text)
{
    // Whatever follows a "%" is a zone, and empty pieces around it are skipped.
    const auto pieces = httptext::splitDroppingEmpty(text, '%');
    const auto address = IPAddress::parse(pieces.empty() ? text : pieces.front());
    if (!address || !address->isV6()) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::copy(address->bytes().begin(), address->bytes().end(), bytes.begin());
    return bytes;
}

} // namespace tazu::OriginPolicy
