/*
 * Derives the pre-shared key for a relay connection from a pairing token, and builds the wss
 * address to connect to. The key is HMAC-SHA256 with the token's raw bytes as key and pskIdentity
 * as message, so both ends need the same token and identity. The address is assembled by plain
 * concatenation, so host and path are checked character by character first.
 */
#include "tazu/kit/pairing/EncryptedRelay.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tazu::EncryptedRelay {

Key psk(std::string_view token)
{
    // SHA-256 gives 32 bytes and HMAC writes them all, so Key must hold at least that many.
    Key key{};
    unsigned int length = 0;
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char empty = 0;
    const auto* keyBytes = token.empty() ? &empty : reinterpret_cast<const unsigned char*>(token.data());
    HMAC(EVP_sha256(), keyBytes, static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(pskIdentity.data()), pskIdentity.size(), key.data(), &length);
    return key;
}

namespace {

bool isHostCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isPathCharacter(char c)
{
    return isHostCharacter(c) || c == '/' || c == ':' || c == '@';
}

bool isValidHost(std::string_view host)
{
    // Colons are accepted only inside brackets: "[::1]" passes, while "::1" fails below because
    // its colons would blur into the port separator.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = host.substr(1, host.size() - 2);
        return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        });
    }
    return std::all_of(host.begin(), host.end(), isHostCharacter);
}

} // namespace

std::optional<std::string> endpoint(std::string_view host, std::uint16_t port, std::string_view path)
{
    // "?" and "#" are in neither character set, so a path cannot start a query or fragment.
    if (!isValidHost(host) || (!path.empty() && path.front() != '/') ||
        !std::all_of(path.begin(), path.end(), isPathCharacter)) {
        return std::nullopt;
    }
    std::string url = "wss://";
    url += host;
    url += ':';
    url += std::to_string(port);
    url += path;
    return url;
}

} // namespace tazu::EncryptedRelay
