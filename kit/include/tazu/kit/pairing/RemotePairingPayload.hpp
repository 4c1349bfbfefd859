#pragma once
// What a phone needs to pair: the random tokens, the pairing URL shown as a QR code, and the
// one-line description of the network shown beside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tazu {

// Fills the span with random bytes. The kit does no I/O: the caller passes the kernel's generator
// (platform/random's fillRandom), a test a fixed sequence.
using RandomSource = std::function<void(std::span<std::uint8_t> bytes)>;

} // namespace tazu

namespace tazu::RemotePairingPayload {

// The 64 characters of tokens and machine ids, in draw order.
inline constexpr std::string_view tokenChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// max(16, length) characters, each drawn uniformly from tokenChars with bytes from `random`.
std::string generateToken(std::int64_t length, const RandomSource& random);

// http://<ip>:<httpPort>/remote.html with the items token, relay, tls and mid, in that order; a text
// item is left out when empty, a port item when 0 or less, and there is no "?" when none remains.
std::string pairingURL(std::string_view ip, std::int64_t httpPort, std::int64_t relayPort, std::string_view token,
                       std::int64_t tlsRelayPort, std::string_view macId);

std::string networkDisplayLabel(const std::optional<std::string>& ssid, const std::optional<std::string>& interfaceName,
                                std::string_view ip, bool isHotspot);

} // namespace tazu::RemotePairingPayload
