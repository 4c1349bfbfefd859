/*
 * Builds TLS 1.2 contexts that authenticate with a pre-shared key and finds that key again when
 * OpenSSL calls back in a handshake. baseContext() stores a shared reference to the key holder in
 * a slot of the context; serverPsk() and clientPsk() fetch it through keyOf() and copy the key
 * into OpenSSL's buffer. A callback answers 0 to refuse a handshake, while a context that cannot
 * be configured aborts the process.
 */
#include "platform/tls/EncryptedRelayContexts.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace tazu {

EncryptedRelayKey::EncryptedRelayKey(std::string_view token) : key_(EncryptedRelay::psk(token)) {}

void EncryptedRelayKey::setToken(std::string_view token)
{
    // Derived before locking, so a handshake in current() waits for the copy alone.
    auto key = EncryptedRelay::psk(token);
    std::lock_guard lock(mutex_);
    key_ = key;
}

EncryptedRelay::Key EncryptedRelayKey::current() const
{
    std::lock_guard lock(mutex_);
    return key_;
}

namespace EncryptedRelayContexts {
namespace {

using KeyRef = std::shared_ptr<const EncryptedRelayKey>;

void freeKeyRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    std::unique_ptr<KeyRef> owned(static_cast<KeyRef*>(ptr)); // null when never set
}

// The context's slot for its key holder; the slot owns one reference, released with the context.
int keySlot()
{
    // A second registration would return another index and miss the stored holder, so the static
    // keeps one index for the process.
    static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, freeKeyRef);
    return slot;
}

const EncryptedRelayKey* keyOf(SSL* ssl)
{
    auto* ref = static_cast<KeyRef*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keySlot()));
    return ref ? ref->get() : nullptr;
}

bool isOurIdentity(const char* identity)
{
    const auto& expected = EncryptedRelay::pskIdentity;
    // The length test comes first: it rejects a mere prefix and keeps memcmp inside both strings.
    return identity != nullptr && std::strlen(identity) == expected.size() &&
           std::memcmp(identity, expected.data(), expected.size()) == 0;
}

unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength)
{
    const EncryptedRelayKey* holder = keyOf(ssl);
    if (holder == nullptr || !isOurIdentity(identity)) {
        return 0; // unknown identity: the handshake fails
    }
    auto key = holder->current();
    if (maxLength < key.size()) {
        return 0;
    }
    std::memcpy(psk, key.data(), key.size());
    // Wipes this local copy; the holder keeps its own for later handshakes.
    OPENSSL_cleanse(key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

unsigned int clientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength, unsigned char* psk,
                       unsigned int maxLength)
{
    const EncryptedRelayKey* holder = keyOf(ssl);
    const auto& id = EncryptedRelay::pskIdentity;
    // The extra byte is for the terminating zero written below.
    if (holder == nullptr || maxIdentityLength < id.size() + 1) {
        return 0;
    }
    auto key = holder->current();
    if (maxLength < key.size()) {
        return 0;
    }
    std::memcpy(identity, id.data(), id.size());
    identity[id.size()] = '\0';
    std::memcpy(psk, key.data(), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

// Settings both ends share. Failing to apply any of them is a build fault of the TLS library, not a
// run-time condition: better to stop than to listen with weaker settings.
SslContextPtr baseContext(const SSL_METHOD* method, KeyRef key)
{
    SslContextPtr ctx(SSL_CTX_new(method));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), cipherList) != 1) {
        std::abort();
    }
    // Without tickets or a session cache no session is resumed, so a connection runs a full
    // handshake and asks the callback for the current key.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    // The slot stores a plain pointer, so the shared_ptr itself is boxed on the heap. The
    // unique_ptr owns the box until the slot has accepted it.
    auto slotValue = std::make_unique<KeyRef>(std::move(key));
    if (SSL_CTX_set_ex_data(ctx.get(), keySlot(), slotValue.get()) != 1) {
        std::abort();
    }
    slotValue.release(); // now owned by the context, freed by freeKeyRef
    return ctx;
}

} // namespace

SslContextPtr server(std::shared_ptr<const EncryptedRelayKey> key)
{
    auto ctx = baseContext(TLS_server_method(), std::move(key));
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_psk_server_callback(ctx.get(), serverPsk);
    return ctx;
}

SslContextPtr client(std::string_view token)
{
    auto ctx = baseContext(TLS_client_method(), std::make_shared<const EncryptedRelayKey>(token));
    SSL_CTX_set_psk_client_callback(ctx.get(), clientPsk);
    return ctx;
}

} // namespace EncryptedRelayContexts
} // namespace tazu
