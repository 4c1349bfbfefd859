#pragma once
// Installs the TAZU Link plug-in for the user's audio programs: the VST 3 bundle shipped in the
// application's plug-in folder is copied into the install root (~/.vst3); a copy already there goes
// to the Trash first. Linux has no Audio Unit form: only "TAZU Link.vst3" is installed.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tazu {

struct PluginInstallResult {
    std::vector<std::string> installed; // destination paths
    std::vector<std::string> trashed;   // previous copies moved to the Trash
    std::vector<std::string> errors;    // one message per bundle that was not installed
};

namespace PluginInstaller {

inline constexpr const char* bundleName = "TAZU Link.vst3";

// Moves a path to the Trash; false with the reason when it cannot.
using Trash = std::function<bool(const std::filesystem::path&, std::string* error)>;

PluginInstallResult install(const std::filesystem::path& root, const std::filesystem::path& pluginsDir,
                            const Trash& trash);

// "plugin install root=<root> installed=[…] trashed=[…] errors=[…]".
std::string logLine(const std::filesystem::path& root, const PluginInstallResult& result);
std::string alertTitle(const PluginInstallResult& result);
std::string alertText(const PluginInstallResult& result);

} // namespace PluginInstaller
} // namespace tazu
