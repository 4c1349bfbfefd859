#pragma once
// A SecretBackend over the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret: one item per account, with the attributes "service" and "account", in the default
// collection (the login keyring, open once the user has logged in). There is no plaintext fallback:
// without a Secret Service every call fails and the caller keeps its values for this run only.
//
// Calls block the calling thread (any thread) for at most the time limit. A Secret Service that waits
// for an unlock prompt nobody can see (a keyring started on a virtual display) would otherwise hold the
// caller forever: when the limit passes, the call is cancelled, abandoned if it does not wind down at
// once, and reports timedOut.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tazu/kit/pairing/SecretBackend.hpp"

namespace tazu {

class KeychainSecretBackend final : public SecretBackend {
public:
    // Status of the last call, as lastStatus() reports it.
    enum Status : std::int32_t {
        success = 0,
        itemNotFound = 1,       // no item under that account (from a read or a remove)
        serviceUnavailable = 2, // no session bus, or no Secret Service on it
        refused = 3,            // the store is locked or the user dismissed the unlock prompt
        failed = 4,             // any other error of the store
        timedOut = 5,           // the Secret Service did not finish the call within the time limit
    };

    // Long enough for a user to type the keyring password into a visible unlock prompt.
    static constexpr std::chrono::milliseconds defaultTimeLimit{30'000};

    explicit KeychainSecretBackend(std::string service, std::chrono::milliseconds timeLimit = defaultTimeLimit);

    SecretRead read(const std::string& account) override;
    // Replaces an existing item in one step (never delete-then-add).
    bool save(std::string_view bytes, const std::string& account) override;
    void remove(const std::string& account) override;

    const std::string& service() const { return service_; }

    // The status of the last read, save or remove (0 = success).
    std::int32_t lastStatus() const { return lastStatus_.load(); }

    // True once any call reported timedOut; later calls are still made (the vault decides to stop).
    bool hasTimedOut() const override { return timedOutOnce_.load(); }

    // A few words for the log line that reports a status.
    static std::string_view describe(std::int32_t status);

private:
    std::string service_;
    std::chrono::milliseconds timeLimit_;
    std::atomic<std::int32_t> lastStatus_{success};
    std::atomic<bool> timedOutOnce_{false};

    void setStatus(std::int32_t status);
};

} // namespace tazu
