/*
 * Resolves a user's folders from an environment map, the password database and GLib. An absolute
 * variable wins; otherwise the XDG folders are built on home(), which falls back to the password
 * entry and then to "/". home() and expandingTilde() share the password lookup. videosDir() and
 * documentsDir() take no map, since GLib answers for the process itself.
 */
#include "platform/folders/UserFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <glib.h>

extern char** environ;

namespace tazu::UserFolders {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const Environment& env, const char* name)
{
    auto it = env.find(name);
    if (it == env.end() || it->second.empty() || it->second.front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(it->second);
}

std::filesystem::path xdgFolder(const Environment& env, const char* name, const char* fallbackInHome)
{
    if (auto dir = absoluteVariable(env, name)) {
        return *dir;
    }
    // With HOME=/home/u, both an unset XDG_CACHE_HOME and a relative "cache" give /home/u/.cache.
    return home(env) / fallbackInHome;
}

std::optional<std::string> passwdHome(const char* name)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = name ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // An unknown user is no error to these calls: rc is 0 and found stays null, so both are
    // tested.
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text must be copied out before returning.
    return std::string(found->pw_dir);
}

std::optional<std::filesystem::path> specialDir(GUserDirectory which)
{
    const char* dir = g_get_user_special_dir(which);
    if (!dir || !*dir) {
        return std::nullopt;
    }
    // GLib keeps ownership of dir; the path takes a copy and nothing is freed here.
    return std::filesystem::path(dir);
}

} // namespace

Environment currentEnvironment()
{
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". For a repeated name
        // emplace() keeps the first entry.
        auto eq = text.find('=');
        if (eq != std::string_view::npos) {
            env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
        }
    }
    return env;
}

std::filesystem::path home(const Environment& env)
{
    if (auto dir = absoluteVariable(env, "HOME")) {
        return *dir;
    }
    return passwdHome(nullptr).value_or("/");
}

std::filesystem::path configHome(const Environment& env)
{
    return xdgFolder(env, "XDG_CONFIG_HOME", ".config");
}

std::filesystem::path stateHome(const Environment& env)
{
    return xdgFolder(env, "XDG_STATE_HOME", ".local/state");
}

std::filesystem::path dataHome(const Environment& env)
{
    return xdgFolder(env, "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path cacheHome(const Environment& env)
{
    return xdgFolder(env, "XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> videosDir()
{
    return specialDir(G_USER_DIRECTORY_VIDEOS);
}

std::optional<std::filesystem::path> documentsDir()
{
    return specialDir(G_USER_DIRECTORY_DOCUMENTS);
}

std::string expandingTilde(const std::string& path, const std::filesystem::path& home)
{
    if (path.empty() || path.front() != '~') {
        return path;
    }
    // "~name/docs" splits into user "name" and rest "/docs"; the slash stays with rest, so joining
    // needs no separator.
    auto slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) {
        std::string base = home.string();
        // Home "/" with "~/x" gives "/x" rather than "//x", while a lone "~" still gives "/".
        if (!rest.empty() && !base.empty() && base.back() == '/') {
            base.pop_back();
        }
        return base + rest;
    }
    if (auto other = passwdHome(user.c_str())) {
        return *other + rest;
    }
    return path;
}

} // namespace tazu::UserFolders
