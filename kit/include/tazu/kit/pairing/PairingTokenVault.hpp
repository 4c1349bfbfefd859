#pragma once
// The single owner of the relay's pairing token and this machine's id. Both are loaded from a secret
// store at construction, made anew when missing or malformed, and saved; Reset Pairing rotates the token.
// The vault never fails: it always ends with a well-formed token and id in memory. Once one store call
// has timed out, the vault asks the store nothing more (fresh values, nothing saved), so a silent store
// costs one time limit, not one per call.
#include <memory>
#include <mutex>
#include <string>

#include "tazu/kit/pairing/SecretBackend.hpp"

namespace tazu {

class PairingTokenVault {
public:
    static constexpr const char* tokenAccount = "relay-pairing-token";
    static constexpr const char* macIdAccount = "relay-pairing-mac-id";

    explicit PairingTokenVault(std::shared_ptr<SecretBackend> backend);

    std::string token() const;
    std::string macId() const;
    // True when the current token and id are known to be in the store.
    bool persisted() const;
    // True when construction had to make a new token.
    bool created() const;
    // True once a store call timed out; the store is no longer asked.
    bool storeTimedOut() const;

    // Makes a new token that differs from the current one, makes it current and saves it.
    // Returns it also when the save fails (then persisted() is false); the token's save alone decides
    // persisted(), the id is not saved again.
    std::string rotate();

    const std::shared_ptr<SecretBackend>& backend() const { return backend_; }

private:
    // Store calls that are skipped (read as failed, saved as not stored) once the store timed out.
    SecretRead readWhileAnswering(const std::string& account);
    bool saveWhileAnswering(std::string_view bytes, const std::string& account);

    std::shared_ptr<SecretBackend> backend_;
    mutable std::mutex mutex_;
    std::string token_;
    std::string macId_;
    bool persisted_ = false;
    bool created_ = false;
    bool storeTimedOut_ = false;
};

} // namespace tazu
