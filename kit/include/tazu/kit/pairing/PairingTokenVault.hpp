#pragma once
// The single owner of the relay's pairing token and this machine's id. Both are loaded from a secret
// store at construction, made anew when missing or malformed, and saved; Reset Pairing rotates the token.
// The vault never fails: it always ends with a well-formed token and id in memory. Once one store call
// has timed out, the vault asks the store nothing more (fresh values, nothing saved), so a silent store
// costs one time limit, not one per call.
//
// A vault made with Loading::later reads the store only when load() is called (on a thread of the
// caller's choosing), so nothing else at launch waits on a keyring that asks to be unlocked. Until then
// every accessor below waits for the load: a caller that must not wait asks loaded() first or
// registers with whenLoaded().
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tazu/kit/pairing/RemotePairingPayload.hpp"
#include "tazu/kit/pairing/SecretBackend.hpp"

namespace tazu {

class PairingTokenVault {
public:
    static constexpr const char* tokenAccount = "relay-pairing-token";
    static constexpr const char* macIdAccount = "relay-pairing-mac-id";

    enum class Loading { now, later };

    // New tokens and ids are drawn with `random`; rotate() draws until the token differs, so the
    // source must not give the same bytes forever.
    PairingTokenVault(std::shared_ptr<SecretBackend> backend, RandomSource random, Loading loading = Loading::now);

    // Reads the store and settles the token and id; blocks for as long as the store takes. Only the
    // first call reads; later ones return at once.
    void load();
    bool loaded() const;
    // Runs `then` once the vault has loaded: at once on this thread when it already has, else on the
    // thread that loads it, right after the load.
    void whenLoaded(std::function<void()> then) const;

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
    void readStore();
    void waitUntilLoaded(std::unique_lock<std::mutex>& lock) const;

    // Store calls that are skipped (read as failed, saved as not stored) once the store timed out.
    SecretRead readWhileAnswering(const std::string& account);
    bool saveWhileAnswering(std::string_view bytes, const std::string& account);

    std::shared_ptr<SecretBackend> backend_;
    RandomSource random_;
    mutable std::mutex mutex_;
    mutable std::condition_variable loadedChanged_;
    std::once_flag loadOnce_;
    bool loaded_ = false;
    mutable std::vector<std::function<void()>> whenLoaded_;
    std::string token_;
    std::string macId_;
    bool persisted_ = false;
    bool created_ = false;
    bool storeTimedOut_ = false;
};

} // namespace tazu
