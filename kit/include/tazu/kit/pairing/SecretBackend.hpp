#pragma once
// A minimal store of byte strings under account names: the pairing token and machine id live in one.
// Implementations: KeychainSecretBackend (the desktop's Secret Service) and InMemorySecretBackend.
// Every implementation may be called from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

// The outcome of reading one account: a store that could not be read is not the same as an empty one,
// because a missing value is made anew and saved, while a value that could not be read must not be
// overwritten.
struct SecretRead {
    enum class Outcome { found, missing, failed };
    Outcome outcome = Outcome::missing;
    std::string bytes; // only with found
};

class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    virtual SecretRead read(const std::string& account) = 0;

    // The stored bytes, or nothing (missing or unreadable alike).
    std::optional<std::string> load(const std::string& account)
    {
        auto r = read(account);
        return r.outcome == SecretRead::Outcome::found ? std::optional<std::string>(std::move(r.bytes)) : std::nullopt;
    }

    // True when stored. A save replaces an existing item in one step.
    virtual bool save(std::string_view bytes, const std::string& account) = 0;

    // Removes the account's item if there is one ("delete" in other languages).
    virtual void remove(const std::string& account) = 0;

    // True once a call gave up because the store did not answer within its time limit (an unlock
    // prompt nobody sees). Callers that must not wait twice ask the store nothing more after that.
    virtual bool hasTimedOut() const { return false; }
};

} // namespace tazu
