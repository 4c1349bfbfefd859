// A small MPRIS music player for tests: it takes the bus name "org.mpris.MediaPlayer2.<name>" on
// the bus at the given address and announces what it is told on its input, one command a line:
//   status <PlaybackStatus>           PropertiesChanged with PlaybackStatus
//   metadata <trackid>                PropertiesChanged with Metadata {"mpris:trackid"}
//   both <PlaybackStatus> <trackid>   both in one PropertiesChanged
//   volume <value>                    PropertiesChanged with Volume only
//   seeked <microseconds>             the Seeked signal
//   quit                              leaves the bus
// It prints "ready <unique name>" once it owns its name and "ok" after each command has been sent.
#include <gio/gio.h>

#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";

GVariant* trackIdValue(const std::string& id)
{
    return g_variant_is_object_path(id.c_str()) ? g_variant_new_object_path(id.c_str())
                                                : g_variant_new_string(id.c_str());
}

void propertiesChanged(GDBusConnection* bus, GVariantBuilder* changed)
{
    g_dbus_connection_emit_signal(bus, nullptr, objectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", playerInterface, changed, nullptr), nullptr);
}

void addMetadata(GVariantBuilder* changed, const std::string& trackId)
{
    GVariantBuilder metadata;
    g_variant_builder_init(&metadata, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&metadata, "{sv}", "mpris:trackid", trackIdValue(trackId));
    g_variant_builder_add(&metadata, "{sv}", "xesam:title", g_variant_new_string("Test Track"));
    g_variant_builder_add(changed, "{sv}", "Metadata", g_variant_builder_end(&metadata));
}

bool run(GDBusConnection* bus, const std::string& line)
{
    std::istringstream words(line);
    std::string command, first, second;
    words >> command >> first >> second;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    if (command == "status") {
        g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(first.c_str()));
    } else if (command == "metadata") {
        addMetadata(&changed, first);
    } else if (command == "both") {
        g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(first.c_str()));
        addMetadata(&changed, second);
    } else if (command == "volume") {
        g_variant_builder_add(&changed, "{sv}", "Volume", g_variant_new_double(std::stod(first)));
    } else if (command == "seeked") {
        g_variant_builder_clear(&changed);
        g_dbus_connection_emit_signal(bus, nullptr, objectPath, playerInterface, "Seeked",
                                      g_variant_new("(x)", static_cast<gint64>(std::stoll(first))), nullptr);
        return true;
    } else {
        g_variant_builder_clear(&changed);
        return false;
    }
    propertiesChanged(bus, &changed);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: tazu-fake-mpris-player <bus address> <player name>\n";
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::cerr << "bus: " << error->message << "\n";
        return 1;
    }
    std::string name = std::string("org.mpris.MediaPlayer2.") + argv[2];
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1) { // primary owner
        std::cerr << "name " << name << " not owned\n";
        return 1;
    }
    std::cout << "ready " << g_dbus_connection_get_unique_name(bus) << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        bool known = run(bus, line);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::cout << (known ? "ok" : "unknown command") << std::endl;
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return 0;
}
