// Launch and quit: every service is built once, in a fixed order, wired to the shell through hooks
// that hold the delegate weakly, and stopped in a fixed order at quit.
#include "app/shell/AppDelegate.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/AppLog.hpp"
#include "app/audio/SystemAudioService.hpp"
#include "app/modes/ModesService.hpp"
#include "app/nowplaying/NowPlayingService.hpp"
#include "app/packs/PacksService.hpp"
#include "app/record/RecordService.hpp"
#include "app/reports/SentryService.hpp"
#include "app/shell/EngineDrop.hpp"
#include "app/shell/RemoteView.hpp"
#include "app/shell/UIProbe.hpp"
#include "app/video/VideoOutputService.hpp"
#include "platform/audio/AudioInputDevices.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/reporting/HTTPReportingClient.hpp"
#include "platform/secrets/KeychainSecretBackend.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/FolderPanel.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/updater/LinuxUpdateEngine.hpp"
#include "platform/webview/FrameRingHost.hpp"
#include "platform/webview/FrameScheme.hpp"
#include "platform/webview/WebView.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/video/FrameSchemeRouter.hpp"

namespace tazu {
namespace {

std::string launchLine(const AppConfig& config)
{
    const auto& bundle = Bundle::main();
    return "TAZU " + bundle.infoString("CFBundleShortVersionString").value_or("?") + " (" +
           bundle.infoString("CFBundleVersion").value_or("?") + ") sha=" + AppDelegate::buildSha() +
           " launch http=" + std::to_string(config.httpPort) + " relay=" + std::to_string(config.relayPort) +
           " osc=" + std::to_string(config.oscPort) + " midiMock=" + (config.midiMock ? "true" : "false");
}

} // namespace

AppDelegate::AppDelegate(std::shared_ptr<UserDefaults> defaults_, Application& application)
    : defaults(std::move(defaults_)), settingsBridge(makeSettingsBridge()),
      debugHooks(defaults->boolValue("debugHooks")), offFront(defaults->boolValue("offFront")),
      application_(application)
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();

    // Configuration and log.
    config = AppConfig::load();
    AppLog::setShared(std::make_shared<AppLog>(config->logDir));
    configureCrashReporting();
    showState = std::make_shared<ShowStatePersistence>(config->showStateURL, 0.35);
    AppLog::log(launchLine(*config));

    // Export service and the HTTP server over the bundle's web folder.
    exportService = std::make_shared<ExportService>(*config);
    server = std::make_shared<EngineServer>(*config, Bundle::main().webDir(), exportService);
    auto modes = std::make_shared<ModesService>(config->modesDir, Bundle::main().webDir() / "mode-examples");
    modes->start();
    server->router().modes = modes;
    PacksService::Options packOptions;
    packOptions.packsDir = config->packsDir;
    packOptions.baseURL = config->packsBaseURL;
    packOptions.catalogURL = Bundle::main().webDir() / "packs-catalog.json";
    packOptions.defaults = defaults;
    auto packsService = PacksService::create(std::move(packOptions));
    packsService->start();
    packs = packsService;
    server->router().packs = packs;
    server->router().showState = showState;
    studioImport = std::make_shared<StudioImport>();
    SystemAudioService::Options audioOptions;
    audioOptions.bundleId = Bundle::main().infoString("CFBundleIdentifier").value_or("app.tazu.mac");
    systemAudio = SystemAudioService::create(audioOptions);
    server->router().systemAudio = systemAudio;
    nowPlaying = std::make_shared<NowPlayingService>();
    server->router().nowPlaying = nowPlaying;
    startVideoOutput();
    // Recorder: its lines go to the app log; its folder panel is wired with the shell's hooks.
    auto recordService = RecordService::create(config->exportDir, defaults);
    recordService->log = [](const std::string& line) { AppLog::log(line); };
    recordService->respond = FrameScheme::respond;
    recorder = recordService;
    routeRecorderTasks(recordService);
    startUpdater();
    startReleaseCheck();
    server->router().onLiveActivityUpdated = whileAlive(weak, [](AppDelegate& self, bool audio, bool show) {
        self.liveAudioActive = audio;
        self.liveShowActive = show;
        self.syncUpdaterActivity();
    });
    server->router().onShowRecovered =
        whileAlive(weak, [](AppDelegate& self, const Json& info) { self.completeWebContentRecovery(info); });
    server->router().resolveOutputState = [weak] {
        auto self = weak.lock();
        return self ? self->resolveOutputState() : EngineServer::OutputState{};
    };

    // Pairing, relay and network. The keyring may ask to be unlocked and take its time limit: it is
    // read on a thread of its own, and only what needs the token waits for it.
    auto backend = std::make_shared<KeychainSecretBackend>(config->pairingKeychainService);
    vault = std::make_shared<PairingTokenVault>(backend, PairingTokenVault::Loading::later);
    relay = RelayServer::create(*config, vault);
    networkWatcher = std::make_shared<NetworkPathWatcher>();
    server->router().networkWatcher = networkWatcher;
    server->router().pairingVault = vault;
    networkWatcher->setOnChange(whileAlive(weak, [](AppDelegate& self, const NetworkSnapshot&) {
        self.refreshRelayStatus();
        if (self.windows[WindowName::settings].view) {
            self.pushNativeInfo();
        }
    }));
    networkWatcher->start();
    midi = MIDIBridge::make(config->midiMock);
    attachSettingsBridge();
    wireServerHooks();
    readPairingVault();

    // Listeners.
    try {
        server->listen(0);
    } catch (const std::exception& error) {
        fatal("Engine server could not start on port " + std::to_string(config->httpPort) + ": " + error.what());
        return;
    }
    startRelay();
    status.bonjourName = relay->serviceName();
    refreshRelayStatus();
    status.exportDir = exportService->exportDirLabel();

    // Windows.
    wireShellHooks();
    buildMenu();
    buildEngineWindow();
    if (auto snapshot = showState->load(); snapshot && !snapshot->cleanExit && snapshot->outputOpen) {
        restoreOutputWindow(snapshot->mode, snapshot->outputScreen, snapshot->outputFullscreen);
    }
    if (shouldShowGreeting() && !offFront) {
        presentGreeting(std::string("splash"));
    }
    // Activation: the engine window was presented to the front as it was built (not with offFront).
    scheduleStatusTimer();
}

void AppDelegate::wireServerHooks()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    server->onState = whileAlive(weak, [](AppDelegate& self, const std::string& text) {
        self.status.http = text;
        self.status.publish();
    });
    server->onFailed = whileAlive(
        weak, [](AppDelegate& self, const std::string& text) { self.fatal("Engine server could not start: " + text); });
    relay->onState = whileAlive(weak, [](AppDelegate& self) {
        self.refreshRelayStatus();
        if (self.windows[WindowName::settings].view) {
            self.pushNativeInfo();
        }
    });
    if (debugHooks) {
        UIProbe::shared().enable();
        server->router().debugHook = [weak](const std::string& path, const EngineServer::Query& query,
                                            const std::string& body, std::function<void(HTTPResponse)> reply) {
            if (auto self = weak.lock()) {
                self->debug(path, query, body, std::move(reply));
            }
        };
    }
}

// The frame scheme answers the engine's pages only; its router hands every task to the owner of its
// host, the video output for every host but the recorder's. The engine's top frames hand their heavy
// frame posts to it through the web-process extension's shared memory instead.
void AppDelegate::startVideoOutput()
{
    VideoOutputService::Options options;
    options.respond = FrameScheme::respond;
    options.deliveryCounts = FrameScheme::deliveryCounts;
    auto output = VideoOutputService::create(std::move(options));
    const auto port = config->httpPort;
    auto router = std::make_shared<FrameSchemeRouter>(FrameScheme::respond);
    std::weak_ptr<VideoOutputService> weakOutput = output;
    router->routeOtherHosts({[weakOutput](const FrameSchemeTask& task) {
                                 auto owner = weakOutput.lock();
                                 if (owner) {
                                     owner->handleSchemeTask(task);
                                 }
                                 return owner != nullptr;
                             },
                             {}});
    FrameScheme::registerHandler([port](const std::string& origin) { return EngineOrigin::contains(origin, port); },
                                 [router](const FrameSchemeTask& task) { router->dispatch(task); },
                                 [router](std::uint64_t taskId) { router->taskStopped(taskId); });
    frameSchemeRouter = router;
    FrameRingHost::install(Bundle::main().webExtensionsDir(), EngineOrigin::origins(port),
                           [](const std::string& line) { AppLog::log(line); });
    videoOutput = output;
    server->router().videoOutput = output;
}

void AppDelegate::routeRecorderTasks(const std::shared_ptr<RecordService>& recordService)
{
    std::weak_ptr<RecordService> weak = recordService;
    frameSchemeRouter->route(RecordService::schemeHost, {[weak](const FrameSchemeTask& task) {
                                                             auto owner = weak.lock();
                                                             if (owner) {
                                                                 owner->handleSchemeTask(task);
                                                             }
                                                             return owner != nullptr;
                                                         },
                                                         [weak](std::uint64_t taskId) {
                                                             if (auto owner = weak.lock()) {
                                                                 owner->taskStopped(taskId);
                                                             }
                                                         }});
}

// The output's status changes reach the output pump and the pages on the main thread; the
// recorder's folder chooser is the shell's panel.
void AppDelegate::wireShellHooks()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    installDownloadDelegate();
    if (videoOutput) {
        videoOutput->onStatusChanged = [weak] {
            MainQueue::async([weak] {
                if (auto self = weak.lock()) {
                    self->syncOutputPumpTimer();
                    self->pushNativeInfo();
                }
            });
        };
    }
    if (recorder) {
        recorder->pickFolder = whileAlive(weak, [](AppDelegate& self, const std::filesystem::path& current,
                                                   std::function<void(std::optional<std::filesystem::path>)> done) {
            self.pickRecordFolder(current, std::move(done));
        });
    }
    syncOutputPumpTimer();
}

void AppDelegate::startRelay()
{
    try {
        relay->listen(0);
    } catch (const std::exception& error) {
        status.relay = std::string("FAILED: ") + error.what();
        AppLog::log(std::string("relay start failed: ") + error.what());
        return;
    }
    relay->startOSC();
    relay->startEncrypted(0);
}

void AppDelegate::readPairingVault()
{
    vault->whenLoaded([weak = weak_from_this()] {
        MainQueue::async([weak] {
            if (auto self = weak.lock()) {
                self->writePairingLine(self->config->pairingKeychainService);
                self->refreshRelayStatus();
                self->pushNativeInfo();
            }
        });
    });
    std::thread([vault = vault] { vault->load(); }).detach();
}

void AppDelegate::writePairingLine(const std::string& service)
{
    auto tail = std::string();
    if (!vault->persisted()) {
        auto* keychain = dynamic_cast<KeychainSecretBackend*>(vault->backend().get());
        auto code = keychain != nullptr ? keychain->lastStatus() : 0;
        tail = ", status " + std::to_string(code) + " \xE2\x80\x94 " +
               (vault->storeTimedOut() ? "keyring did not answer, not asked again; " : "") +
               "token lasts this launch only";
    }
    AppLog::log(std::string("pairing: token ") + (vault->created() ? "created" : "loaded") + " (Keychain service " +
                service + ", persisted=" + (vault->persisted() ? "true" : "false") + tail + ")");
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

// Crash reporting comes first, so that whatever follows is covered; a shared service set by a test
// harness is kept.
void AppDelegate::configureCrashReporting()
{
    auto sentry = SentryServiceAPI::shared();
    if (!sentry) {
        auto service = std::make_shared<SentryService>(
            defaults, std::make_unique<HTTPReportingClient>(HTTPReportingClient::standardFolder()));
        const auto& bundle = Bundle::main();
        auto release = "app.tazu.mac@" + bundle.infoString("CFBundleShortVersionString").value_or("1.0.0") + "+" +
                       bundle.infoString("CFBundleVersion").value_or("0");
        service->configure(config->sentryDSN, release, debugHooks ? "test" : "production");
        SentryServiceAPI::setShared(service);
    }
}

void AppDelegate::applicationWillTerminate()
{
    statusTimer_.cancel();
    if (recorder) {
        recorder->finishOnQuit();
        AppLog::log("quit: recording finished");
    }
    if (updater) {
        if (auto install = updater->takePostponedInstall()) {
            AppLog::log("updater: applying postponed update on app quit");
            install();
        }
    }
    if (updateEngine) {
        updateEngine->applicationWillTerminate();
    }
    if (showState) {
        showState->markCleanExit(true);
        AppLog::log("quit: clean exit marked");
    }
    if (auto sentry = SentryServiceAPI::shared()) {
        sentry->flush(1.0);
    }
    if (systemAudio) {
        systemAudio->stopCapture(nullptr);
        AppLog::log("quit: system audio asked to stop");
    }
    if (networkWatcher) {
        networkWatcher->cancel();
        AppLog::log("quit: network watcher stopped");
    }
    if (videoOutput) {
        videoOutput->stop();
        AppLog::log("quit: video output stopped");
    }
    if (relay) {
        relay->stop();
        AppLog::log("quit: relay stopped");
    }
    if (auto log = AppLog::shared()) {
        log->flush();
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
    // The clean-exit mark is never written on this path: the next launch sees a failed run.
    auto* application = &application_;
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
    auto sha = Bundle::main().infoString("TAZUBuildSHA").value_or("");
    return sha.empty() ? "dev" : sha;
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
