/*
 * Keeps secrets in a map in memory, with switches that make reads or saves fail on demand. Each
 * method holds mutex_ for its whole body, so calls from several threads run one after another and
 * a changed switch applies from the next call on.
 */
#include "tazu/kit/pairing/InMemorySecretBackend.hpp"

namespace tazu {

SecretRead InMemorySecretBackend::read(const std::string& account)
{
    std::lock_guard lock(mutex_);
    // Tested before the lookup, so an absent account also reports failed, not missing, while the
    // switch is on.
    if (failReads_) {
        return {SecretRead::Outcome::failed, {}};
    }
    auto it = items_.find(account);
    if (it == items_.end()) {
        return {SecretRead::Outcome::missing, {}};
    }
    return {SecretRead::Outcome::found, it->second};
}

bool InMemorySecretBackend::save(std::string_view bytes, const std::string& account)
{
    std::lock_guard lock(mutex_);
    // A refused save leaves the account's earlier bytes in place.
    if (failSaves_) {
        return false;
    }
    items_[account] = std::string(bytes);
    return true;
}

void InMemorySecretBackend::remove(const std::string& account)
{
    std::lock_guard lock(mutex_);
    // Neither switch affects removal, and erasing an absent account does nothing.
    items_.erase(account);
}

std::vector<std::string> InMemorySecretBackend::accounts() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : items_) {
        names.push_back(name);
    }
    return names;
}

bool InMemorySecretBackend::failSaves() const
{
    std::lock_guard lock(mutex_);
    return failSaves_;
}

void InMemorySecretBackend::setFailSaves(bool fail)
{
    std::lock_guard lock(mutex_);
    failSaves_ = fail;
}

bool InMemorySecretBackend::failReads() const
{
    std::lock_guard lock(mutex_);
    return failReads_;
}

void InMemorySecretBackend::setFailReads(bool fail)
{
    std::lock_guard lock(mutex_);
    failReads_ = fail;
}

} // namespace tazu
