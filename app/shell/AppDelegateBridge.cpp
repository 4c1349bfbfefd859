// The script bridge: the native information, the document-start scripts, the push into the open
// pages and the settings operations.
#include <unistd.h>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/NativeInfo.hpp"
#include "app/shell/SettingsBridge.hpp"
#include "app/shell/SettingsOperations.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/ui/FolderPanel.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"

namespace tazu {
namespace {

std::filesystem::path mcpBinaryPath()
{
    // Both the existence check in mcpInputs and revealMcp go through this one path, so a changed
    // binary name or folder has to be changed here alone.
    return Bundle::main().helpersDir() / "ruzo-zod";
}

bool isExecutableFile(const std::filesystem::path& path)
{
    // The error_code overload keeps a missing or unreadable path from throwing; it then simply
    // counts as not a file. The regular-file test is needed because access with X_OK also succeeds
    // on a directory that may be entered.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path defaultModesDir()
{
    // value_or evaluates its argument even when the documents folder is known, so the home folder
    // is looked up on each call. With no documents folder and a home of /home/ana the result is
    // /home/ana/Documents/TAZU/Modes.
    auto documents =
        UserFolders::documentsDir().value_or(UserFolders::home(UserFolders::currentEnvironment()) / "Documents");
    return documents / "TAZU" / "Modes";
}

McpInputs mcpInputs(const AppConfig& launch)
{
    // The values are matched to the fields of McpInputs by position, so their order here must
    // follow the order of that type's declaration.
    return {mcpBinaryPath(), isExecutableFile(mcpBinaryPath()), launch.modesDir, defaultModesDir(), launch.httpPort};
}

std::int64_t enginePort(const std::optional<AppConfig>& config)
{
    // Until a launch configuration is set, scripts are bound to the default port. Every origin
    // check in this file takes its port from here, so the guard in a script and the check on a
    // page's address agree.
    return config ? config->httpPort : AppConfig::defaultHTTPPort;
}

const char* text(bool value)
{
    return value ? "true" : "false";
}

} // namespace

void AppDelegate::runExportFolderPanel(std::function<void()> closed)
{
    // Without an export service the panel starts from an empty path, and a folder chosen then is
    // not stored, because the callback tests for the service again.
    auto start = services->exportService ? services->exportService->exportDir() : std::filesystem::path();
    // The panel's callback holds the delegate weakly, so an open panel does not keep it alive.
    FolderPanel::choose(
        "Export Folder", start, "Use Folder", [weak = weak_from_this(), closed = std::move(closed)](auto folder) {
            auto app = weak.lock();
            if (app && folder && app->services->exportService) {
                // The order matters: the service takes the new folder first, so that the label
                // read back from it two lines below, and sent to the pages, already names that
                // folder.
                app->services->exportService->setExportDir(*folder);
                app->defaults->set("exportDir", folder->string());
                app->status.exportDir = app->services->exportService->exportDirLabel();
                if (const auto& engine = app->windows[WindowName::engine].view) {
                    engine->evaluate(NativeInfo::engineOriginOnly(NativeInfo::exportFolderScript(app->status.exportDir),
                                                                  enginePort(app->config)));
                }
                app->pushNativeInfo();
            }
            // This stands outside the test above, so a caller that waits for the panel is told of
            // its end even when no folder was chosen or the delegate is gone.
            if (closed) {
                closed();
            }
        });
}

std::shared_ptr<SettingsBridge> AppDelegate::makeSettingsBridge()
{
    // The bridge is made without its link to the delegate, which attachSettingsBridge sets in a
    // second step. weak_from_this yields an empty pointer until a shared_ptr owns the delegate, so
    // the link cannot be made during construction.
    return std::make_shared<SettingsBridge>();
}

void AppDelegate::attachSettingsBridge()
{
    // The link is weak because the delegate itself holds the bridge; a strong one would form a
    // cycle and neither would be freed.
    settingsBridge->app = weak_from_this();
}

void AppDelegate::deliverSettingsMessage(WebView& from, const Json& body)
{
    // shared_from_this requires that the sending view is already owned by a shared_ptr, and throws
    // otherwise.
    settingsBridge->didReceive(body, from.shared_from_this());
}

Json AppDelegate::nativeInfoDict()
{
    // This must come before the status is copied into the inputs below, or the pages would be
    // given the relay state of an earlier refresh.
    refreshRelayStatus();
    const AppConfig launch = config.value_or(AppConfig{});
    NativeInfoInputs in;
    in.bundleInfo = Bundle::main().info();
    in.buildSha = buildSha();
    if (catalogRelease) {
        in.catalogRelease = AppReleaseVersion::parse(*catalogRelease);
    }
    in.showGreeting = shouldShowGreeting();
    // The service's own label wins; without the service the last label kept in the status is used.
    in.exportDirLabel = services->exportService ? services->exportService->exportDirLabel() : status.exportDir;
    in.packsDir = launch.packsDir;
    // The packs service may be using another base URL than the one given at launch, so its current
    // value is preferred.
    in.packsBaseURL = services->packs ? services->packs->currentBaseURL() : launch.packsBaseURL;
    in.httpPort = launch.httpPort;
    in.relayPort = launch.relayPort;
    in.oscPort = launch.oscPort;
    // The stored ports are passed beside the launch ports above, not instead of them: the launch
    // values come from the configuration, these from the defaults, and the two can differ.
    in.storedHttpPort = defaults->object("httpPort");
    in.storedRelayPort = defaults->object("relayPort");
    in.storedOscPort = defaults->object("oscPort");
    in.storedOutputScreen = defaults->object("outputScreen");
    in.screens = Screens::list();
    // The index is worked out from the list just stored, not from a fresh one, so it fits the
    // screens sent with it.
    in.mainScreen = Screens::mainIndex(in.screens);
    in.status = status;
    in.sentryOptIn = isCrashReportingOptedIn();
    if (auto sentry = SentryServiceAPI::shared()) {
        in.sentryConfigured = sentry->isConfigured();
        // The service is asked about the last run only once it has started; before that the answer
        // is false.
        in.crashedLastRun = sentry->started() && sentry->crashedLastRun();
    }
    in.sentryNoticeAck = defaults->boolValue("sentryNoticeAck");
    in.mcp = mcpInputs(launch);
    if (services->systemAudio) {
        in.systemAudioCapability = services->systemAudio->capabilityDict();
    }
    if (services->videoOutput) {
        in.videoOutputCapability = services->videoOutput->capabilityDict();
    }
    in.audioInputDevices = audioInputDevicesList();
    return NativeInfo::build(in);
}

Json AppDelegate::mcpInfoDict()
{
    return NativeInfo::mcpInfo(mcpInputs(config.value_or(AppConfig{})));
}

std::string AppDelegate::nativeInfoScript()
{
    return NativeInfo::documentScript(nativeInfoDict());
}

std::optional<std::string> AppDelegate::showRestoreScript(bool force)
{
    if (!services->showState) {
        // No show state service means no restore script at all, and userScripts then returns the
        // native information alone.
        return std::nullopt;
    }
    return NativeInfo::showRestoreScript(services->showState->load(), force);
}

std::vector<std::string> AppDelegate::userScripts(bool forceRestore)
{
    // The native information carries the pairing address: no other page may read it.
    const auto port = enginePort(config);
    // The native information goes in first and the restore script, if there is one, after it.
    std::vector<std::string> scripts{NativeInfo::engineOriginOnly(nativeInfoScript(), port)};
    if (auto restore = showRestoreScript(forceRestore)) {
        scripts.push_back(NativeInfo::engineOriginOnly(*restore, port));
    }
    return scripts;
}

void AppDelegate::installUserScripts(WebView& view, bool forceRestore)
{
    view.setUserScripts(userScripts(forceRestore));
}

void AppDelegate::pushNativeInfo()
{
    const auto port = enginePort(config);
    const auto script = NativeInfo::engineOriginOnly(NativeInfo::pushScript(nativeInfoDict()), port);
    // The output page keeps what it got at document start. A page that has left the engine's
    // origin is not told anything.
    for (auto name : {WindowName::engine, WindowName::settings, WindowName::exportPanel, WindowName::greeting}) {
        const auto& view = windows[name].view;
        // The page's address is tested before anything is evaluated, in addition to the guard that
        // engineOriginOnly puts into the script itself.
        if (view && EngineOrigin::contains(view->uri(), port)) {
            view->evaluate(script);
        }
    }
}

void AppDelegate::handleSettingsMessage(const std::string& op, const Json& args, WebView*)
{
    auto weak = weak_from_this();
    // Turns a member function without arguments into a callback that holds the delegate weakly;
    // called after the delegate is gone, it does nothing.
    auto onDelegate = [weak](void (AppDelegate::*action)()) {
        return [weak, action] {
            if (auto app = weak.lock()) {
                ((*app).*action)();
            }
        };
    };
    SettingsActions actions;
    actions.chooseExportFolder = [this](std::function<void()> closed) { runExportFolderPanel(closed); };
    actions.revealExports = onDelegate(&AppDelegate::revealExports);
    actions.showLog = onDelegate(&AppDelegate::showLog);
    actions.installPlugin = onDelegate(&AppDelegate::installPlugin);
    actions.revealMcp = onDelegate(&AppDelegate::revealMcp);
    actions.showRemote = onDelegate(&AppDelegate::showRemote);
    actions.openOutput = onDelegate(&AppDelegate::openOutput);
    actions.openAbout = [this] { presentGreeting(std::string("about")); };
    actions.dismissGreeting = [this] { closeWindow(std::string(WindowName::greeting)); };
    actions.openWebAddress = [](const std::string& url) { Workspace::openWebAddress(url); };
    // With a reporting service the choice is handed to it. Without one it is written to the
    // defaults here, under the key that isCrashReportingOptedIn reads back.
    actions.setSentryOptIn = [this](bool optIn) {
        if (auto sentry = SentryServiceAPI::shared()) {
            sentry->setOptIn(optIn);
        } else {
            defaults->set("sentryOptIn", optIn);
            AppLog::log(std::string("sentry optIn=") + text(optIn));
        }
    };
    actions.showRecovered = [this](const Json& body) { completeWebContentRecovery(body); };
    actions.pushNativeInfo = onDelegate(&AppDelegate::pushNativeInfo);
    actions.log = [](const std::string& line) { AppLog::log(line); };
    SettingsOperations::perform(op, args, *defaults, actions);
}

void AppDelegate::openOutput()
{
    if (const auto& engine = windows[WindowName::engine].view) {
        // The window is not opened from here: the engine page is asked to do it by script, so
        // without an engine page the call has no effect.
        engine->evaluate(NativeInfo::openOutputScript);
    }
}

void AppDelegate::openSettingsMenu()
{
    // The page name is appended without a separator, so engineURL must end in a slash.
    presentSettings(engineURL() + "settings.html");
}

void AppDelegate::openExportMenu()
{
    presentExport(engineURL() + "export.html");
}

void AppDelegate::chooseExportFolder()
{
    // A null function becomes an empty std::function, which the panel's callback tests before
    // calling.
    runExportFolderPanel(nullptr);
}

void AppDelegate::revealExports()
{
    if (services->exportService) {
        Workspace::reveal(services->exportService->exportDir());
    }
}

void AppDelegate::showLog()
{
    if (auto log = AppLog::shared()) {
        Workspace::openFile(log->url());
    }
}

void AppDelegate::revealMcp()
{
    std::error_code error;
    // The error_code form reports a failed lookup as absent instead of throwing, and nothing is
    // revealed then.
    if (std::filesystem::exists(mcpBinaryPath(), error)) {
        Workspace::reveal(mcpBinaryPath());
    }
}

bool AppDelegate::isCrashReportingOptedIn() const
{
    // The service's own answer takes precedence over the stored value whenever a service exists.
    if (auto sentry = SentryServiceAPI::shared()) {
        return sentry->isOptedIn();
    }
    // Without a reporting service the choice still reads as it is stored (opted in until refused).
    return defaults->exists("sentryOptIn") ? defaults->boolValue("sentryOptIn") : true;
}

} // namespace tazu
