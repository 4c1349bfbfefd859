#include "tazu/kit/shell/EngineOrigin.hpp"

#include <algorithm>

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
    // Scheme and authority end at the first "/", "?" or "#" after "http://"; a "@" (user
    // information) or any other host or port leaves the text different from both origins.
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return false;
    }
    auto authorityEnd = url.find_first_of("/?#", schemeEnd + 3);
    auto origin = asciiLowered(url.substr(0, authorityEnd));
    auto allowed = origins(httpPort);
    return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

} // namespace tazu::EngineOrigin
