#include "platform/secrets/KeychainSecretBackend.hpp"

#include <memory>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace tazu {
namespace {

const SecretSchema* schema()
{
    static const SecretSchema value = {"app.tazu.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::int32_t statusOf(const GError* error)
{
    if (error == nullptr) {
        return KeychainSecretBackend::success;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeychainSecretBackend::refused;
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        return KeychainSecretBackend::refused;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
        return KeychainSecretBackend::itemNotFound;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        return KeychainSecretBackend::serviceUnavailable;
    }
    return KeychainSecretBackend::failed;
}

} // namespace

KeychainSecretBackend::KeychainSecretBackend(std::string service) : service_(std::move(service)) {}

SecretRead KeychainSecretBackend::read(const std::string& account)
{
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", service_.c_str(), "account",
                                                      account.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) {
        lastStatus_ = statusOf(error.get());
        return {lastStatus_ == itemNotFound ? SecretRead::Outcome::missing : SecretRead::Outcome::failed, {}};
    }
    if (!value) {
        lastStatus_ = itemNotFound;
        return {SecretRead::Outcome::missing, {}};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    lastStatus_ = success;
    return {SecretRead::Outcome::found, std::string(bytes, length)};
}

bool KeychainSecretBackend::save(std::string_view bytes, const std::string& account)
{
    ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
    std::string label = service_ + " " + account;
    GError* raw = nullptr;
    // The Secret Service replaces an item with the same attributes in the same call.
    gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &raw, "service", service_.c_str(), "account", account.c_str(), nullptr);
    ErrorPtr error(raw);
    lastStatus_ = stored && !error ? success : error ? statusOf(error.get()) : failed;
    return lastStatus_ == success;
}

void KeychainSecretBackend::remove(const std::string& account)
{
    GError* raw = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "service", service_.c_str(), "account",
                                                  account.c_str(), nullptr);
    ErrorPtr error(raw);
    lastStatus_ = error ? statusOf(error.get()) : removed ? success : itemNotFound;
}

std::string_view KeychainSecretBackend::describe(std::int32_t status)
{
    switch (status) {
    case success: return "ok";
    case itemNotFound: return "no such item";
    case serviceUnavailable: return "no Secret Service on the session bus";
    case refused: return "the keyring is locked or access was refused";
    default: return "the Secret Service failed";
    }
}

} // namespace tazu
