// Launch and quit: the services are built once, wired to the shell through hooks that hold the
// delegate weakly, started, and stopped by their quit steps at quit.
#include "app/shell/AppDelegate.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/AppLog.hpp"
#include "app/shell/EngineDrop.hpp"
#include "app/shell/RemoteView.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/audio/AudioInputDevices.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/FolderPanel.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/webview/FrameRingHost.hpp"
#include "platform/webview/FrameScheme.hpp"
#include "platform/webview/WebView.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"
#include "tazu/kit/text/DecimalText.hpp"

namespace tazu {

AppDelegate::AppDelegate(std::shared_ptr<UserDefaults> defaults_, Application& application)
    : defaults(std::move(defaults_)), settingsBridge(makeSettingsBridge()),
      debugHooks(defaults->boolValue("debugHooks")), offFront(defaults->boolValue("offFront")),
      application_(application)
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    // Configuration and log, then every service.
    config = AppConfig::load();
    AppLog::setShared(std::make_shared<AppLog>(config->logDir));
    AppServices::Options options;
    options.config = *config;
    options.defaults = defaults;
    options.webDir = Bundle::main().webDir();
    options.info = Bundle::main().info();
    options.debugHooks = debugHooks;
    options.offFront = offFront;
    options.respond = FrameScheme::respond;
    options.deliveryCounts = FrameScheme::deliveryCounts;
    addUpdateDialogs(options);
    services = AppServices::build(std::move(options));
    studioImport = std::make_shared<StudioImport>();
    serveFrameScheme();
    wireServiceHooks();
    attachSettingsBridge();
    wireServerHooks();

    // Listeners.
    auto started = services->start();
    if (started.serverError) {
        fatal("Engine server could not start on port " + std::to_string(config->httpPort) + ": " +
              *started.serverError);
        return;
    }
    if (started.relayError) {
        status.relay = "FAILED: " + *started.relayError;
    }
    status.bonjourName = services->relay->serviceName();
    refreshRelayStatus();
    status.exportDir = services->exportService->exportDirLabel();

    // Windows.
    wireShellHooks();
    buildMenu();
    buildEngineWindow();
    if (auto snapshot = services->showState->load(); snapshot && !snapshot->cleanExit && snapshot->outputOpen) {
        restoreOutputWindow(snapshot->mode, snapshot->outputScreen, snapshot->outputFullscreen);
    }
    if (shouldShowGreeting() && !offFront) {
        presentGreeting(std::string("splash"));
    }
    // Activation: the engine window was presented to the front as it was built (not with offFront).
    scheduleStatusTimer();
}

void AppDelegate::wireServiceHooks()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    wireReleaseCheck();
    services->networkWatcher->setOnChange(whileAlive(weak, [](AppDelegate& self, const NetworkSnapshot&) {
        self.refreshRelayStatus();
        if (self.windows[WindowName::settings].view) {
            self.pushNativeInfo();
        }
    }));
    services->onPairingLoaded = whileAlive(weak, [](AppDelegate& self) {
        self.refreshRelayStatus();
        self.pushNativeInfo();
    });
}

void AppDelegate::wireServerHooks()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& server = services->server;
    server->onState = whileAlive(weak, [](AppDelegate& self, const std::string& text) {
        self.status.http = text;
        self.status.publish();
    });
    server->onFailed = whileAlive(
        weak, [](AppDelegate& self, const std::string& text) { self.fatal("Engine server could not start: " + text); });
    services->relay->onState = whileAlive(weak, [](AppDelegate& self) {
        self.refreshRelayStatus();
        if (self.windows[WindowName::settings].view) {
            self.pushNativeInfo();
        }
    });
    AppServices::PageHooks pageHooks;
    pageHooks.onLiveActivity = whileAlive(weak, [](AppDelegate& self, bool audio, bool show) {
        self.liveAudioActive = audio;
        self.liveShowActive = show;
        self.syncUpdaterActivity();
    });
    pageHooks.onShowRecovered =
        whileAlive(weak, [](AppDelegate& self, const Json& info) { self.completeWebContentRecovery(info); });
    pageHooks.resolveOutputState = [weak] {
        auto self = weak.lock();
        return self ? self->resolveOutputState() : EngineServer::OutputState{};
    };
    if (debugHooks) {
        UIProbe::shared().enable();
        pageHooks.testEndpoint = [weak](const std::string& path, const EngineServer::Query& query,
                                        const std::string& body, std::function<void(HTTPResponse)> reply) {
            if (auto self = weak.lock()) {
                self->debug(path, query, body, std::move(reply));
            }
        };
    }
    services->setPageHooks(std::move(pageHooks));
}

// The frame scheme answers the engine's pages only; the services' router hands every task to the
// owner of its host. The engine's top frames hand their heavy frame posts to it through the
// web-process extension's shared memory instead.
void AppDelegate::serveFrameScheme()
{
    const auto port = config->httpPort;
    auto router = services->frameScheme;
    FrameScheme::registerHandler([port](const std::string& origin) { return EngineOrigin::contains(origin, port); },
                                 [router](const FrameSchemeTask& task) { router->dispatch(task); },
                                 [router](std::uint64_t taskId) { router->taskStopped(taskId); });
    FrameRingHost::install(Bundle::main().webExtensionsDir(), EngineOrigin::origins(port),
                           [](const std::string& line) { AppLog::log(line); });
}

// The output's status changes reach the output pump and the pages on the main thread; the
// recorder's folder chooser is the shell's panel.
void AppDelegate::wireShellHooks()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    installDownloadDelegate();
    if (services->videoOutput) {
        services->videoOutput->onStatusChanged = [weak] {
            MainQueue::async([weak] {
                if (auto self = weak.lock()) {
                    self->syncOutputPumpTimer();
                    self->pushNativeInfo();
                }
            });
        };
    }
    if (services->recorder) {
        services->recorder->pickFolder =
            whileAlive(weak, [](AppDelegate& self, const std::filesystem::path& current,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
                self.pickRecordFolder(current, std::move(done));
            });
    }
    syncOutputPumpTimer();
}

void AppDelegate::scheduleStatusTimer()
{
    statusTimer_ = MainQueue::every(std::chrono::seconds(2),
                                    whileAlive(weak_from_this(), [](AppDelegate& self) { self.refreshRelayStatus(); }));
}

EngineServer::OutputState AppDelegate::resolveOutputState()
{
    if (const auto& output = windows[WindowName::output].window) {
        EngineServer::OutputState state{true, std::nullopt, output->isFullscreen()};
        if (auto screen = output->screenIndex()) {
            state.screen = static_cast<std::int64_t>(*screen);
        }
        return state;
    }
    if (defaults->exists("outputScreen")) {
        return {false, defaults->integer("outputScreen"), false};
    }
    return {false, config ? config->outputScreen : std::nullopt, false};
}

void AppDelegate::applicationWillTerminate()
{
    statusTimer_.cancel();
    if (services && !services->stop()) {
        // Everything that must reach the disk has (the show state is written as it is marked); the
        // work left running would meet services already taken down, so nothing is taken down.
        if (auto log = AppLog::shared()) {
            log->flush();
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

void AppDelegate::fatal(const std::string& message)
{
    static bool ending = false; // the fatal path runs once, whatever reports next
    if (ending) {
        return;
    }
    ending = true;
    AppLog::log("FATAL " + message);
    if (auto log = AppLog::shared()) {
        log->flush();
    }
    std::fprintf(stderr, "TAZU can't start: %s\n", message.c_str());
    std::fflush(stderr);
    // The clean-exit mark is never written on this path, not even when a signal ends the wait for
    // the alert: the next launch sees a failed run.
    auto* application = &application_;
    application->markFailed(1);
    // Nobody answers an alert on a display without a desktop or in a run kept off the front: the
    // process ends at once, the error on its standard error and in the log.
    const bool nobodyToAnswer = offFront || !desktopIsVisible();
    if (debugHooks || nobodyToAnswer) {
        if (!nobodyToAnswer) {
            Alert::show("TAZU can't start", message, nullptr);
        }
        application->quit(1, true);
        return;
    }
    application->hold(); // the alert is not one of the application's windows
    Alert::show("TAZU can't start", message, [application] {
        application->quit(1, true);
        application->release();
    });
}

std::string AppDelegate::engineURL() const
{
    return "http://localhost:" + std::to_string(config ? config->httpPort : AppConfig::defaultHTTPPort) + "/";
}

std::string AppDelegate::buildSha()
{
    return AppServices::buildSha(Bundle::main().info());
}

bool AppDelegate::shouldShowGreeting() const
{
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

} // namespace tazu
