#pragma once
// Every service of the application, built once from the configuration and wired to each other, to
// the HTTP server's router and to the frame scheme's router. It knows no window: the shell sets the
// hooks that reach it (the router's through setPageHooks, the server's onState/onFailed, the relay's
// and the network watcher's onState/onChange, the video output's onStatusChanged, the recorder's
// pickFolder, onCatalogRelease, onPairingLoaded) between build() and start(), capturing itself
// weakly. A test builds and starts it without a display.
//
// Lifecycle: build() (the services exist, modes and packs already scanning) → hooks → start()
// (network watcher, pairing vault, HTTP server, relay) → startReleaseCheck() once the engine page is
// up → stop() at quit, which runs quitSteps() in order. Main thread only, like the shell that owns it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppConfig.hpp"
#include "app/ServiceInterfaces.hpp"
#include "app/TestEndpoints.hpp"
#include "app/export/ExportService.hpp"
#include "app/http/EngineServer.hpp"
#include "app/midi/MIDIBridge.hpp"
#include "app/pairing/NetworkPathWatcher.hpp"
#include "app/relay/RelayServer.hpp"
#include "app/showstate/ShowStatePersistence.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tazu/kit/pairing/PairingTokenVault.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"
#include "tazu/kit/video/FrameSchemeRouter.hpp"
#include "tazu/kit/video/FrameSchemeTask.hpp"

namespace tazu {

class HTTPTransfers;
class LinuxUpdateEngine;
class RecordService;
class VideoOutputService;
struct UpdateItem;

class AppServices : public std::enable_shared_from_this<AppServices> {
public:
    struct Options {
        AppConfig config;
        std::shared_ptr<UserDefaults> defaults;
        std::filesystem::path webDir; // the engine pages, "mode-examples/" and "packs-catalog.json"
        Json info = Json::object();   // the bundle's Info values: version, build, update feed and key
        bool debugHooks = false;      // crash reports go to the "test" environment
        bool offFront = false;
        // The update engine's conversation with the user; the shell's dialogs.
        std::function<void(const UpdateItem& item, std::function<void(bool install)> answer)> offerUpdate;
        std::function<void(const std::string& title, const std::string& text)> inform;
        std::function<void()> requestQuit;
        // The frame scheme's answers and its delivery counts; the shell's web-view layer.
        FrameSchemeRespond respond;
        std::function<FrameDeliveryCounts()> deliveryCounts;
    };

    // What start() could not start. The HTTP server's failure is fatal for the shell; the relay's is
    // only reported, and the program runs on without relay, OSC and encrypted relay.
    struct StartOutcome {
        std::optional<std::string> serverError;
        std::optional<std::string> relayError;
    };

    // A quit step: one service's part of the quit, skipped when the service is absent.
    struct QuitStep {
        std::string_view name;
        void (*run)(AppServices& services);
    };

    // Builds every service in launch order and wires them to each other and to the router. The
    // shared log must be set already; crash reporting is configured first (a shared reporter set
    // beforehand, by a test, is kept).
    static std::shared_ptr<AppServices> build(Options options);
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // The listeners and the background work. Call once, after the shell's hooks are set.
    StartOutcome start();
    // Asks the update feed once for the newest published release (later calls do nothing). The
    // shell calls it once the engine page has loaded: its transfers load libcurl, and the dynamic
    // loader's lock, held meanwhile, would hold up the launch's own library loads.
    void startReleaseCheck();
    // The quit steps, in order.
    static const std::vector<QuitStep>& quitSteps();
    // Runs the quit steps. False when one left work running that it could not wait for (the
    // recorder held by a stalled disk): that work still uses the services, so the process must end
    // without taking them down.
    bool stop();

    // The test-endpoint rows that act on services (each declared in its service's folder).
    const TestEndpointRegistry& testEndpoints() const { return testEndpoints_; }

    // The Info value "TAZUBuildSHA" when it is a non-empty text, else "dev".
    static std::string buildSha(const Json& info);

    const AppConfig config;
    const Json info;
    const std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<ShowStatePersistence> showState;
    std::shared_ptr<ExportService> exportService;
    std::shared_ptr<EngineServer> server;
    std::shared_ptr<PacksServiceAPI> packs;
    std::shared_ptr<SystemAudioServiceAPI> systemAudio;
    std::shared_ptr<NowPlayingServiceAPI> nowPlaying;
    std::shared_ptr<VideoOutputServiceAPI> videoOutput;
    std::shared_ptr<RecordServiceAPI> recorder;
    std::shared_ptr<LinuxUpdateEngine> updateEngine; // installs a downloaded update left for the quit
    std::shared_ptr<UpdateControllerAPI> updater;
    std::shared_ptr<HTTPTransfers> releaseTransfers; // the release check's requests
    std::shared_ptr<PairingTokenVault> vault;
    std::shared_ptr<RelayServer> relay;
    std::shared_ptr<NetworkPathWatcher> networkWatcher;
    std::shared_ptr<MIDIBridge> midi;

    // Main queue: the newest published release (none when there is none or the feed failed).
    std::function<void(std::optional<AppReleaseVersion>)> onCatalogRelease;
    // Main queue: the vault has read the keyring (the pairing line is already written).
    std::function<void()> onPairingLoaded;

    // The shell's side of the engine pages' requests. Main queue; one left empty stays unset.
    struct PageHooks {
        std::function<void(bool audioActive, bool performanceMode)> onLiveActivity;
        std::function<void(const Json& info)> onShowRecovered;
        std::function<EngineServer::OutputState()> resolveOutputState; // answered at once
        EngineServer::DebugHook testEndpoint;                          // only with debug hooks on
    };
    // Hands the hooks to the router. Call between build() and start().
    void setPageHooks(PageHooks hooks);

    // The frame scheme's tasks to the owner of their host: the recorder's host to the recorder,
    // every other host to the video output. The shell's web layer hands it every task.
    std::shared_ptr<FrameSchemeRouter> frameScheme;

    struct Private; // build() is the only way to make one: hooks hold it weakly
    AppServices(const Private&, const Options& options);

private:
    void configureCrashReporting(bool debugHooks);
    void addTestEndpoints();
    void buildUpdater(Options& options);
    void buildPairing();
    void routeFrameScheme(const FrameSchemeRespond& respond, const std::shared_ptr<VideoOutputService>& videoOutput,
                          const std::shared_ptr<RecordService>& recordService);
    void readPairingVault();
    void writePairingLine();
    std::optional<std::string> startRelay();

    TestEndpointRegistry testEndpoints_;
    bool workLeftRunning_ = false; // set by a quit step that stopped waiting
};

} // namespace tazu
