/*
 * Stores pairing tokens in a secret backend under an account name made from the Mac's id or,
 * without one, its host. Saving writes one account, while lookup tries the id first and then the
 * host, so a token saved before the id was known is still found.
 */
#include "tazu/kit/pairing/PairingCredentialStore.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

std::string hostKey(std::string_view host)
{
    std::string key = "host:";
    // Host case is ignored, so "Mac.local" and "mac.local" share an account. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::transform(host.begin(), host.end(), std::back_inserter(key),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

} // namespace

std::string PairingCredentialStore::key(const std::optional<std::string>& macId, std::string_view host)
{
    // An empty id counts as none; otherwise all such Macs would share the account "mid:".
    if (macId && !macId->empty()) {
        return "mid:" + *macId;
    }
    return hostKey(host);
}

std::optional<std::string> PairingCredentialStore::token(const std::optional<std::string>& macId,
                                                         std::string_view host) const
{
    for (const auto& account : std::array<std::string, 2>{key(macId, host), hostKey(host)}) {
        auto bytes = backend_->load(account);
        if (!bytes) {
            continue;
        }
        std::string text = UTF8::isValid(*bytes) ? std::move(*bytes) : UTF8::repaired(*bytes);
        // A malformed entry is passed over like a missing one, so the host account still gets its
        // turn.
        if (PairingToken::isWellFormed(text)) {
            return text;
        }
    }
    return std::nullopt;
}

bool PairingCredentialStore::save(std::string_view token, const std::optional<std::string>& macId,
                                  std::string_view host)
{
    if (!PairingToken::isWellFormed(token)) {
        return false;
    }
    return backend_->save(token, key(macId, host));
}

bool PairingCredentialStore::save(const PairingLink& link)
{
    // No format check here: PairingLink::parse and manualEntry return only links with a
    // well-formed token.
    return backend_->save(link.token, key(link.macId, link.host));
}

void PairingCredentialStore::forget(const std::optional<std::string>& macId, std::string_view host)
{
    backend_->remove(key(macId, host));
    // token() falls back to the host account, so leaving it would bring the pairing back.
    if (macId) {
        backend_->remove(hostKey(host));
    }
}

} // namespace tazu
