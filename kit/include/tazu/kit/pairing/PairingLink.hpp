#pragma once
// The companion's reading of a pairing link (a scanned QR code or typed text): the Mac's address,
// its ports, the pairing token and the Mac id. Pure values; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

struct PairingLink {
    std::string host;
    std::int64_t http = 0;
    std::int64_t relay = 0;
    std::optional<std::int64_t> tlsPort;
    std::string token;
    std::optional<std::string> macId;

    bool operator==(const PairingLink&) const = default;

    // An http(s) pairing URL with a well-formed "token" item; nothing otherwise. A bad "tls" or
    // "mid" item is left out and the link stays valid.
    static std::optional<PairingLink> parse(std::string_view text);

    // A whole link (then the other arguments are ignored), or a bare well-formed token for the
    // given, non-empty host.
    static std::optional<PairingLink> manualEntry(std::string_view text, const std::optional<std::string>& host,
                                                  std::int64_t http, std::int64_t relay,
                                                  std::optional<std::int64_t> tlsPort,
                                                  std::optional<std::string> macId);
};

} // namespace tazu
