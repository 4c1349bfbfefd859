#pragma once
// The pairing token of each Mac a companion has paired with, one secret-store item per Mac: under
// "mid:<Mac id>" when the Mac gave an id, else "host:<host in lower case>". Keeps no state besides
// its backend; usable from any thread that may use the backend.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tazu/kit/pairing/PairingLink.hpp"
#include "tazu/kit/pairing/SecretBackend.hpp"

namespace tazu {

class PairingCredentialStore {
public:
    // The secret-store service under which a companion keeps these items.
    static constexpr std::string_view keychainService = "app.tazu.remote.pairing";

    explicit PairingCredentialStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

    static std::string key(const std::optional<std::string>& macId, std::string_view host);

    // The Mac id's token, else the host's; only a well-formed token is ever returned.
    std::optional<std::string> token(const std::optional<std::string>& macId, std::string_view host) const;
    // False (and nothing stored) for a malformed token; otherwise the backend's answer.
    bool save(std::string_view token, const std::optional<std::string>& macId, std::string_view host);
    bool save(const PairingLink& link);
    // Removes the Mac id's item and, when a Mac id was given (even empty), the host's as well.
    void forget(const std::optional<std::string>& macId, std::string_view host);

private:
    std::shared_ptr<SecretBackend> backend_;
};

} // namespace tazu
