/*
 * Passes addresses and files to the desktop through GIO and answers with plain true or false.
 * Local paths are first turned into file URIs, and an empty URI stands for failure, so callers
 * stop before launching anything. Showing an item tries the file manager over the session bus
 * first and opens a folder only when that call gives no reply.
 */
#include "platform/workspace/Workspace.hpp"

#include <gio/gio.h>

namespace tazu::Workspace {
namespace {

bool launch(const std::string& uri)
{
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    g_clear_error(&error);
    return ok != FALSE;
}

std::string fileURI(const std::filesystem::path& path)
{
    // GLib refuses a relative path here and returns null, which becomes the empty text the callers
    // test for.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    return out;
}

} // namespace

bool isWebAddress(const std::string& url)
{
    if (!(url.starts_with("http:") || url.starts_with("https:"))) {
        return false;
    }
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return false; // blanks and control characters are never part of a URL
        }
    }
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) {
        return false;
    }
    g_uri_unref(parsed);
    return true;
}

bool openWebAddress(const std::string& url)
{
    return isWebAddress(url) && launch(url);
}

bool openFile(const std::filesystem::path& path)
{
    auto uri = fileURI(path);
    return !uri.empty() && launch(uri);
}

bool reveal(const std::filesystem::path& path)
{
    auto uri = fileURI(path);
    if (uri.empty()) {
        return false;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
        // The "^as" format reads the array up to its closing null.
        const gchar* items[] = {uri.c_str(), nullptr};
        GError* error = nullptr;
        // The call blocks this thread until the file manager replies, for at most 2000
        // milliseconds.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_object_unref(bus);
        g_clear_error(&error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return true;
        }
    }
    // A directory is opened itself, anything else through its parent: "/a/b.txt" opens "/a".
    auto folder = std::filesystem::is_directory(path) ? path : path.parent_path();
    auto folderURI = fileURI(folder);
    return !folderURI.empty() && launch(folderURI);
}

bool moveToTrash(const std::filesystem::path& path, std::string* error)
{
    GFile* file = g_file_new_for_path(path.c_str());
    GError* failure = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &failure);
    g_object_unref(file);
    // The caller may pass no place for the reason; the result still tells whether it worked.
    if (!ok && error != nullptr) {
        *error = failure != nullptr ? failure->message : "could not move to the Trash";
    }
    g_clear_error(&failure);
    return ok != FALSE;
}

} // namespace tazu::Workspace
