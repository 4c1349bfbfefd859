#include "tazu/kit/updates/UpdateGate.hpp"

#include <string_view>

#include "http/HTTPText.hpp"
#include "tazu/kit/http/OriginPolicy.hpp"
#include "tazu/kit/text/Whitespace.hpp"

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

struct SchemeAndHost {
    std::string scheme;
    std::string host; // as written, brackets of an IPv6 literal included
};

// The scheme and host of an absolute URL, or nothing when the text is not one.
std::optional<SchemeAndHost> schemeAndHost(std::string_view url)
{
    for (char c : url) {
        if (!isURLCharacter(c)) {
            return std::nullopt;
        }
    }
    auto colon = url.find(':');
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
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view afterHost;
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
    auto parts = schemeAndHost(address);
    if (!parts || parts->host.empty()) {
        return std::nullopt;
    }
    std::string scheme = httptext::lowered(parts->scheme);
    if (scheme == "https" ||
        (scheme == "http" && OriginPolicy::isLoopbackHost(OriginPolicy::splitHostPort(parts->host).host))) {
        return std::string(address);
    }
    return std::nullopt;
}

} // namespace tazu
