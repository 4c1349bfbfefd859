#pragma once
// Where a Linux desktop keeps a user's things: the home folder and the XDG base folders, read from
// an environment given as a map so that callers (and their tests) decide which environment counts.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tazu {

using Environment = std::map<std::string, std::string>;

namespace UserFolders {

// The environment of this process.
Environment currentEnvironment();

// $HOME when set and absolute, else the password database's entry for this user, else "/".
std::filesystem::path home(const Environment& env);

// $XDG_CONFIG_HOME, $XDG_STATE_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME when set to an absolute path
// (the XDG rule: relative values are ignored), else ~/.config, ~/.local/state, ~/.local/share,
// ~/.cache.
std::filesystem::path configHome(const Environment& env);
std::filesystem::path stateHome(const Environment& env);
std::filesystem::path dataHome(const Environment& env);
std::filesystem::path cacheHome(const Environment& env);

// The user's Videos and Documents folders as xdg-user-dirs configures them; nothing when none is set.
std::optional<std::filesystem::path> videosDir();
std::optional<std::filesystem::path> documentsDir();

// "~" and "~/rest" become the home folder (and the rest inside it), "~name/rest" that user's home
// folder; any other text is returned unchanged.
std::string expandingTilde(const std::string& path, const std::filesystem::path& home);

} // namespace UserFolders
} // namespace tazu
