// The script bridge: the native information, the document-start scripts, the push into the open
// pages and the settings operations.
#include "app/AppDelegate.hpp"

namespace tazu {

// Runs within the constructor's initializer list, so it must not read members declared after
// settingsBridge. The result is null, and users of settingsBridge have to expect that.
std::shared_ptr<SettingsBridge> AppDelegate::makeSettingsBridge()
{
    return nullptr;
}

void AppDelegate::attachSettingsBridge() {}

void AppDelegate::deliverSettingsMessage(WebView&, const Json&) {}

Json AppDelegate::nativeInfoDict()
{
    return Json::object();
}

Json AppDelegate::mcpInfoDict()
{
    return Json::object();
}

std::string AppDelegate::nativeInfoScript()
{
    // Defines the object even though it is empty, so a page script reading one of its properties
    // gets undefined instead of an error.
    return "window.__tazuNative = {};";
}

std::optional<std::string> AppDelegate::showRestoreScript(bool)
{
    return std::nullopt;
}

std::vector<std::string> AppDelegate::userScripts(bool forceRestore)
{
    // The native information goes first, so a restore script placed after it can read
    // window.__tazuNative. With no restore script the list holds one entry.
    std::vector<std::string> scripts{nativeInfoScript()};
    if (auto restore = showRestoreScript(forceRestore)) {
        scripts.push_back(*restore);
    }
    return scripts;
}

void AppDelegate::installUserScripts(WebView& view, bool forceRestore)
{
    view.setUserScripts(userScripts(forceRestore));
}

void AppDelegate::pushNativeInfo() {}

void AppDelegate::handleSettingsMessage(const std::string&, const Json&, WebView*) {}

void AppDelegate::openOutput() {}

void AppDelegate::openSettingsMenu() {}

void AppDelegate::openExportMenu() {}

void AppDelegate::chooseExportFolder() {}

void AppDelegate::revealExports() {}

void AppDelegate::showLog() {}

void AppDelegate::revealMcp() {}

} // namespace tazu
