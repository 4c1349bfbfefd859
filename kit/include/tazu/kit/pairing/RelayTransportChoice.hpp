#pragma once
// Which relay a companion connects to: the encrypted one when it holds a well-formed token and the
// Mac offers an encrypted port, else the plain one (with the token when it is well formed).
#include <cstdint>
#include <optional>
#include <string>

namespace tazu {

struct RelayTransportChoice {
    enum class Kind { encrypted, plaintext };
    Kind kind = Kind::plaintext;
    std::int64_t port = 0;            // encrypted only
    std::optional<std::string> token; // always present for encrypted

    static RelayTransportChoice encrypted(std::int64_t port, std::string token)
    {
        return {Kind::encrypted, port, std::move(token)};
    }
    static RelayTransportChoice plaintext(std::optional<std::string> token)
    {
        return {Kind::plaintext, 0, std::move(token)};
    }

    static RelayTransportChoice choose(const std::optional<std::string>& token, std::optional<std::int64_t> tlsPort);

    bool operator==(const RelayTransportChoice&) const = default;
};

} // namespace tazu
