// Every service is built once, in a fixed order, and wired to the others; the shell's hooks come
// between build and start; the quit steps stop them in a fixed order.
#include "app/AppServices.hpp"

#include <system_error>
#include <thread>

#include "app/AppLog.hpp"
#include "app/audio/AudioTestEndpoints.hpp"
#include "app/audio/SystemAudioService.hpp"
#include "app/midi/MIDITestEndpoints.hpp"
#include "app/modes/ModesService.hpp"
#include "app/nowplaying/NowPlayingService.hpp"
#include "app/packs/PacksService.hpp"
#include "app/record/RecordService.hpp"
#include "app/reports/ReportsTestEndpoints.hpp"
#include "app/reports/SentryService.hpp"
#include "app/updates/UpdateController.hpp"
#include "app/updates/UpdatesTestEndpoints.hpp"
#include "app/video/VideoOutputService.hpp"
#include "app/video/VideoTestEndpoints.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/download/HTTPTransfers.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/random/RandomBytes.hpp"
#include "platform/reporting/HTTPReportingClient.hpp"
#include "platform/secrets/KeychainSecretBackend.hpp"
#include "platform/updater/LatestReleaseChecker.hpp"
#include "platform/updater/LinuxUpdateEngine.hpp"

namespace tazu {

// The constructor has to be public for std::make_shared, so this type acts as its key: the header
// only declares it, and code outside this file cannot create one because the type is incomplete
// there.
struct AppServices::Private {};

namespace {

// A frame-scheme owner that hands tasks to the service while it lives.
template <typename Service> FrameSchemeRouter::Owner schemeOwner(const std::shared_ptr<Service>& service)
{
    // The router keeps these functions, so they hold the service weakly and do not prolong its
    // life. Once the service is gone the handler returns false, which tells the router that the
    // task was not taken. The second, empty member is the stop notice, which the recorder's owner
    // fills in later.
    std::weak_ptr<Service> weak = service;
    return {[weak](const FrameSchemeTask& task) {
                auto owner = weak.lock();
                if (owner) {
                    owner->handleSchemeTask(task);
                }
                return owner != nullptr;
            },
            {}};
}

// Missing version values show as "?". With empty info and the default ports the line reads "TAZU ?
// (?) sha=dev launch http=5300 relay=5301 osc=9000 midiMock=false".
std::string launchLine(const AppConfig& config, const Json& info)
{
    return "TAZU " + JSON::stringMember(info, "CFBundleShortVersionString").value_or("?") + " (" +
           JSON::stringMember(info, "CFBundleVersion").value_or("?") + ") sha=" + AppServices::buildSha(info) +
           " launch http=" + std::to_string(config.httpPort) + " relay=" + std::to_string(config.relayPort) +
           " osc=" + std::to_string(config.oscPort) + " midiMock=" + (config.midiMock ? "true" : "false");
}

} // namespace

// Copies only the configuration, info and defaults; the callbacks stay in build()'s own options,
// which hands them on to the services.
AppServices::AppServices(const Private&, const Options& options)
    : config(options.config), info(options.info), defaults(options.defaults)
{
}

std::shared_ptr<AppServices> AppServices::build(Options options)
{
    auto services = std::make_shared<AppServices>(Private{}, options);
    auto& self = *services;
    const auto& config = self.config;

    self.configureCrashReporting(options.debugHooks);
    self.showState = std::make_shared<ShowStatePersistence>(config.showStateURL, 0.35);
    AppLog::log(launchLine(config, self.info));

    // Export service and the HTTP server over the web folder; the mode folders are held by the server.
    self.exportService = std::make_shared<ExportService>(config);
    self.server = std::make_shared<EngineServer>(config, options.webDir, self.exportService);
    auto& router = self.server->router();
    auto modes = std::make_shared<ModesService>(config.modesDir, options.webDir / "mode-examples");
    modes->start();
    router.modes = modes;
    PacksService::Options packOptions;
    packOptions.packsDir = config.packsDir;
    packOptions.baseURL = config.packsBaseURL;
    packOptions.catalogURL = options.webDir / "packs-catalog.json";
    packOptions.defaults = self.defaults;
    auto packsService = PacksService::create(std::move(packOptions));
    packsService->start();
    self.packs = packsService;
    router.packs = self.packs;
    router.showState = self.showState;

    // Live inputs and the video output.
    SystemAudioService::Options audioOptions;
    audioOptions.bundleId =
        JSON::stringMember(self.info, "CFBundleIdentifier").value_or(AppConfig::defaultBundleIdentifier);
    self.systemAudio = SystemAudioService::create(audioOptions);
    router.systemAudio = self.systemAudio;
    self.nowPlaying = std::make_shared<NowPlayingService>();
    router.nowPlaying = self.nowPlaying;
    VideoOutputService::Options outputOptions;
    outputOptions.respond = options.respond;
    outputOptions.deliveryCounts = options.deliveryCounts;
    // The concrete type is kept in a local because routeFrameScheme needs it, while the member
    // holds only the interface. The recorder below is handled the same way.
    auto videoOutput = VideoOutputService::create(std::move(outputOptions));
    self.videoOutput = videoOutput;
    router.videoOutput = self.videoOutput;

    // Recorder: its lines go to the app log; the frame scheme's "rec" host is its own.
    auto recordService = RecordService::create(config.exportDir, self.defaults);
    recordService->log = [](const std::string& line) { AppLog::log(line); };
    recordService->respond = options.respond;
    self.recorder = recordService;
    self.routeFrameScheme(options.respond, videoOutput, recordService);

    // Moves offerUpdate, inform and requestQuit out of options, so nothing after this call may use
    // them. It also takes weak_from_this(), which works only because make_shared already owns the
    // object.
    self.buildUpdater(options);
    self.buildPairing();
    self.midi = MIDIBridge::make(config.midiMock);
    // Comes last because the rows are bound to systemAudio, videoOutput, midi, updater and
    // showState, which must all be set by then.
    self.addTestEndpoints();
    return services;
}

void AppServices::routeFrameScheme(const FrameSchemeRespond& respond,
                                   const std::shared_ptr<VideoOutputService>& videoOutput,
                                   const std::shared_ptr<RecordService>& recordService)
{
    frameScheme = std::make_shared<FrameSchemeRouter>(respond);
    frameScheme->routeOtherHosts(schemeOwner(videoOutput));
    auto recorderOwner = schemeOwner(recordService);
    // Only the recorder is told when a task stops; the video output's owner leaves this notice
    // empty. A stop that arrives after the recorder is gone is dropped.
    recorderOwner.taskStopped = [weak = std::weak_ptr<RecordService>(recordService)](std::uint64_t taskId) {
        if (auto owner = weak.lock()) {
            owner->taskStopped(taskId);
        }
    };
    frameScheme->route(RecordService::schemeHost, std::move(recorderOwner));
}

// Overwrites all four router hooks at once, so a second call replaces the first set entirely and
// an empty member clears its hook. The server must exist already.
void AppServices::setPageHooks(PageHooks hooks)
{
    auto& router = server->router();
    router.onLiveActivityUpdated = std::move(hooks.onLiveActivity);
    router.onShowRecovered = std::move(hooks.onShowRecovered);
    router.resolveOutputState = std::move(hooks.resolveOutputState);
    router.debugHook = std::move(hooks.testEndpoint);
}

// Crash reporting comes first, so that whatever follows is covered; a shared service set by a test
// harness is kept.
void AppServices::configureCrashReporting(bool debugHooks)
{
    // The reporter found here keeps its own setup: neither the configured DSN nor the release name
    // below is applied to it.
    if (SentryServiceAPI::shared()) {
        return;
    }
    auto service = std::make_shared<SentryService>(
        defaults, std::make_unique<HTTPReportingClient>(HTTPReportingClient::standardFolder()));
    auto release = "app.tazu.mac@" + JSON::stringMember(info, "CFBundleShortVersionString").value_or("1.0.0") + "+" +
                   JSON::stringMember(info, "CFBundleVersion").value_or("0");
    service->configure(config.sentryDSN, release, debugHooks ? "test" : "production");
    // Published only after configure(), so nobody who asks for the shared reporter can get one
    // that is not set up yet.
    SentryServiceAPI::setShared(service);
}

// Our engine over the appcast, and the controller that holds it back while a show is live. The
// dialogs are the shell's; the show state is told about a relaunch here.
void AppServices::buildUpdater(Options& options)
{
    std::error_code ignored;
    // The error_code overload does not throw when the link cannot be read; the path is then empty,
    // and installFolderOf receives that empty path.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
    LinuxUpdateEngine::Options engine;
    engine.infoFeedURL = UpdateController::cleanInfoString(info, updateFeedURLInfoKey);
    engine.publicKeyBase64 = UpdateController::cleanInfoString(info, updatePublicKeyInfoKey);
    engine.current = AppReleaseVersion::current(info);
    engine.defaults = defaults;
    engine.installFolder = LinuxUpdateEngine::installFolderOf(executable);
    engine.cacheFolder = LinuxUpdateEngine::defaultCacheFolder(UserFolders::currentEnvironment());
    engine.offerUpdate = std::move(options.offerUpdate);
    // Copied, not moved like its neighbours, because the controller's showAlert takes the same
    // function further down.
    engine.inform = options.inform;
    engine.requestQuit = std::move(options.requestQuit);
    engine.arguments = UserDefaults::processArguments();
    updateEngine = LinuxUpdateEngine::make(std::move(engine));

    auto controller = UpdateController::create(config, options.offFront, updateEngine, info);
    controller->showAlert = std::move(options.inform);
    // This object owns the controller through updater, so a strong pointer inside the controller's
    // hooks would form a cycle and neither would ever be freed.
    std::weak_ptr<AppServices> weak = weak_from_this();
    // The relaunched program must not take the update for a crash.
    controller->onBeforeRelaunch = [weak] {
        if (auto self = weak.lock(); self && self->showState) {
            // The mark has to be set before the flush so that the flush covers it; the new program
            // may start reading the show state soon after.
            self->showState->markCleanExit(true);
            self->showState->flush();
        }
    };
    // The install or its relaunch failed and this run goes on: its show state is saved again.
    controller->onRelaunchAbandoned = [weak] {
        if (auto self = weak.lock(); self && self->showState) {
            self->showState->liftCleanExitMark();
        }
    };
    updater = controller;
}

// The keyring may ask to be unlocked and take its time limit: the vault reads it on a thread of its
// own (start), and only what needs the token waits for it.
void AppServices::buildPairing()
{
    auto backend = std::make_shared<KeychainSecretBackend>(config.pairingKeychainService);
    vault = std::make_shared<PairingTokenVault>(backend, fillRandom, PairingTokenVault::Loading::later);
    // Relay and router share this one vault, and both receive it before its token has been read;
    // the reading begins only in start().
    relay = RelayServer::create(config, vault);
    networkWatcher = std::make_shared<NetworkPathWatcher>();
    server->router().networkWatcher = networkWatcher;
    server->router().pairingVault = vault;
}

// The network watcher and the vault's reading begin before the HTTP server listens, so both are
// already under way when the server fails. In that case the relay is not tried, and relayError
// stays empty although no relay runs. A relay failure, by contrast, leaves the server listening.
AppServices::StartOutcome AppServices::start()
{
    StartOutcome outcome;
    networkWatcher->start();
    readPairingVault();
    try {
        server->listen(0);
    } catch (const std::exception& error) {
        outcome.serverError = error.what();
        return outcome;
    }
    outcome.relayError = startRelay();
    return outcome;
}

// The answer (also none) reaches onCatalogRelease on the main queue.
void AppServices::startReleaseCheck()
{
    // The member doubles as the "already asked" flag. It is set before the request goes out and
    // not cleared when the request fails, so a failed check is not repeated in this run. Holding
    // it as a member also keeps the transfers alive while the request is running.
    if (releaseTransfers) {
        return;
    }
    releaseTransfers = std::make_shared<HTTPTransfers>();
    std::weak_ptr<AppServices> weak = weak_from_this();
    LatestReleaseChecker::load(LatestReleaseSource::feedURL(info), *releaseTransfers,
                               [weak](std::optional<AppReleaseVersion> release) {
                                   // The weak pointer is locked only once on the main queue, so
                                   // the transfer's thread never holds the services and cannot be
                                   // the one that destroys them. The hook is looked up at that
                                   // moment too, and an answer without a hook is dropped.
                                   MainQueue::async([weak, release = std::move(release)] {
                                       auto self = weak.lock();
                                       if (self && self->onCatalogRelease) {
                                           self->onCatalogRelease(release);
                                       }
                                   });
                               });
}

void AppServices::readPairingVault()
{
    // Registered before the loading thread starts, so the load cannot finish before the callback
    // is in place. The callback only passes the work to the main queue, where the log line and the
    // shell's hook run.
    vault->whenLoaded([weak = weak_from_this()] {
        MainQueue::async([weak] {
            if (auto self = weak.lock()) {
                self->writePairingLine();
                if (self->onPairingLoaded) {
                    self->onPairingLoaded();
                }
            }
        });
    });
    // The thread holds its own shared pointer, so the vault outlives these services if the keyring
    // is still busy. It is detached because a join would make its owner wait for the keyring.
    std::thread([vault = vault] { vault->load(); }).detach();
}

// Call it only once the vault has loaded, since it reports what the load found. A stored token
// ends the line with "persisted=true)"; otherwise the status code and the token's short life
// follow "persisted=false".
void AppServices::writePairingLine()
{
    auto tail = std::string();
    if (!vault->persisted()) {
        // The vault knows only the general backend, so the status is available just for the
        // keyring kind; a different backend reports 0.
        auto* keychain = dynamic_cast<KeychainSecretBackend*>(vault->backend().get());
        auto code = keychain != nullptr ? keychain->lastStatus() : 0;
        tail = ", status " + std::to_string(code) + " \xE2\x80\x94 " +
               (vault->storeTimedOut() ? "keyring did not answer, not asked again; " : "") +
               "token lasts this launch only";
    }
    AppLog::log(std::string("pairing: token ") + (vault->created() ? "created" : "loaded") + " (Keychain service " +
                config.pairingKeychainService + ", persisted=" + (vault->persisted() ? "true" : "false") + tail + ")");
}

// Turns the listener's exception into text, so start() can report it and carry on. OSC and the
// encrypted listener are reached only after the plain relay listens.
std::optional<std::string> AppServices::startRelay()
{
    try {
        relay->listen(0);
    } catch (const std::exception& error) {
        AppLog::log(std::string("relay start failed: ") + error.what());
        return std::string(error.what());
    }
    relay->startOSC();
    relay->startEncrypted(0);
    return std::nullopt;
}

const std::vector<AppServices::QuitStep>& AppServices::quitSteps()
{
    // Built on the first call and shared afterwards. The lambdas capture nothing, as a plain
    // function pointer requires, so each reaches the services through its argument. Order matters:
    // the recorder finishes its file before a postponed update is applied, and the log is flushed
    // last.
    static const std::vector<QuitStep> steps = {
        {"recorder",
         [](AppServices& s) {
             if (!s.recorder) {
                 return;
             }
             if (s.recorder->finishOnQuit()) {
                 AppLog::log("quit: recording finished");
             } else {
                 AppLog::log("quit: recording not finished: stopped waiting after " +
                             std::to_string(RecordService::finishLimitSeconds) + " s");
                 // Does not cut the quit short: the remaining steps still run, and only stop()'s
                 // result changes.
                 s.workLeftRunning_ = true;
             }
         }},
        {"updater",
         [](AppServices& s) {
             if (!s.updater) {
                 return;
             }
             // Takes the install out of the controller and runs it here, ahead of the update
             // engine's own termination step.
             if (auto install = s.updater->takePostponedInstall()) {
                 AppLog::log("updater: applying postponed update on app quit");
                 install();
             }
         }},
        {"update engine",
         [](AppServices& s) {
             if (s.updateEngine) {
                 s.updateEngine->applicationWillTerminate();
             }
         }},
        {"show state",
         [](AppServices& s) {
             if (s.showState) {
                 s.showState->markCleanExit(true);
                 AppLog::log("quit: clean exit marked");
             }
         }},
        {"crash reporting",
         [](AppServices&) {
             if (auto sentry = SentryServiceAPI::shared()) {
                 sentry->flush(1.0);
             }
         }},
        {"system audio",
         [](AppServices& s) {
             if (s.systemAudio) {
                 s.systemAudio->stopCapture(nullptr);
                 AppLog::log("quit: system audio asked to stop");
             }
         }},
        {"network watcher",
         [](AppServices& s) {
             if (s.networkWatcher) {
                 s.networkWatcher->cancel();
                 AppLog::log("quit: network watcher stopped");
             }
         }},
        {"video output",
         [](AppServices& s) {
             if (s.videoOutput) {
                 s.videoOutput->stop();
                 AppLog::log("quit: video output stopped");
             }
         }},
        {"relay",
         [](AppServices& s) {
             if (s.relay) {
                 s.relay->stop();
                 AppLog::log("quit: relay stopped");
             }
         }},
        // The HTTP server is never stopped: it ends with the process.
        {"log",
         [](AppServices&) {
             // Last, so that the lines written by the steps before it reach the file before the
             // process ends.
             if (auto log = AppLog::shared()) {
                 log->flush();
             }
         }},
    };
    return steps;
}

bool AppServices::stop()
{
    for (const auto& step : quitSteps()) {
        step.run(*this);
    }
    // Read only after all steps have run. The flag is never cleared, so once the recorder has
    // timed out, a later call returns false as well.
    return !workLeftRunning_;
}

// Each service's rows, bound to the member that holds it.
void AppServices::addTestEndpoints()
{
    testEndpoints_.add(systemAudio, audioTestEndpoints());
    testEndpoints_.add(videoOutput, videoTestEndpoints());
    testEndpoints_.add(midi, midiTestEndpoints());
    testEndpoints_.add(updater, updatesTestEndpoints());
    testEndpoints_.addEvenWithout(showState, reportsTestEndpoints());
}

std::string AppServices::buildSha(const Json& info)
{
    // A missing value becomes an empty text first, so the one test below covers both cases.
    auto sha = JSON::stringMember(info, "TAZUBuildSHA").value_or("");
    return sha.empty() ? "dev" : sha;
}

} // namespace tazu
