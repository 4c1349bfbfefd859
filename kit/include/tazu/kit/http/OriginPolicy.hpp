#pragma once
// Who may talk to the native side: guards the HTTP server and the relay's WebSocket handshake
// against DNS rebinding and cross-site requests, plus the host helpers other parts share (host and
// port splitting, IP literals, loopback and private-address tests).
//
// A host here is a text as splitHostPort returns it: trimmed, lower-cased, without brackets, port or
// trailing dot. Every function is pure and may run on any thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tazu {
struct URLParts;
}

namespace tazu::OriginPolicy {

// allow, or reject with one of "host-not-allowed", "origin-not-allowed", "cross-site-fetch".
struct Verdict {
    std::optional<std::string> rejectReason; // empty for allow

    static Verdict allow() { return {}; }
    static Verdict reject(std::string reason) { return {std::move(reason)}; }
    bool isAllowed() const { return !rejectReason; }

    bool operator==(const Verdict&) const = default;
};

struct HostPort {
    std::string host;
    std::optional<std::int64_t> port;

    bool operator==(const HostPort&) const = default;
};

// headers keyed by lower-case name (as HTTPRequest holds them); isAPI for paths under "/api/".
Verdict checkHTTP(const std::map<std::string, std::string>& headers, std::int64_t appPort, bool isAPI);
// headers as a handshake delivers them: (name, value) pairs in any case, a later name wins.
Verdict checkWebSocket(const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t appPort);

bool isAllowedOrigin(const std::optional<std::string>& origin, const std::optional<std::string>& hostHeader,
                     std::int64_t appPort);
bool isAllowedFetchSite(const std::optional<std::string>& value);
bool isAllowedHostHeader(const std::optional<std::string>& value);

bool isRebindingSafeHost(std::string_view host);
bool isPrivateOrLoopbackIP(std::string_view host);
bool isLoopbackHost(std::string_view host);
bool isIPLiteral(std::string_view host);

HostPort splitHostPort(std::string_view text);

// The rule for what this app fetches (feeds, packs, their redirects): https anywhere, plain http only to
// this machine. The scheme in any case; the host as written in the URL, an IPv6 one in its brackets.
bool isHTTPSOrLocalHTTP(std::string_view scheme, std::string_view host);
bool isHTTPSOrLocalHTTP(const URLParts& url);

// The bytes of an IP literal in IPAddress's standard forms (for IPv6 whatever follows a "%" is a zone
// and ignored); network byte order.
std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> ipv6Bytes(std::string_view text);

} // namespace tazu::OriginPolicy
