#include "tazu/kit/pairing/PairingTokenVault.hpp"

#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu {

PairingTokenVault::PairingTokenVault(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend))
{
    using Outcome = SecretRead::Outcome;
    SecretRead storedToken = readWhileAnswering(tokenAccount);
    SecretRead storedMacId = readWhileAnswering(macIdAccount);

    bool macIdStored = false;
    if (storedMacId.outcome == Outcome::found && PairingToken::isWellFormedMacId(storedMacId.bytes)) {
        macId_ = storedMacId.bytes;
        macIdStored = true;
    } else {
        macId_ = RemotePairingPayload::generateToken(12);
        // An id the store holds but could not give us is kept there: this one lasts this launch only.
        macIdStored = storedMacId.outcome != Outcome::failed && saveWhileAnswering(macId_, macIdAccount);
    }

    if (storedToken.outcome == Outcome::found && PairingToken::isWellFormed(storedToken.bytes)) {
        token_ = storedToken.bytes;
        created_ = false;
        persisted_ = macIdStored;
    } else {
        token_ = RemotePairingPayload::generateToken(22);
        created_ = true;
        bool tokenSaved = storedToken.outcome != Outcome::failed && saveWhileAnswering(token_, tokenAccount);
        persisted_ = macIdStored && tokenSaved;
    }
}

SecretRead PairingTokenVault::readWhileAnswering(const std::string& account)
{
    storeTimedOut_ = storeTimedOut_ || backend_->hasTimedOut();
    if (storeTimedOut_) {
        return {SecretRead::Outcome::failed, {}};
    }
    SecretRead read = backend_->read(account);
    storeTimedOut_ = backend_->hasTimedOut();
    return read;
}

bool PairingTokenVault::saveWhileAnswering(std::string_view bytes, const std::string& account)
{
    storeTimedOut_ = storeTimedOut_ || backend_->hasTimedOut();
    if (storeTimedOut_) {
        return false;
    }
    bool saved = backend_->save(bytes, account);
    storeTimedOut_ = backend_->hasTimedOut();
    return saved && !storeTimedOut_;
}

std::string PairingTokenVault::token() const
{
    std::lock_guard lock(mutex_);
    return token_;
}

std::string PairingTokenVault::macId() const
{
    std::lock_guard lock(mutex_);
    return macId_;
}

bool PairingTokenVault::persisted() const
{
    std::lock_guard lock(mutex_);
    return persisted_;
}

bool PairingTokenVault::created() const
{
    std::lock_guard lock(mutex_);
    return created_;
}

bool PairingTokenVault::storeTimedOut() const
{
    std::lock_guard lock(mutex_);
    return storeTimedOut_;
}

std::string PairingTokenVault::rotate()
{
    std::lock_guard lock(mutex_);
    std::string next;
    do {
        next = RemotePairingPayload::generateToken(22);
    } while (next == token_);
    token_ = next;
    persisted_ = saveWhileAnswering(token_, tokenAccount);
    return token_;
}

} // namespace tazu
