/*
 * Holds this Mac's pairing token and id, read from a secret store or generated when the store has
 * no usable value. load() runs once; until it finishes, the accessors and rotate() block, while
 * whenLoaded() queues a callback instead. mutex_ guards the loaded state, but the first read
 * happens outside it. A store that has timed out once is not asked again, and values then live in
 * memory only.
 */
#include "tazu/kit/pairing/PairingTokenVault.hpp"

#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

namespace tazu {

PairingTokenVault::PairingTokenVault(std::shared_ptr<SecretBackend> backend, RandomSource random, Loading loading)
    : backend_(std::move(backend)), random_(std::move(random))
{
    // With any other choice someone must call load() later, or the accessors wait forever.
    if (loading == Loading::now) {
        load();
    }
}

void PairingTokenVault::load()
{
    std::call_once(loadOnce_, [this] {
        // The store is read without the lock: the accessors wait on loaded_, not on the store.
        readStore();
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            // Setting the flag and taking the list under one lock means each callback is either in
            // this list or run directly by whenLoaded().
            loaded_ = true;
            waiting.swap(whenLoaded_);
        }
        loadedChanged_.notify_all();
        // The lock is released by now, so a callback may use the accessors. It must not call
        // load(), which would re-enter the same call_once and deadlock.
        for (auto& then : waiting) {
            then();
        }
    });
}

bool PairingTokenVault::loaded() const
{
    std::lock_guard lock(mutex_);
    return loaded_;
}

void PairingTokenVault::whenLoaded(std::function<void()> then) const
{
    {
        std::lock_guard lock(mutex_);
        if (!loaded_) {
            whenLoaded_.push_back(std::move(then));
            return;
        }
    }
    then();
}

void PairingTokenVault::waitUntilLoaded(std::unique_lock<std::mutex>& lock) const
{
    // The caller must hold mutex_ through this lock; wait releases it while sleeping, which lets
    // load() set the flag.
    loadedChanged_.wait(lock, [this] { return loaded_; });
}

// Runs once, before loaded_ is set; nothing else touches the fields until then.
void PairingTokenVault::readStore()
{
    using Outcome = SecretRead::Outcome;
    SecretRead storedToken = readWhileAnswering(tokenAccount);
    SecretRead storedMacId = readWhileAnswering(macIdAccount);

    bool macIdStored = false;
    // A stored value that is malformed is treated like a missing one: replaced and saved over.
    if (storedMacId.outcome == Outcome::found && PairingToken::isWellFormedMacId(storedMacId.bytes)) {
        macId_ = storedMacId.bytes;
        macIdStored = true;
    } else {
        macId_ = RemotePairingPayload::generateToken(12, random_);
        // An id the store holds but could not give us is kept there: this one lasts this launch only.
        macIdStored = storedMacId.outcome != Outcome::failed && saveWhileAnswering(macId_, macIdAccount);
    }

    if (storedToken.outcome == Outcome::found && PairingToken::isWellFormed(storedToken.bytes)) {
        token_ = storedToken.bytes;
        created_ = false;
        // True only when both values are in the store, so a good token beside an unsaved id still
        // counts as not persisted.
        persisted_ = macIdStored;
    } else {
        token_ = RemotePairingPayload::generateToken(22, random_);
        created_ = true;
        // As with the id, a failed read must not lead to overwriting a token that may still be
        // there.
        bool tokenSaved = storedToken.outcome != Outcome::failed && saveWhileAnswering(token_, tokenAccount);
        persisted_ = macIdStored && tokenSaved;
    }
}

SecretRead PairingTokenVault::readWhileAnswering(const std::string& account)
{
    // The flag only goes from false to true. It is checked again after the call, so a timeout in
    // one read spares the next one the wait.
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
    // A save that timed out counts as not saved, whatever it returned.
    return saved && !storeTimedOut_;
}

std::string PairingTokenVault::token() const
{
    std::unique_lock lock(mutex_);
    waitUntilLoaded(lock);
    return token_;
}

std::string PairingTokenVault::macId() const
{
    std::unique_lock lock(mutex_);
    waitUntilLoaded(lock);
    return macId_;
}

bool PairingTokenVault::persisted() const
{
    std::unique_lock lock(mutex_);
    waitUntilLoaded(lock);
    return persisted_;
}

bool PairingTokenVault::created() const
{
    std::unique_lock lock(mutex_);
    waitUntilLoaded(lock);
    return created_;
}

bool PairingTokenVault::storeTimedOut() const
{
    std::unique_lock lock(mutex_);
    waitUntilLoaded(lock);
    return storeTimedOut_;
}

std::string PairingTokenVault::rotate()
{
    std::unique_lock lock(mutex_);
    waitUntilLoaded(lock);
    std::string next;
    // Repeats until the token differs, so the old one is sure to stop matching.
    do {
        next = RemotePairingPayload::generateToken(22, random_);
    } while (next == token_);
    token_ = next;
    // The new token is in force even if this save fails; persisted_ then tells the caller so. The
    // lock is still held, so readers see both change together.
    persisted_ = saveWhileAnswering(token_, tokenAccount);
    return token_;
}

} // namespace tazu
