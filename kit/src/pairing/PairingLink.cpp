/*
 * Turns scanned or typed text into the host, ports, token and Mac id needed for pairing. parse
 * reads an http(s) address whose query carries the token, leaving host and port rules to
 * RelayAddress. manualEntry tries that first, then takes the whole text as a bare token for a host
 * the caller already knows.
 */
#include "tazu/kit/pairing/PairingLink.hpp"

#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/RelayAddress.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/Whitespace.hpp"
#include "text/HTTPText.hpp"

namespace tazu {
namespace {

constexpr std::int64_t defaultHTTP = 5300;
constexpr std::int64_t defaultRelay = 5301;

// The first item of that exact name, decoded and trimmed of blanks and tabs; an item without a
// value (or with a broken escape) counts as absent.
std::optional<std::string> queryValue(std::optional<std::string_view> query, std::string_view wanted)
{
    if (!query) {
        return std::nullopt;
    }
    auto value = QueryText::firstValue(*query, wanted);
    if (!value) {
        return std::nullopt;
    }
    return std::string(httptext::trimmed(*value));
}

} // namespace

std::optional<PairingLink> PairingLink::parse(std::string_view text)
{
    std::string_view trimmed = Whitespace::trimmed(text);
    auto parts = URL::split(trimmed);
    if (!parts) {
        return std::nullopt;
    }
    auto scheme = httptext::lowered(parts->scheme);
    // RelayAddress::parse also accepts bare forms such as "mac:8080", so the scheme has to be
    // required here.
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    auto address = RelayAddress::parse(trimmed, defaultHTTP, defaultRelay);
    if (!address) {
        return std::nullopt;
    }
    auto token = queryValue(parts->query, "token");
    // The token is the one mandatory query item; without a well-formed one there is no link.
    if (!token || !PairingToken::isWellFormed(*token)) {
        return std::nullopt;
    }
    PairingLink link{address->host, address->http, address->relay, std::nullopt, std::move(*token), std::nullopt};
    if (auto tls = queryValue(parts->query, "tls")) {
        auto port = DecimalText::integer(*tls);
        // A bad port does not spoil the link: "tls=70000" leaves tlsPort empty. A malformed mid is
        // dropped the same way.
        if (port && *port >= 1 && *port <= 65535) {
            link.tlsPort = port;
        }
    }
    if (auto mid = queryValue(parts->query, "mid"); mid && PairingToken::isWellFormedMacId(*mid)) {
        link.macId = std::move(mid);
    }
    return link;
}

std::optional<PairingLink> PairingLink::manualEntry(std::string_view text, const std::optional<std::string>& host,
                                                    std::int64_t http, std::int64_t relay,
                                                    std::optional<std::int64_t> tlsPort,
                                                    std::optional<std::string> macId)
{
    std::string_view trimmed = Whitespace::trimmed(text);
    // A full link wins, and the host, ports and id passed in are then ignored.
    if (auto link = parse(trimmed)) {
        return link;
    }
    // A link that failed to parse cannot slip through as a token, because ":" and "/" are not
    // token characters.
    if (!PairingToken::isWellFormed(trimmed) || !host || host->empty()) {
        return std::nullopt;
    }
    return PairingLink{*host, http, relay, tlsPort, std::string(trimmed), std::move(macId)};
}

} // namespace tazu
