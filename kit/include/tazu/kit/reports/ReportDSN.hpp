#pragma once
// The address of the outside reporting service: "<scheme>://<public key>@<host>[:<port>]/[<path>/]<project>".
// Reports go to that host's envelope endpoint; the public key travels only in the auth header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

struct ReportDSN {
    std::string scheme; // "http" or "https"
    std::string publicKey;
    std::string host; // as written; an IPv6 address without its brackets
    bool bracketedHost = false;
    std::optional<std::uint16_t> port;
    std::string path; // "" or "/prefix" without the trailing "/"
    std::string project;

    // Nothing unless the scheme is http or https and there is a key, a host and a project.
    static std::optional<ReportDSN> parse(std::string_view text);

    // "<scheme>://<host>[:<port>]<path>/api/<project>/envelope/"
    std::string envelopeURL() const;
    // The value of the "X-Sentry-Auth" header.
    std::string authHeader(std::string_view clientName) const;
};

} // namespace tazu
