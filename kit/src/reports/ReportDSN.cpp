/*
 * Parses a DSN into its parts and builds the envelope URL and authentication header from them.
 * Parsing is strict: one missing or unusable part gives no DSN at all, so the two builders need no
 * checks of their own.
 */
#include "tazu/kit/reports/ReportDSN.hpp"

#include "tazu/kit/text/URL.hpp"

namespace tazu {

std::optional<ReportDSN> ReportDSN::parse(std::string_view text)
{
    auto parts = URL::split(text);
    if (!parts || !parts->host || parts->host->empty() || !parts->userinfo || parts->query || parts->fragment) {
        return std::nullopt;
    }
    ReportDSN dsn;
    for (char c : parts->scheme) {
        dsn.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    if (dsn.scheme != "http" && dsn.scheme != "https") {
        return std::nullopt;
    }
    // "key" or the older "key:secret": only the public key is ever sent.
    auto userinfo = *parts->userinfo;
    // Without a colon, find returns npos and substr keeps the whole text.
    dsn.publicKey = std::string(userinfo.substr(0, userinfo.find(':')));
    if (dsn.publicKey.empty()) {
        return std::nullopt;
    }
    dsn.host = std::string(*parts->host);
    dsn.bracketedHost = parts->bracketedHost;
    // A colon with no digits after it counts as no port, but a port that is present and unusable
    // rejects the DSN.
    if (parts->port && !parts->port->empty()) {
        dsn.port = parts->portNumber();
        if (!dsn.port) {
            return std::nullopt;
        }
    }
    auto path = parts->path;
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    // The last segment is the project and the rest stays as a prefix: "/a/b/42/" gives project
    // "42" and path "/a/b".
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
        return std::nullopt;
    }
    dsn.project = std::string(path.substr(slash + 1));
    dsn.path = std::string(path.substr(0, slash));
    return dsn;
}

std::string ReportDSN::envelopeURL() const
{
    // The host is stored without brackets, so they are put back here; otherwise an IPv6 address
    // would run into the port.
    std::string url = scheme + "://" + (bracketedHost ? "[" + host + "]" : host);
    if (port) {
        url += ":" + std::to_string(*port);
    }
    return url + path + "/api/" + project + "/envelope/";
}

std::string ReportDSN::authHeader(std::string_view clientName) const
{
    return "Sentry sentry_version=7, sentry_client=" + std::string(clientName) + ", sentry_key=" + publicKey;
}

} // namespace tazu
