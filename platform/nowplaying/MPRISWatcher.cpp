/*
 * Listens on the session bus for music players and passes what they signal to the owner's hooks.
 * The constructor starts a thread on which run() connects, subscribes to three signals, looks up
 * the players already there and then sits in a GLib main loop. Signals arrive under a connection's
 * unique name, so State keeps a map from unique names to well-known ones, and the signal callbacks
 * go through it to find the player. The destructor ends the loop by posting a quit to the thread's
 * own context and joins the thread before the GLib objects are released.
 */
#include "platform/nowplaying/MPRISWatcher.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "tazu/kit/text/UTF8.hpp"

namespace tazu {
namespace {

constexpr const char* mprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* mprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";

// Accepts a string or an object path, since both can be read with g_variant_get_string. Null or a
// value of another type gives an empty string, so callers may pass a failed lookup straight in.
std::string variantText(GVariant* value)
{
    if (value != nullptr && (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))) {
        return UTF8::repaired(g_variant_get_string(value, nullptr));
    }
    return {};
}

// Drops the reference a lookup or call handed over. unique_ptr skips the deleter for null, so a
// failed lookup needs no check of its own.
struct VariantRef {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantRef>;

} // namespace

// Lives on the bus thread only.
struct MPRISWatcher::State {
    MPRISWatcher* owner = nullptr;
    GDBusConnection* connection = nullptr;
    // Holds one well-known name per connection: if a connection owns two, the one recorded last
    // wins.
    std::map<std::string, std::string> names;      // unique name → well-known MPRIS name
    std::map<std::string, std::string> lastStatus; // well-known name → last PlaybackStatus

    // Builds one announcement from whichever parts the signal carried. A sender missing from names
    // is dropped, because without its well-known name there is no telling which player entry it
    // belongs to.
    void announce(const std::string& sender, const std::optional<std::string>& status,
                  const std::optional<std::string>& trackId, std::optional<std::int64_t> seekedMicroseconds)
    {
        auto known = names.find(sender);
        if (known == names.end()) {
            return;
        }
        const auto& name = known->second;
        if (status) {
            lastStatus[name] = *status;
        }
        const auto& player = playerFor(name);
        Json info = Json::object();
        // The remembered status goes into each announcement, so a seek or a change of track still
        // says whether the player is playing. Until a first status is heard the key is left out.
        if (auto last = lastStatus.find(name); last != lastStatus.end()) {
            info[std::string(NowPlaying::stateKey)] = last->second;
        }
        if (trackId) {
            info[player.idKeys.front()] = *trackId;
        }
        // MPRIS counts positions in microseconds: 2500000 becomes 2.5 seconds.
        if (seekedMicroseconds) {
            info[player.positionKeys.front()] = static_cast<double>(*seekedMicroseconds) / 1e6;
        }
        if (owner->hooks_.onAnnouncement) {
            owner->hooks_.onAnnouncement(player, info);
        }
    }

    // An empty oldOwner means the name has just appeared and an empty newOwner that it has gone;
    // with both set it moves from one connection to another. The old owner is removed first, then
    // the new one recorded.
    void nameOwnerChanged(const std::string& name, const std::string& oldOwner, const std::string& newOwner)
    {
        if (!name.starts_with(mprisPrefix)) {
            return;
        }
        if (!oldOwner.empty()) {
            // The entry is erased only if it still stands for this name, since the same connection
            // may meanwhile be recorded under another MPRIS name.
            if (auto it = names.find(oldOwner); it != names.end() && it->second == name) {
                names.erase(it);
            }
            lastStatus.erase(name); // a player that returns starts afresh
        }
        if (!newOwner.empty()) {
            names[newOwner] = name;
        }
    }

    // Fills names with players that started before the subscriptions were made and so will not
    // announce themselves. It has to run after subscribing: a player that appears in between is
    // then caught by its signal, and one found both ways is just written twice.
    void learnPlayersOnTheBus()
    {
        // Each call waits at most five seconds, and the cancellable lets the destructor cut that
        // short.
        Variant reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, owner->cancellable_, nullptr));
        if (!reply) {
            return;
        }
        GVariantIter* iter = nullptr;
        const char* name = nullptr;
        g_variant_get(reply.get(), "(as)", &iter);
        // The "&s" format borrows the string from reply, which therefore has to outlive the loop.
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (!std::string_view(name).starts_with(mprisPrefix)) {
                continue;
            }
            Variant owned(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, owner->cancellable_, nullptr));
            // A player may leave between the two calls; the lookup then fails and the name is
            // skipped.
            if (owned) {
                const char* unique = nullptr;
                g_variant_get(owned.get(), "(&s)", &unique);
                names[unique] = name;
            }
        }
        g_variant_iter_free(iter);
    }
};

namespace {

void onNameOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data)
{
    // The type is checked first because g_variant_get requires a format that matches the value.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
        return;
    }
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    static_cast<MPRISWatcher::State*>(data)->nameOwnerChanged(name, oldOwner, newOwner);
}

void onPropertiesChanged(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data)
{
    if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        return;
    }
    // Child 0 is the interface name, which the subscription has already matched; child 1 holds the
    // changed properties.
    Variant changed(g_variant_get_child_value(parameters, 1));
    std::optional<std::string> status;
    std::optional<std::string> trackId;
    if (Variant value{g_variant_lookup_value(changed.get(), "PlaybackStatus", G_VARIANT_TYPE_STRING)}) {
        status = variantText(value.get());
    }
    Variant metadata(g_variant_lookup_value(changed.get(), "Metadata", G_VARIANT_TYPE_VARDICT));
    if (metadata) {
        // Looked up without a type so that both a string and an object path get through. Metadata
        // without a track id still sets trackId, to an empty string, so the announcement carries
        // an empty id and not none.
        Variant id(g_variant_lookup_value(metadata.get(), "mpris:trackid", nullptr));
        trackId = variantText(id.get());
    }
    // Volume, rate and the other properties say nothing about what plays.
    if (!status && !metadata) {
        return;
    }
    static_cast<MPRISWatcher::State*>(data)->announce(sender, status, trackId, std::nullopt);
}

// Position is the only thing this signal carries; announce() adds the remembered status.
void onSeeked(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
              gpointer data)
{
    if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(x)"))) {
        return;
    }
    gint64 position = 0;
    g_variant_get(parameters, "(x)", &position);
    static_cast<MPRISWatcher::State*>(data)->announce(sender, std::nullopt, std::nullopt, position);
}

} // namespace

// A non-empty environment variable decides alone: if nothing but autolaunch entries are listed,
// the result is nothing and the runtime directory is not tried.
std::optional<std::string> MPRISWatcher::sessionBusAddress()
{
    const char* fromEnvironment = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        // Several addresses may be listed; an autolaunch one would start a bus and block.
        std::string kept;
        std::string_view rest = fromEnvironment;
        // Rebuilds the list without empty and autolaunch entries, keeping the order:
        // "autolaunch:;unix:path=/tmp/a" becomes "unix:path=/tmp/a".
        while (!rest.empty()) {
            auto end = rest.find(';');
            auto entry = rest.substr(0, end);
            if (!entry.empty() && !entry.starts_with("autolaunch:")) {
                kept += (kept.empty() ? "" : ";") + std::string(entry);
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return kept.empty() ? std::nullopt : std::optional(kept);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return std::nullopt;
    }
    std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    // Characters with a meaning in D-Bus addresses must be escaped in the path; a space, for
    // example, becomes %20.
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Takes the part after the prefix up to the next dot: "org.mpris.MediaPlayer2.spotify.instance42"
// gives "spotify". The comparison is exact and case-sensitive, and other names fall to the music
// entry.
const NowPlaying::Player& MPRISWatcher::playerFor(const std::string& busName)
{
    std::string_view rest = busName;
    if (rest.starts_with(mprisPrefix)) {
        rest.remove_prefix(std::string_view(mprisPrefix).size());
    }
    // Further instances of a player add ".instance<n>" to its name.
    auto identity = rest.substr(0, rest.find('.'));
    return identity == "spotify" ? NowPlaying::spotify() : NowPlaying::music();
}

// The thread starts in the body, once the context, loop and cancellable that run() uses exist.
MPRISWatcher::MPRISWatcher(std::string address, Hooks hooks)
    : address_(std::move(address)), hooks_(std::move(hooks)), context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)), cancellable_(g_cancellable_new())
{
    thread_ = std::thread([this] { run(); });
}

// Must not run on the bus thread, for instance from inside a hook, because a thread cannot join
// itself.
MPRISWatcher::~MPRISWatcher()
{
    // Set before cancelling, so that run() does not report the cancelled connection attempt as a
    // failure.
    stopping_ = true;
    g_cancellable_cancel(cancellable_);
    // The quit is posted to the context and not called directly. A direct g_main_loop_quit before
    // g_main_loop_run would be lost and the join would never end; a posted one waits until the
    // loop runs.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void MPRISWatcher::run()
{
    // GLib delivers signal callbacks to the context that is the thread's default at the time of
    // subscribing, so this must come before the subscriptions.
    g_main_context_push_thread_default(context_);
    // The callbacks get a pointer to this local, so it has to stay until they are unsubscribed and
    // the context is drained below.
    State state;
    state.owner = this;
    GError* error = nullptr;
    state.connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, &error);
    if (state.connection == nullptr) {
        if (!stopping_ && hooks_.onConnectFailed) {
            hooks_.onConnectFailed(error != nullptr ? error->message : "unknown error");
        }
        g_clear_error(&error);
        g_main_context_pop_thread_default(context_);
        return;
    }
    // Otherwise GLib would end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(state.connection, FALSE);
    // The first match covers names in the org.mpris.MediaPlayer2 namespace. The second compares
    // the signal's first argument with the player interface, which leaves out property changes of
    // a player's other interfaces. The last two name no sender, so they hear any connection.
    guint subscriptions[] = {
        g_dbus_connection_signal_subscribe(state.connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                           "NameOwnerChanged", "/org/freedesktop/DBus", "org.mpris.MediaPlayer2",
                                           G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, onNameOwnerChanged, &state,
                                           nullptr),
        g_dbus_connection_signal_subscribe(state.connection, nullptr, "org.freedesktop.DBus.Properties",
                                           "PropertiesChanged", mprisPath, playerInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                           onPropertiesChanged, &state, nullptr),
        g_dbus_connection_signal_subscribe(state.connection, nullptr, playerInterface, "Seeked", mprisPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onSeeked, &state, nullptr),
    };
    state.learnPlayersOnTheBus();
    watching_ = true;
    // If the destructor has already begun, the loop is skipped; a quit that arrives just after
    // this check is still pending in the context and ends the loop at once.
    if (!stopping_) {
        g_main_loop_run(loop_);
    }
    watching_ = false;
    for (guint id : subscriptions) {
        g_dbus_connection_signal_unsubscribe(state.connection, id);
    }
    // No cancellable is given: by now cancellable_ has been cancelled and would make the close
    // fail straight away.
    g_dbus_connection_close_sync(state.connection, nullptr, nullptr);
    g_object_unref(state.connection);
    // Let the unsubscriptions' pending callbacks go before the state they point at.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

} // namespace tazu
