#include "tazu/kit/updates/UpdateGate.hpp"

#include <algorithm>
#include <string_view>

#include "tazu/kit/http/OriginPolicy.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/Whitespace.hpp"
#include "text/HTTPText.hpp"

namespace tazu {
namespace {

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

} // namespace

std::optional<std::string> UpdateFeedOverridePolicy::accept(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string_view address = Whitespace::trimmed(*text);
    if (address.empty()) {
        return std::nullopt;
    }
    if (!std::all_of(address.begin(), address.end(), isURLCharacter)) {
        return std::nullopt;
    }
    auto parts = URL::split(address);
    if (!parts || !parts->host || parts->host->empty()) {
        return std::nullopt;
    }
    // The host as written (no percent-decoding), brackets put back for the host reading of the policy.
    std::string host(*parts->host);
    if (parts->bracketedHost) {
        host = "[" + host + "]";
    }
    std::string scheme = httptext::lowered(parts->scheme);
    if (scheme == "https" ||
        (scheme == "http" && OriginPolicy::isLoopbackHost(OriginPolicy::splitHostPort(host).host))) {
        return std::string(address);
    }
    return std::nullopt;
}

} // namespace tazu
