#pragma once
// The "tazu-frame" URL scheme on the shared web context: pages send output frames and recorder
// operations to it. Requests are answered only for pages of the engine's origin, with
// Access-Control-Allow-Origin naming that origin (without it the page's fetch fails).
#include <functional>
#include <optional>
#include <string>

namespace tazu {

struct FrameSchemeRequest {
    std::string uri;
    std::string method;
    std::string origin; // the page's origin (the Origin header, else the requesting page's)
};

struct FrameSchemeReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

namespace FrameScheme {

inline constexpr const char* scheme = "tazu-frame";

// Registers the scheme once for every view; later calls replace the handler. `isTrustedOrigin` gets
// the request's origin; untrusted requests fail without reaching the handler.
void registerHandler(std::function<bool(const std::string& origin)> isTrustedOrigin,
                     std::function<FrameSchemeReply(const FrameSchemeRequest&)> handler);

} // namespace FrameScheme
} // namespace tazu
