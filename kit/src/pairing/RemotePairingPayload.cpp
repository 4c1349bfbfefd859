/*
 * Makes the strings that remote pairing shows or hands over: a random token, an http address whose
 * query carries the token, relay ports and an id, and a one-line label for the network. The
 * functions keep no state. Randomness comes from the caller's source, which generateToken draws on
 * through uniformIndex, while pairingURL percent-encodes its query values through encoded.
 */
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

#include <array>
#include <cstring>
#include <string>

#include "tazu/kit/pairing/LANAddress.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu::RemotePairingPayload {
namespace {

std::uint64_t randomWord(const RandomSource& random)
{
    // The byte order of the copied word does not matter, since the bytes are random anyway.
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
    random(bytes);
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data(), bytes.size());
    return word;
}

// A uniform index below n: the high word of a 64x64-bit product, redrawn in the biased low band.
std::size_t uniformIndex(std::uint64_t n, const RandomSource& random)
{
    // The unsigned subtraction wraps to 2^64 - n, which leaves the same remainder as 2^64. For n =
    // 10 the threshold is 6, so products with a low word of 0 to 5 are redrawn. n must not be
    // zero.
    const std::uint64_t threshold = (0 - n) % n; // 2^64 mod n
    while (true) {
        unsigned __int128 product = static_cast<unsigned __int128>(randomWord(random)) * n;
        if (static_cast<std::uint64_t>(product) >= threshold) {
            return static_cast<std::size_t>(product >> 64);
        }
    }
}

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Query values are percent-encoded outside the unreserved characters; the values the system passes
// (tokens, ids, ports) never need it.
std::string encoded(std::string_view value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // A plain char may be signed, and a byte such as 0xC3 would then index hex with a
            // negative number. A space, 0x20, becomes "%20".
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

} // namespace

std::string generateToken(std::int64_t length, const RandomSource& random)
{
    // Short, zero and negative lengths become 16, which also keeps the cast below from seeing a
    // negative number.
    std::int64_t n = length < 16 ? 16 : length;
    std::string token;
    token.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        token += tokenChars[uniformIndex(tokenChars.size(), random)];
    }
    return token;
}

std::string pairingURL(std::string_view ip, std::int64_t httpPort, std::int64_t relayPort, std::string_view token,
                       std::int64_t tlsRelayPort, std::string_view macId)
{
    std::string url = "http://";
    url += ip;
    url += ':';
    url += std::to_string(httpPort);
    url += "/remote.html";
    std::string query;
    auto item = [&](std::string_view name, std::string_view value) {
        query += query.empty() ? "?" : "&";
        query += name;
        query += '=';
        query += encoded(value);
    };
    if (!token.empty()) {
        item("token", token);
    }
    if (relayPort > 0) {
        item("relay", std::to_string(relayPort));
    }
    if (tlsRelayPort > 0) {
        item("tls", std::to_string(tlsRelayPort));
    }
    if (!macId.empty()) {
        item("mid", macId);
    }
    return url + query;
}

std::string networkDisplayLabel(const std::optional<std::string>& ssid, const std::optional<std::string>& interfaceName,
                                std::string_view ip, bool isHotspot)
{
    static constexpr std::string_view dot = " \xC2\xB7 "; // space, U+00B7 MIDDLE DOT, space
    // A missing name and one of blanks alone both end up empty, so the choices below need one test
    // for either.
    std::string s(ssid ? Whitespace::trimmed(*ssid) : std::string_view());
    std::string i(interfaceName ? Whitespace::trimmed(*interfaceName) : std::string_view());
    std::string head;
    if (!s.empty()) {
        head = s;
    } else if (isHotspot) {
        head = "iPhone Personal Hotspot";
    } else if (i.empty()) {
        return std::string(ip);
    } else {
        head = LANAddress::isWifiOrEthernetName(i) ? "Wi-Fi / Ethernet" : "LAN";
    }
    // Network "Home" on interface "en0" gives "Home (en0)", then the dot and the address.
    std::string label = head;
    if (!i.empty()) {
        label += " (" + i + ")";
    }
    label += dot;
    label += ip;
    return label;
}

} // namespace tazu::RemotePairingPayload
