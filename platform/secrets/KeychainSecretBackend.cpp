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

struct ResultUnref {
    void operator()(GAsyncResult* r) const { g_object_unref(r); }
};
using ResultPtr = std::unique_ptr<GAsyncResult, ResultUnref>;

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

struct BoundedCall {
    ResultPtr result;      // null when the call was abandoned
    bool timedOut = false; // the watchdog cancelled the call
};

using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Starts an asynchronous libsecret call on a private main context (so it completes while the caller's
// own loop is blocked) and waits for it at most the limit. The watchdog cancels the call from inside
// that context: a cancelled prompt's dismissal is answered there.
BoundedCall callWithin(std::chrono::milliseconds limit, const StartCall& start)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    auto pending = std::make_shared<PendingCall>();
    start(cancellable, keepResult, new std::shared_ptr<PendingCall>(pending));

    auto limitMs = static_cast<guint>(limit.count());
    GSource* watchdog = attachTimer(context, limitMs, cancelCall, cancellable);
    bool abandoned = false;
    GSource* lastWait = attachTimer(context, limitMs + windDownMs, raiseFlag, &abandoned);
    while (!pending->result && !abandoned) {
        g_main_context_iteration(context, TRUE);
    }
    dropTimer(watchdog);
    dropTimer(lastWait);
    if (pending->result) {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    BoundedCall call{std::move(pending->result), g_cancellable_is_cancelled(cancellable) != FALSE};
    g_object_unref(cancellable);
    return call;
}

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

// The status of a call that brought no value, no item or no success. A call the watchdog cancelled
// counts as timed out whatever it ended with: a cancelled prompt may end like a dismissed one, and a
// read that timed out must never look like a missing item.
std::int32_t failureStatus(const BoundedCall& call, const GError* error, std::int32_t withoutError)
{
    if (call.timedOut) {
        return KeychainSecretBackend::timedOut;
    }
    return error != nullptr ? statusOf(error) : withoutError;
}

} // namespace

KeychainSecretBackend::KeychainSecretBackend(std::string service, std::chrono::milliseconds timeLimit)
    : service_(std::move(service)), timeLimit_(timeLimit)
{
}

SecretRead KeychainSecretBackend::read(const std::string& account)
{
    auto call = callWithin(timeLimit_, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_lookup(schema(), cancellable, done, data, "service", service_.c_str(), "account",
                               account.c_str(), nullptr);
    });
    GError* raw = nullptr;
    ValuePtr value(call.result ? secret_password_lookup_binary_finish(call.result.get(), &raw) : nullptr);
    ErrorPtr error(raw);
    if (value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        lastStatus_ = success;
        return {SecretRead::Outcome::found, std::string(bytes, length)};
    }
    lastStatus_ = failureStatus(call, error.get(), itemNotFound);
    return {lastStatus_ == itemNotFound ? SecretRead::Outcome::missing : SecretRead::Outcome::failed, {}};
}

bool KeychainSecretBackend::save(std::string_view bytes, const std::string& account)
{
    ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
    std::string label = service_ + " " + account;
    // The Secret Service replaces an item with the same attributes in the same call.
    auto call = callWithin(timeLimit_, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable, done,
                                     data, "service", service_.c_str(), "account", account.c_str(), nullptr);
    });
    GError* raw = nullptr;
    gboolean stored = call.result && secret_password_store_finish(call.result.get(), &raw);
    ErrorPtr error(raw);
    lastStatus_ = stored && !error ? success : failureStatus(call, error.get(), failed);
    return lastStatus_ == success;
}

void KeychainSecretBackend::remove(const std::string& account)
{
    auto call = callWithin(timeLimit_, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_clear(schema(), cancellable, done, data, "service", service_.c_str(), "account",
                              account.c_str(), nullptr);
    });
    GError* raw = nullptr;
    gboolean removed = call.result && secret_password_clear_finish(call.result.get(), &raw);
    ErrorPtr error(raw);
    lastStatus_ = removed ? success : failureStatus(call, error.get(), itemNotFound);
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
