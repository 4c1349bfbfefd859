/*
 * Decides which URLs point at the local engine. `origins` builds the engine's origins from one
 * host list, `contains` tests a URL against those origins, and `belongsInBrowser` picks out web
 * URLs whose host is not on the list. Both tests rest on URL::split and isEngineHost.
 */
#include "tazu/kit/shell/EngineOrigin.hpp"

#include <algorithm>
#include <iterator>

#include "tazu/kit/text/URL.hpp"

namespace tazu::EngineOrigin {
namespace {

constexpr std::string_view hosts[] = {"localhost", "127.0.0.1"};

std::string asciiLowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

} // namespace

// Port 5300 gives one http origin ending in ":5300" per listed host, in list order.
std::vector<std::string> origins(std::int64_t httpPort)
{
    std::vector<std::string> out;
    for (auto host : hosts) {
        out.push_back("http://" + std::string(host) + ":" + std::to_string(httpPort));
    }
    return out;
}

bool contains(std::string_view url, std::int64_t httpPort)
{
    // Scheme, host and port as written must be those of an origin; user information, a bracketed host
    // or a port spelt any other way ("05300") never match.
    const auto parts = URL::split(url);
    if (!parts || !parts->host || parts->userinfo || parts->bracketedHost || !parts->port) {
        return false;
    }
    if (asciiLowered(parts->scheme) != "http" || *parts->port != std::to_string(httpPort)) {
        return false;
    }
    // Lowered first because isEngineHost compares byte for byte.
    return isEngineHost(asciiLowered(*parts->host));
}

bool isEngineHost(std::string_view host)
{
    return std::find(std::begin(hosts), std::end(hosts), host) != std::end(hosts);
}

bool belongsInBrowser(std::string_view url)
{
    const auto parts = URL::split(url);
    // The port plays no part, so a listed host gives false on any port. A bracketed host counts as
    // outside without being looked up.
    return parts && parts->host && (parts->bracketedHost || !isEngineHost(*parts->host)) &&
           (parts->scheme == "http" || parts->scheme == "https");
}

} // namespace tazu::EngineOrigin
