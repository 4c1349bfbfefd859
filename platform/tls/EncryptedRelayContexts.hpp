#pragma once
// OpenSSL contexts for the encrypted relay: TLS 1.2 only, exactly the two PSK cipher suites, no
// certificates, no session tickets, no session cache, no renegotiation. The server refuses every PSK
// identity but ours.
//
// The server context reads its key from an EncryptedRelayKey at each handshake, so the relay can swap
// the key on Reset Pairing while its listener keeps its socket: handshakes that start after the swap
// need the new token, connections already open are the relay's to close.
//
// The listener around a server context runs TCP with no-delay and WebSocket on top of the TLS stream.
#include <memory>
#include <mutex>
#include <string_view>

#include <openssl/ssl.h>

#include "tazu/kit/pairing/EncryptedRelay.hpp"

namespace tazu {

struct SslContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;

// The current pre-shared key, safe to read and swap from any thread.
class EncryptedRelayKey {
public:
    explicit EncryptedRelayKey(std::string_view token);

    // Derives the key of a new token and makes it current.
    void setToken(std::string_view token);
    EncryptedRelay::Key current() const;

private:
    mutable std::mutex mutex_;
    EncryptedRelay::Key key_;
};

namespace EncryptedRelayContexts {

// The two suites by their OpenSSL names, in preference order.
inline constexpr const char* cipherList = "ECDHE-PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256";

// A listener's context. Its own order of the suites decides. Never null.
SslContextPtr server(std::shared_ptr<const EncryptedRelayKey> key);

// A connecting peer's context for one token (tools and tests; the companion side).
SslContextPtr client(std::string_view token);

} // namespace EncryptedRelayContexts
} // namespace tazu
