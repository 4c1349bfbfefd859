#include "platform/secrets/KeychainSecretBackend.hpp"

#include <functional>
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

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ResultPtr = std::unique_ptr<GAsyncResult, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, TableUnref>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// How long a cancelled call may take to wind down before it is abandoned. Unanswered D-Bus calls end at
// once; a cancelled prompt first asks the service to dismiss it, which a stuck service never confirms.
constexpr guint windDownMs = 1000;

// Where a call's result lands. It outlives the wait when a call is abandoned, as the call may still
// hold it (its context is never run again, so it stays untouched).
struct PendingCall {
    ResultPtr result;
};

void keepResult(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<PendingCall>> pending(static_cast<std::shared_ptr<PendingCall>*>(data));
    (*pending)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
}

gboolean cancelCall(gpointer cancellable)
{
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

gboolean raiseFlag(gpointer flag)
{
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

GSource* attachTimer(GMainContext* context, guint delayMs, GSourceFunc callback, gpointer data)
{
    GSource* timer = g_timeout_source_new(delayMs);
    g_source_set_callback(timer, callback, data, nullptr);
    g_source_attach(timer, context);
    return timer;
}

void dropTimer(GSource* timer)
{
    g_source_destroy(timer);
    g_source_unref(timer);
}

using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs asynchronous libsecret calls one after another on a private main context (so they complete while
// the caller's own loop is blocked), all within one time limit. The watchdog cancels the call under way
// from inside that context: a cancelled prompt's dismissal is answered there.
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new())
    {
        g_main_context_push_thread_default(context_);
        auto limitMs = static_cast<guint>(limit.count());
        watchdog_ = attachTimer(context_, limitMs, cancelCall, cancellable_);
        lastWait_ = attachTimer(context_, limitMs + windDownMs, raiseFlag, &abandoned_);
    }

    ~BoundedCalls()
    {
        dropTimer(watchdog_);
        dropTimer(lastWait_);
        if (!abandoned_) {
            while (g_main_context_iteration(context_, FALSE)) {
            }
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // The call's result, or null once the calls were abandoned.
    ResultPtr run(const StartCall& start)
    {
        if (abandoned_) {
            return nullptr;
        }
        auto pending = std::make_shared<PendingCall>();
        start(cancellable_, keepResult, new std::shared_ptr<PendingCall>(pending));
        while (!pending->result && !abandoned_) {
            g_main_context_iteration(context_, TRUE);
        }
        return std::move(pending->result);
    }

    // The watchdog cancelled the calls.
    bool timedOut() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

private:
    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* watchdog_ = nullptr;
    GSource* lastWait_ = nullptr;
    bool abandoned_ = false;
};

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
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) {
        return KeychainSecretBackend::timedOut;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
        return KeychainSecretBackend::itemNotFound;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        return KeychainSecretBackend::serviceUnavailable;
    }
    return KeychainSecretBackend::failed;
}

// The status of a call that brought no value, no item or no success. Calls the watchdog cancelled count
// as timed out whatever they ended with: a cancelled prompt ends like a dismissed one, and a read that
// timed out must never look like a missing item.
std::int32_t failureStatus(const BoundedCalls& calls, const GError* error, std::int32_t withoutError)
{
    if (calls.timedOut()) {
        return KeychainSecretBackend::timedOut;
    }
    return error != nullptr ? statusOf(error) : withoutError;
}

AttributesPtr attributesFor(const std::string& service, const std::string& account)
{
    return AttributesPtr(
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

bool anyLocked(GList* items)
{
    for (GList* item = items; item != nullptr; item = item->next) {
        if (secret_item_get_locked(SECRET_ITEM(item->data))) {
            return true;
        }
    }
    return false;
}

struct Found {
    ItemsPtr items;
    ErrorPtr error;
    bool answered = false; // false when the search was abandoned
};

// The items under the attributes, each unlocked first where it was locked (the user may be prompted).
// An item whose unlock was dismissed or failed is still listed, and still locked: the search succeeds
// either way, so the caller tells "locked" from "no item" by the list.
Found searchUnlocking(BoundedCalls& calls, GHashTable* attributes, SecretSearchFlags flags)
{
    auto result = calls.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_search(nullptr, schema(), attributes,
                              static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), cancellable, done, data);
    });
    Found found;
    if (result) {
        GError* raw = nullptr;
        found.items.reset(secret_service_search_finish(nullptr, result.get(), &raw));
        found.error.reset(raw);
        found.answered = true;
    }
    return found;
}

// The status of a search that brought no usable item: none at all is a missing item, one that stays
// locked is a refusal.
std::int32_t statusWithout(const BoundedCalls& calls, const Found& found)
{
    if (!found.answered || found.error || calls.timedOut()) {
        return failureStatus(calls, found.error.get(), KeychainSecretBackend::timedOut);
    }
    if (!found.items) {
        return KeychainSecretBackend::itemNotFound;
    }
    return anyLocked(found.items.get()) ? KeychainSecretBackend::refused : KeychainSecretBackend::failed;
}

// Unlocks the default collection, where a save lands. Left to the store call, a service that answers a
// save with an unlock prompt would have that prompt's dismissal reported as a save.
std::int32_t unlockDefaultCollection(BoundedCalls& calls)
{
    auto result = calls.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, done,
                                    data);
    });
    GError* raw = nullptr;
    CollectionPtr collection(result ? secret_collection_for_alias_finish(result.get(), &raw) : nullptr);
    ErrorPtr error(raw);
    if (!collection) {
        // No default collection yet: the store call makes one.
        return result && !error ? KeychainSecretBackend::success
                                : failureStatus(calls, error.get(), KeychainSecretBackend::timedOut);
    }
    if (!secret_collection_get_locked(collection.get())) {
        return KeychainSecretBackend::success;
    }
    GList one = {collection.get(), nullptr, nullptr};
    result = calls.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_unlock(nullptr, &one, cancellable, done, data);
    });
    if (result) {
        GError* unlockError = nullptr;
        secret_service_unlock_finish(nullptr, result.get(), nullptr, &unlockError);
        error.reset(unlockError);
    }
    if (!result || error || calls.timedOut()) {
        return failureStatus(calls, error.get(), KeychainSecretBackend::timedOut);
    }
    return secret_collection_get_locked(collection.get()) ? KeychainSecretBackend::refused
                                                          : KeychainSecretBackend::success;
}

} // namespace

KeychainSecretBackend::KeychainSecretBackend(std::string service, std::chrono::milliseconds timeLimit)
    : service_(std::move(service)), timeLimit_(timeLimit)
{
}

// A dismissed unlock prompt must read as refused: a lookup by password alone ends with neither a value
// nor an error, as if there were no item, and the caller would make a new value and write over the
// stored one. So the item is searched for, unlocked, and read in one search that keeps them apart.
SecretRead KeychainSecretBackend::read(const std::string& account)
{
    BoundedCalls calls(timeLimit_);
    auto attributes = attributesFor(service_, account);
    Found found = searchUnlocking(calls, attributes.get(), SECRET_SEARCH_LOAD_SECRETS);
    ValuePtr value(found.items ? secret_item_get_secret(SECRET_ITEM(found.items->data)) : nullptr);
    if (value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        setStatus(success);
        return {SecretRead::Outcome::found, std::string(bytes, length)};
    }
    setStatus(statusWithout(calls, found));
    return {lastStatus_ == itemNotFound ? SecretRead::Outcome::missing : SecretRead::Outcome::failed, {}};
}

bool KeychainSecretBackend::save(std::string_view bytes, const std::string& account)
{
    BoundedCalls calls(timeLimit_);
    setStatus(unlockDefaultCollection(calls));
    if (lastStatus_ != success) {
        return false;
    }
    ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
    std::string label = service_ + " " + account;
    // The Secret Service replaces an item with the same attributes in the same call.
    auto result = calls.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable, done,
                                     data, "service", service_.c_str(), "account", account.c_str(), nullptr);
    });
    GError* raw = nullptr;
    gboolean stored = result && secret_password_store_finish(result.get(), &raw);
    ErrorPtr error(raw);
    setStatus(stored && !error && !calls.timedOut() ? success : failureStatus(calls, error.get(), failed));
    return lastStatus_ == success;
}

// Nothing is removed while a matching item stays locked: that is a refusal, not "no such item".
void KeychainSecretBackend::remove(const std::string& account)
{
    BoundedCalls calls(timeLimit_);
    auto attributes = attributesFor(service_, account);
    Found found = searchUnlocking(calls, attributes.get(), SECRET_SEARCH_ALL);
    if (!found.items || found.error || calls.timedOut() || anyLocked(found.items.get())) {
        setStatus(statusWithout(calls, found));
        return;
    }
    for (GList* item = found.items.get(); item != nullptr; item = item->next) {
        auto result = calls.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_item_delete(SECRET_ITEM(item->data), cancellable, done, data);
        });
        GError* raw = nullptr;
        gboolean deleted = result && secret_item_delete_finish(SECRET_ITEM(item->data), result.get(), &raw);
        ErrorPtr error(raw);
        if (!deleted) {
            setStatus(failureStatus(calls, error.get(), failed));
            return;
        }
    }
    setStatus(success);
}

void KeychainSecretBackend::setStatus(std::int32_t status)
{
    lastStatus_ = status;
    if (status == timedOut) {
        timedOutOnce_ = true;
    }
}

std::string_view KeychainSecretBackend::describe(std::int32_t status)
{
    switch (status) {
    case success: return "ok";
    case itemNotFound: return "no such item";
    case serviceUnavailable: return "no Secret Service on the session bus";
    case refused: return "the keyring is locked or access was refused";
    case timedOut: return "the Secret Service did not answer in time";
    default: return "the Secret Service failed";
    }
}

} // namespace tazu
