// A Secret Service that cannot give out its secrets: owns "org.freedesktop.secrets" on the session bus,
// runs the command it is given and exits with the command's status. Every mode but no-item holds one
// item in a locked collection. How it fails:
//   silent            answers no method call at all
//   hidden-prompt     answers until a call needs the keyring unlocked, then shows an unlock prompt that
//                     nobody answers (a keyring on a virtual display); a dismissal ends it as dismissed
//   stuck-prompt      the same, but a dismissal is never answered either
//   dismissed-prompt  the user dismisses every prompt as soon as it shows
//   no-item           holds no item at all (and keeps nothing)
//
// When TAZU_SECRET_SERVICE_LOG names a file, the name of every method called is appended to it, one a
// line, before it is answered.
//
//   tazu-stuck-secret-service MODE COMMAND [ARGUMENT...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gio/gio.h>

namespace {

enum class Mode { silent, hiddenPrompt, stuckPrompt, dismissedPrompt, noItem };

constexpr const char* collectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* itemPath = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* promptPath = "/org/freedesktop/secrets/prompt/1";       // unlocks
constexpr const char* createPromptPath = "/org/freedesktop/secrets/prompt/2"; // unlocks, then creates
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";

void reply(GDBusConnection* bus, GDBusMessage* call, GVariant* body)
{
    GDBusMessage* answer = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(answer, body);
    g_dbus_connection_send_message(bus, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(answer);
}

void replyError(GDBusConnection* bus, GDBusMessage* call, const char* name)
{
    GDBusMessage* answer = g_dbus_message_new_method_error_literal(call, name, "not supported here");
    g_dbus_connection_send_message(bus, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(answer);
}

GVariant* paths(const char* path)
{
    return path != nullptr ? g_variant_new_objv(&path, 1) : g_variant_new_objv(nullptr, 0);
}

// The properties of the locked item or collection; the service itself shows none.
GVariant* propertiesOf(const std::string& interface)
{
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (interface == itemInterface || interface == collectionInterface) {
        g_variant_builder_add(&properties, "{sv}", "Locked", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&properties, "{sv}", "Label", g_variant_new_string("login"));
        g_variant_builder_add(&properties, "{sv}", "Created", g_variant_new_uint64(0));
        g_variant_builder_add(&properties, "{sv}", "Modified", g_variant_new_uint64(0));
    }
    if (interface == itemInterface) {
        g_variant_builder_add(&properties, "{sv}", "Attributes",
                              g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0));
    }
    if (interface == collectionInterface) {
        g_variant_builder_add(&properties, "{sv}", "Items", paths(itemPath));
    }
    return g_variant_builder_end(&properties);
}

// Ends the prompt as dismissed, with an empty result of the type its call would have had.
void completeDismissed(GDBusConnection* bus, const char* prompt)
{
    bool creates = std::string(prompt) == createPromptPath;
    g_dbus_connection_emit_signal(
        bus, nullptr, prompt, "org.freedesktop.Secret.Prompt", "Completed",
        g_variant_new("(bv)", TRUE, creates ? g_variant_new_object_path("/") : paths(nullptr)), nullptr);
}

// Answers the calls a client makes on its way to an unlock prompt (plain session, one locked item).
void answerUntilPrompt(Mode mode, GDBusConnection* bus, GDBusMessage* call)
{
    std::string member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
    GVariant* args = g_dbus_message_get_body(call);
    if (member == "GetAll") {
        const char* interface = "";
        g_variant_get_child(args, 0, "&s", &interface);
        reply(bus, call, g_variant_new("(@a{sv})", propertiesOf(interface)));
    } else if (member == "OpenSession") {
        const char* algorithm = "";
        g_variant_get_child(args, 0, "&s", &algorithm);
        if (std::string(algorithm) == "plain") {
            reply(bus, call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
        } else {
            replyError(bus, call, "org.freedesktop.DBus.Error.NotSupported");
        }
    } else if (member == "SearchItems") {
        reply(bus, call, g_variant_new("(@ao@ao)", paths(nullptr), paths(mode == Mode::noItem ? nullptr : itemPath)));
    } else if (member == "ReadAlias") {
        reply(bus, call, g_variant_new("(o)", collectionPath));
    } else if (member == "Unlock") {
        // Nothing to unlock needs no prompt; anything else is in the locked collection.
        GVariant* objects = g_variant_get_child_value(args, 0);
        bool none = g_variant_n_children(objects) == 0;
        g_variant_unref(objects);
        reply(bus, call, g_variant_new("(@aoo)", paths(nullptr), none ? "/" : promptPath));
    } else if (member == "CreateItem") {
        // The locked collection asks for its unlock prompt first (the item is "/" until then).
        reply(bus, call, g_variant_new("(oo)", "/", createPromptPath));
    } else if (member == "Prompt") {
        reply(bus, call, g_variant_new("()"));
        if (mode == Mode::dismissedPrompt) {
            completeDismissed(bus, g_dbus_message_get_path(call));
        }
    } else if (member == "Dismiss" && mode != Mode::stuckPrompt) {
        // Dismissed: nothing was unlocked.
        reply(bus, call, g_variant_new("()"));
        completeDismissed(bus, g_dbus_message_get_path(call));
    }
}

void logCall(GDBusMessage* call)
{
    const char* log = std::getenv("TAZU_SECRET_SERVICE_LOG");
    const char* member = g_dbus_message_get_member(call);
    if (log != nullptr && member != nullptr) {
        std::ofstream(log, std::ios::app) << member << '\n';
    }
}

GDBusMessage* handleIncoming(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return message;
    }
    logCall(message);
    auto mode = *static_cast<Mode*>(data);
    if (mode != Mode::silent) {
        answerUntilPrompt(mode, bus, message);
    }
    // Every call is taken out of the connection's hands, so nothing else ever answers it.
    g_object_unref(message);
    return nullptr;
}

bool ownServiceName(GDBusConnection* bus, GError** error)
{
    constexpr guint32 doNotQueue = 4;
    constexpr guint32 primaryOwner = 1;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", doNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr) {
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == primaryOwner;
}

bool parseMode(const std::string& name, Mode& mode)
{
    if (name == "silent") {
        mode = Mode::silent;
    } else if (name == "hidden-prompt") {
        mode = Mode::hiddenPrompt;
    } else if (name == "stuck-prompt") {
        mode = Mode::stuckPrompt;
    } else if (name == "dismissed-prompt") {
        mode = Mode::dismissedPrompt;
    } else if (name == "no-item") {
        mode = Mode::noItem;
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    static Mode mode = Mode::silent;
    if (argc < 3 || !parseMode(argv[1], mode)) {
        std::fprintf(stderr,
                     "usage: %s silent|hidden-prompt|stuck-prompt|dismissed-prompt|no-item COMMAND [ARGUMENT...]\n",
                     argv[0]);
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 2;
    }
    // The filter is in place before the name is taken, so it sees every call.
    g_dbus_connection_add_filter(bus, handleIncoming, &mode, nullptr);
    if (!ownServiceName(bus, &error)) {
        std::fprintf(stderr, "could not own org.freedesktop.secrets: %s\n", error ? error->message : "taken");
        return 2;
    }
    gint waitStatus = 0;
    if (!g_spawn_sync(nullptr, argv + 2, nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr,
                      nullptr, nullptr, &waitStatus, &error)) {
        std::fprintf(stderr, "could not run %s: %s\n", argv[2], error->message);
        return 2;
    }
    g_object_unref(bus);
    return g_spawn_check_wait_status(waitStatus, nullptr) ? 0 : 1;
}
