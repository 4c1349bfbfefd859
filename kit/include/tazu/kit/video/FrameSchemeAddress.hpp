#pragma once
// The "tazu-frame" scheme's addresses: which requests are the scheme's, and which of them carry a
// frame. Header only: the web-process extension, which links no library of this program, applies
// the same rule as the program.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tazu::FrameSchemeAddress {

inline constexpr char scheme[] = "tazu-frame";
// The recorder's host; every other host is the video output's.
inline constexpr char recorderHost[] = "rec";

// Whether the address is of the scheme; the scheme's name is compared without regard to case.
inline bool isOfScheme(std::string_view url)
{
    constexpr std::string_view name = scheme;
    return url.size() > name.size() && url[name.size()] == ':' &&
           std::equal(name.begin(), name.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Output frames (any host but the recorder's) and the recorder's "frame" and "audio" posts. Every
// other request (the recorder's operations that answer with data) carries none.
inline bool carriesFrame(std::string_view url)
{
    constexpr std::string_view authority = "//";
    if (!isOfScheme(url) || url.substr(std::string_view(scheme).size() + 1, authority.size()) != authority) {
        return false;
    }
    auto rest = url.substr(std::string_view(scheme).size() + 1 + authority.size());
    auto hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string host(rest.substr(0, hostEnd));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host.empty() || host.find('%') != std::string::npos) { // an encoded name could hide the recorder's
        return false;
    }
    if (host != recorderHost) {
        return true;
    }
    auto path = rest.substr(hostEnd);
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    return path == "/frame" || path == "/audio";
}

} // namespace tazu::FrameSchemeAddress
