#pragma once
// A SecretBackend in memory: for tests and for callers that must not touch the desktop's store.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tazu/kit/pairing/SecretBackend.hpp"

namespace tazu {

class InMemorySecretBackend final : public SecretBackend {
public:
    SecretRead read(const std::string& account) override;
    bool save(std::string_view bytes, const std::string& account) override;
    void remove(const std::string& account) override;

    // The stored account names in ascending order.
    std::vector<std::string> accounts() const;

    // While set, every save fails and stores nothing.
    bool failSaves() const;
    void setFailSaves(bool fail);

    // While set, every read fails as a locked or refusing store does (not as a missing item).
    bool failReads() const;
    void setFailReads(bool fail);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    bool failSaves_ = false;
    bool failReads_ = false;
};

} // namespace tazu
