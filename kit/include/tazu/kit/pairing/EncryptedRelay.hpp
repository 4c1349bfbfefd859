#pragma once
// What both ends of the encrypted relay agree on: TLS 1.2 with one pre-shared key derived from the
// pairing token, the identity sent in the handshake, and exactly two cipher suites. The OpenSSL
// contexts built from these live in platform/tls/EncryptedRelayContexts.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazu::EncryptedRelay {

// The handshake's PSK identity and the message of the key derivation. Carries no secret.
inline constexpr std::string_view pskIdentity = "tazu-relay-psk-v1";

// In preference order: TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256, TLS_PSK_WITH_AES_128_GCM_SHA256.
inline constexpr std::array<std::uint16_t, 2> cipherSuites = {0xCCAC, 0x00A8};

inline constexpr std::uint16_t tlsVersion = 0x0303; // TLS 1.2, as both minimum and maximum

using Key = std::array<unsigned char, 32>;

// HMAC-SHA256 of the identity under the token's UTF-8 bytes, unchanged (no trimming, any length).
Key psk(std::string_view token);

// wss://host:port<path>, or nothing when the parts do not form a URL (a non-empty path must begin
// with "/"; the host must be a plain name, an IPv4 address or a bracketed IPv6 address).
std::optional<std::string> endpoint(std::string_view host, std::uint16_t port, std::string_view path);

} // namespace tazu::EncryptedRelay
