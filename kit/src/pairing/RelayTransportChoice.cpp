/*
 * Chooses encryption only when there is both a well-formed token and a positive TLS port;
 * otherwise plaintext, carrying the token only if it is well formed.
 */
#include "tazu/kit/pairing/RelayTransportChoice.hpp"

#include "tazu/kit/pairing/PairingToken.hpp"

namespace tazu {

RelayTransportChoice RelayTransportChoice::choose(const std::optional<std::string>& token,
                                                  std::optional<std::int64_t> tlsPort)
{
    if (!token || !PairingToken::isWellFormed(*token)) {
        return plaintext(std::nullopt);
    }
    if (tlsPort && *tlsPort > 0) {
        return encrypted(*tlsPort, *token);
    }
    return plaintext(*token);
}

} // namespace tazu
