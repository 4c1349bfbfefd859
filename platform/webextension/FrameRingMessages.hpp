#pragma once
// The names the web-process extension and this program share: its user messages, the page function
// and which frame-scheme addresses may travel through the ring (both sides apply the same rule).
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tazu::FrameRingMessages {

// Web process -> context, once per web process: the extension is running.
inline constexpr const char* loaded = "tazu-frame-extension-loaded";
// Page -> view, parameters (t: page id); the reply carries the ring's descriptor.
inline constexpr const char* ringRequest = "tazu-frame-ring";
// Page -> view, parameters (t: page id, u: slot, t: sequence): a slot is ready. The reply carries
// the answer of the service that took the frame, (u: status, a(ss): headers, ay: body); an error
// reply means the frame was not taken.
inline constexpr const char* frameReady = "tazu-frame-ready";
// Page -> view, parameters (t: page id): a post found every slot taken and goes over the scheme.
inline constexpr const char* ringFull = "tazu-frame-ring-full";
// The function the extension gives the engine page's top frame.
inline constexpr const char* pageFunction = "__tazuPostFrame";

// Output frames (any host but "rec") and the recorder's "frame" and "audio" posts; every other
// request (the recorder's operations that answer with data) keeps the scheme.
inline bool carriesFrame(std::string_view url)
{
    constexpr std::string_view prefix = "tazu-frame://";
    if (url.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return false;
    }
    auto rest = url.substr(prefix.size());
    auto hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string host(rest.substr(0, hostEnd));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host.empty() || host.find('%') != std::string::npos) { // an encoded name could hide "rec"
        return false;
    }
    if (host != "rec") {
        return true;
    }
    auto path = rest.substr(hostEnd);
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    return path == "/frame" || path == "/audio";
}

} // namespace tazu::FrameRingMessages
