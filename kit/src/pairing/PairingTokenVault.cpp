#include "tazu/kit/pairing/PairingTokenVault.hpp"

#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu {

PairingTokenVault::PairingTokenVault(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend))
{
    using Outcome = SecretRead::Outcome;
    SecretRead storedToken = backend_->read(tokenAccount);
    SecretRead storedMacId = backend_->read(macIdAccount);

    if (storedMacId.outcome == Outcome::found && PairingToken::isWellFormedMacId(storedMacId.bytes)) {
        macId_ = storedMacId.bytes;
        macIdStored_ = true;
    } else {
        macId_ = RemotePairingPayload::generateToken(12);
        // An id the store holds but could not give us is kept there: this one lasts this launch only.
        macIdStored_ = storedMacId.outcome != Outcome::failed && backend_->save(macId_, macIdAccount);
    }

    if (storedToken.outcome == Outcome::found && PairingToken::isWellFormed(storedToken.bytes)) {
        token_ = storedToken.bytes;
        created_ = false;
        persisted_ = macIdStored_;
    } else {
        token_ = RemotePairingPayload::generateToken(22);
        created_ = true;
        bool tokenSaved = storedToken.outcome != Outcome::failed && backend_->save(token_, tokenAccount);
        persisted_ = macIdStored_ && tokenSaved;
    }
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

std::string PairingTokenVault::rotate()
{
    std::lock_guard lock(mutex_);
    std::string next;
    do {
        next = RemotePairingPayload::generateToken(22);
    } while (next == token_);
    token_ = next;
    // The id is not saved again; when it never reached the store, the pair is still not persisted.
    persisted_ = backend_->save(token_, tokenAccount) && macIdStored_;
    return token_;
}

} // namespace tazu
