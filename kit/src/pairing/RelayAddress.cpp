/*
 * Reads a relay address typed in one of three forms: an http(s) URL with an optional "relay" query
 * item, "host:http/relay", or "host:http:relay" with the ports optional. The URL form is tried
 * first, then the slash, then the colons. A relay port that is not given is derived from the HTTP
 * port. The URL form forgives bad ports by using defaults, while the other two reject the whole
 * text.
 */
#include "tazu/kit/pairing/RelayAddress.hpp"

#include <algorithm>
#include <vector>

#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/Whitespace.hpp"

#include "text/HTTPText.hpp"

namespace tazu {
namespace {

// A port typed by a person: optional sign, ASCII digits only, within 64 bits, and 1...65535.
std::optional<std::int64_t> validPort(std::string_view text)
{
    auto value = httptext::decimalInt64(text);
    if (!value || *value < 1 || *value > 65535) {
        return std::nullopt;
    }
    return value;
}

// With defaults 5300 and 5301, 5300 gives 5301, 8080 gives 8081, and 65535 stays 65535 because
// there is no higher port.
std::int64_t derivedRelay(std::int64_t http, std::int64_t defaultHTTP, std::int64_t defaultRelay)
{
    if (http == defaultHTTP) {
        return defaultRelay;
    }
    return std::min<std::int64_t>(http + 1, 65535); // http is a valid port, so no overflow
}

// Empty pieces are kept and there is always at least one, so "a::b" gives "a", "" and "b", and
// front() is valid even for empty text.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// port and query are views, so the text they point into must outlive this struct; host is a string
// of its own because it is decoded.
struct ParsedURL {
    std::string host;
    std::optional<std::string_view> port; // the digits after the host, when a ":" was there
    std::optional<std::string_view> query;
};

// An http(s) address as typed; nothing sends the text on to the other forms.
std::optional<ParsedURL> parseURL(std::string_view text)
{
    const auto parts = URL::isStrictText(text) ? URL::split(text) : std::nullopt;
    // A second "#" makes the text no URL here.
    if (!parts || (parts->fragment && parts->fragment->find('#') != std::string_view::npos)) {
        return std::nullopt;
    }
    auto host = parts->decodedHost();
    if (!host) {
        return std::nullopt;
    }
    return ParsedURL{std::move(*host), parts->port, parts->query};
}

// Ports stay empty when not typed, which lets parse tell "no port" from a typed default.
struct ColonForm {
    std::string host;
    std::optional<std::int64_t> http;
    std::optional<std::int64_t> relay;
};

std::optional<ColonForm> parseColonForm(std::string_view text)
{
    auto pieces = split(text, ':');
    // An unbracketed IPv6 address such as "::1" ends here, since its first piece is empty.
    if (pieces.size() > 3 || pieces.front().empty()) {
        return std::nullopt;
    }
    ColonForm form{std::string(pieces.front()), std::nullopt, std::nullopt};
    if (pieces.size() >= 2) {
        form.http = validPort(pieces[1]);
        // A port that is present must be valid: "mac:0" is rejected, not given the default.
        if (!form.http) {
            return std::nullopt;
        }
    }
    if (pieces.size() == 3) {
        form.relay = validPort(pieces[2]);
        if (!form.relay) {
            return std::nullopt;
        }
    }
    return form;
}

} // namespace

std::optional<RelayAddress> RelayAddress::parse(std::string_view text, std::int64_t defaultHTTP,
                                                std::int64_t defaultRelay)
{
    std::string_view t = Whitespace::trimmed(text);
    if (t.empty()) {
        return std::nullopt;
    }
    // Lowered only to test the scheme; parsing uses t, so the query keeps its case.
    std::string lower = httptext::lowered(t);
    if (lower.starts_with("http://") || lower.starts_with("https://")) {
        auto url = parseURL(t);
        if (url && !url->host.empty()) {
            std::int64_t http = defaultHTTP;
            if (url->port && !url->port->empty()) {
                // A port outside 1...65535 reads as no port.
                http = validPort(*url->port).value_or(defaultHTTP);
            }
            if (url->query) {
                // The first item named exactly "relay"; without a value it counts as absent.
                if (auto value = QueryText::firstValue(*url->query, "relay")) {
                    // An invalid relay value falls through to the derived port.
                    if (auto relay = validPort(*value)) {
                        return RelayAddress{url->host, http, *relay};
                    }
                }
            }
            return RelayAddress{url->host, http, derivedRelay(http, defaultHTTP, defaultRelay)};
        }
    }
    auto slash = t.find('/');
    if (slash != std::string_view::npos) {
        // Everything after the first slash must be the port, so "mac/9000/1" fails. This port also
        // wins over a third colon piece.
        auto relay = validPort(t.substr(slash + 1));
        auto form = parseColonForm(t.substr(0, slash));
        if (!relay || !form) {
            return std::nullopt;
        }
        return RelayAddress{form->host, form->http.value_or(defaultHTTP), *relay};
    }
    auto form = parseColonForm(t);
    if (!form) {
        return std::nullopt;
    }
    std::int64_t http = form->http.value_or(defaultHTTP);
    // "mac:8080:9000" gives 9000, "mac" the default relay, and "mac:8080" gives 8081.
    std::int64_t relay = form->relay                            ? *form->relay
                         : (!form->http || http == defaultHTTP) ? defaultRelay
                                                                : derivedRelay(http, defaultHTTP, defaultRelay);
    return RelayAddress{form->host, http, relay};
}

} // namespace tazu
