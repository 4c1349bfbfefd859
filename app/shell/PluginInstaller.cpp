/*
 * Copies the plug-in bundle into the install root and words the outcome for the log and the alert.
 * install works in a fixed order (check the source, create the root, trash the old copy, copy the
 * new one) and returns at the first failure. The text functions read only the result it filled.
 */
#include "app/shell/PluginInstaller.hpp"

#include <system_error>

namespace tazu::PluginInstaller {
namespace {

// Looks at the entry itself, not at a link's target, so a dangling symbolic link counts as
// present. So does an entry whose status cannot be read, since only not_found means absent.
bool pathExists(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

std::string listText(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "\"" : ", \"") + items[i] + "\"";
    }
    return out + "]";
}

} // namespace

PluginInstallResult install(const std::filesystem::path& root, const std::filesystem::path& pluginsDir,
                            const Trash& trash)
{
    PluginInstallResult result;
    const auto source = pluginsDir / bundleName;
    // Checked before anything is changed, so a missing source never costs the user the copy
    // already installed.
    if (!pathExists(source)) {
        result.errors.push_back(std::string("missing in app bundle: ") + bundleName);
        return result;
    }
    const auto fail = [&](const std::string& why) { result.errors.push_back(std::string(bundleName) + ": " + why); };
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) {
        fail(error.message());
        return result;
    }
    const auto destination = root / bundleName;
    if (pathExists(destination)) {
        std::string why;
        if (!trash(destination, &why)) {
            fail(why.empty() ? "could not move the previous copy to the Trash" : why);
            return result;
        }
        // Recorded before the copy starts: if copying then fails, the result holds both a trashed
        // path and an error.
        result.trashed.push_back(destination.string());
    }
    // The old copy is gone by now, so no overwrite option is given. Links inside the bundle are
    // copied as links, not as the files they point to.
    std::filesystem::copy(source, destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          error);
    if (error) {
        fail(error.message());
        return result;
    }
    result.installed.push_back(destination.string());
    return result;
}

std::string logLine(const std::filesystem::path& root, const PluginInstallResult& result)
{
    return "plugin install root=" + root.string() + " installed=" + listText(result.installed) +
           " trashed=" + listText(result.trashed) + " errors=" + listText(result.errors);
}

std::string alertTitle(const PluginInstallResult& result)
{
    return result.errors.empty() ? "TAZU Link installed" : "TAZU Link: some files were not installed";
}

std::string alertText(const PluginInstallResult& result)
{
    std::vector<std::string> lines;
    for (const auto& path : result.installed) {
        lines.push_back("\xE2\x80\xA2 " + path);
    }
    if (!result.trashed.empty()) {
        lines.emplace_back("Previous copies were moved to the Trash.");
    }
    for (const auto& message : result.errors) {
        lines.push_back("\xE2\x9A\xA0\xEF\xB8\x8E " + message);
    }
    // Added whatever the outcome, so the text is never empty.
    lines.emplace_back("Rescan plug-ins in your DAW (Ableton Live: Settings \xE2\x86\x92 Plug-Ins \xE2\x86\x92 "
                       "Rescan). See docs/DAW_LINK.md.");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += (i == 0 ? "" : "\n") + lines[i];
    }
    return out;
}

} // namespace tazu::PluginInstaller
