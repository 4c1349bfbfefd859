/*
 * Answers the shell's small questions about the engine address, build, greeting and audio inputs
 * by reading the user defaults, the bundle values and the launch configuration, each with a
 * fallback for a missing value.
 */
#include "app/AppDelegate.hpp"

#include "app/AppLog.hpp"
#include "platform/audio/AudioInputDevices.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/ui/Application.hpp"

namespace tazu {

// debugHooks and offFront read the member defaults because defaults_ has already been moved from;
// this relies on the class declaring defaults before them.
AppDelegate::AppDelegate(std::shared_ptr<UserDefaults> defaults_, Application& application)
    : defaults(std::move(defaults_)), settingsBridge(makeSettingsBridge()), debugHooks(defaults->boolValue("debugHooks")),
      offFront(defaults->boolValue("offFront")), application_(application)
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {}

void AppDelegate::applicationWillTerminate() {}

std::string AppDelegate::engineURL() const
{
    return "http://localhost:" + std::to_string(config ? config->httpPort : AppConfig::defaultHTTPPort) + "/";
}

std::string AppDelegate::buildSha()
{
    auto sha = Bundle::main().infoString("TAZUBuildSHA").value_or("");
    return sha.empty() ? "dev" : sha;
}

bool AppDelegate::shouldShowGreeting() const
{
    // An absent key means show; only a stored value can turn the greeting off.
    return defaults->exists("showGreeting") ? defaults->boolValue("showGreeting") : true;
}

Json AppDelegate::audioInputDevicesList() const
{
    Json list = Json::array();
    for (const auto& device : AudioInputDevices::list()) {
        list.push_back(Json{{"id", device.id}, {"label", device.label}});
    }
    return list;
}

void AppDelegate::installPlugin() {}
void AppDelegate::showRemote() {}
void AppDelegate::completeWebContentRecovery(const Json&) {}
void AppDelegate::refreshRelayStatus() {}
void AppDelegate::syncUpdaterActivity() {}

} // namespace tazu
