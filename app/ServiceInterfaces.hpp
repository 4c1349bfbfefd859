#pragma once
// What the HTTP server, its router and the shell call of the services that live beside them.
//
// Each service is one long-lived object that the shell builds at launch and hands to the server as
// an optional reference; the server and the shell see it only through the abstract class here. The
// class that does the work (ModesService, PacksService, SystemAudioService, ...) implements it, and
// tests hand the server small fakes. Every entry point is safe to call from any queue: reads run
// synchronously on the service's own queue, long work answers through a completion.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/audio/AudioCapture.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/UpdateGate.hpp"
#include "tazu/kit/video/VideoOutputCore.hpp"

namespace tazu {

// Sends the bytes of one event-stream frame on a subscriber's connection; never blocks.
using EventSink = std::function<void(const std::string& frame)>;

// The user's mode folders ("/api/modes…" and the modes event stream).
class ModesServiceAPI {
public:
    virtual ~ModesServiceAPI() = default;
    // Runs synchronously on the service's queue: stores the sink under the next id, sends the
    // "hello" frame through it at once and returns the id. Never fails. The service keeps its
    // subscribers in an EventSubscribers table, which also sends the 15-second ": ping".
    virtual std::int64_t subscribe(EventSink send) = 0;
    // Asynchronous; an unknown id is ignored.
    virtual void unsubscribe(std::int64_t id) = 0;
    virtual Json catalogJSON() = 0; // {"root", "rev", "modes"}, rescanned
    virtual Json statusJSON() = 0;  // what the engine page last reported
    virtual void setStatus(Json status) = 0;
    virtual void reload() = 0; // rescans and always broadcasts a modes event
};

struct PackResult {
    bool ok = false;
    std::optional<std::string> error;
};

struct PackBaseURLResult {
    bool ok = false;
    std::string baseURL; // the base URL in force afterwards
    std::optional<std::string> error;
};

// Downloadable content packs ("/api/packs…", "/packs/" files and the packs event stream).
class PacksServiceAPI {
public:
    virtual ~PacksServiceAPI() = default;
    virtual std::int64_t subscribe(EventSink send) = 0; // as ModesServiceAPI::subscribe
    virtual void unsubscribe(std::int64_t id) = 0;
    virtual Json catalogJSON() = 0; // {"baseUrl", "packsDir", "packs"}
    virtual PackResult startDownload(const std::string& id, const std::optional<std::string>& baseURLOverride) = 0;
    virtual PackResult pauseDownload(const std::string& id) = 0;
    virtual PackResult removePack(const std::string& id) = 0;
    virtual PackBaseURLResult setBaseURL(const std::string& url) = 0;
    // The file of an installed pack for "/packs/<id>/<path>", when the path is safe.
    virtual std::optional<std::filesystem::path> resolvePackFile(const std::string& urlPath) = 0;
    virtual std::string currentBaseURL() = 0;
};

// System or per-application audio capture streamed to the engine page.
class SystemAudioServiceAPI {
public:
    virtual ~SystemAudioServiceAPI() = default;
    virtual Json statusDict() = 0;
    virtual std::vector<AudioProcessEntry> listRunningApps() = 0;
    // Returns at once; calls the completion exactly once from the service's queue with
    // {"ok": true, "wsURL", "token", "status"} or {"ok": false, "code", "error", "status", …}.
    virtual void startCapture(AudioCaptureModeKind mode, std::optional<std::int32_t> pid, std::int64_t timeoutMs,
                              std::optional<AudioCaptureBackend> forceBackend,
                              std::function<void(Json result)> completion) = 0;
    // Returns at once; the completion (when given) runs once capture has stopped.
    virtual void stopCapture(std::function<void()> completion) = 0;
    virtual Json capabilityDict() = 0;
    virtual Json debugStartBridge(std::uint32_t sampleRate) = 0;
    virtual Json debugInjectPulse(double freqHz, std::int64_t durationMs, float amplitude) = 0;
};

// The music players' now-playing state.
class NowPlayingServiceAPI {
public:
    virtual ~NowPlayingServiceAPI() = default;
    // {"player", "trackId", "state", "position", "ageMs"}; now in seconds since 1970.
    virtual Json statusDict(double now) = 0;
};

struct VideoOutputStartResult {
    int status = 200;
    Json body = Json::object();
};

// Video output of the engine's frames to other applications.
class VideoOutputServiceAPI {
public:
    virtual ~VideoOutputServiceAPI() = default;
    virtual Json statusDict() = 0;
    virtual Json capabilityDict() = 0;
    virtual VideoOutputStartResult start(bool syphon, bool ndi, VideoOutputResolution resolution, std::int64_t fps,
                                         const std::string& sourceName) = 0;
    virtual void stop() = 0;
    virtual Json injectTestFrame(std::int64_t width, std::int64_t height, float phase) = 0;

    std::function<void()> onStatusChanged; // after output starts or stops, from the changing thread
};

// The recorder of the output page's frames and audio.
class RecordServiceAPI {
public:
    virtual ~RecordServiceAPI() = default;
    // Closes a running recording synchronously (at most 10 s); nothing when none runs. False when the
    // limit passed first: the file is left to close by itself.
    virtual bool finishOnQuit() = 0;
    std::function<void(const std::string& line)> log;
    // Called on the main thread: the current folder and a completion taking the chosen folder or nothing.
    std::function<void(const std::filesystem::path& current,
                       std::function<void(std::optional<std::filesystem::path>)> completion)>
        pickFolder;
};

// The application's side of the software updater.
class UpdateControllerAPI {
public:
    virtual ~UpdateControllerAPI() = default;
    virtual void updateActivity(const ShowActivityState& state) = 0;
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdatesInBackground() = 0;
    virtual Json statusDict() = 0;
    // The install the gate held back while a show was live (cleared), or nothing.
    virtual std::function<void()> takePostponedInstall() = 0;

    std::function<void()> onBeforeRelaunch;
    // After onBeforeRelaunch, when the install or the relaunch did not happen and the run goes on.
    std::function<void()> onRelaunchAbandoned;
};

// One script error reported by a page through "/api/telemetry/error".
struct ScriptErrorReport {
    std::string message = "Unknown JS error";
    std::optional<std::string> source;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> col;
    std::optional<std::string> stack;
    std::optional<std::string> kind;
};

// Crash and error reporting; one shared instance per process, set at launch.
class SentryServiceAPI {
public:
    virtual ~SentryServiceAPI() = default;
    virtual bool isOptedIn() = 0;
    virtual bool started() = 0;
    // A reporting address is in use (present and not empty).
    virtual bool isConfigured() = 0;
    // Started in this run, and the reporting client found that the previous run crashed.
    virtual bool crashedLastRun() = 0;
    // Stores the choice (user default "sentryOptIn"), logs it, and starts or closes the client.
    virtual void setOptIn(bool optIn) = 0;
    // Main thread, only when opted in: scrubs the report, builds the error event "JS error: " +
    // message with the tag "kind" ("js_error" when absent), counts it and hands it to the reporting
    // client while that is started.
    virtual void captureScriptError(const ScriptErrorReport& report) = 0;
    // Main thread: the web-content crash of the engine page and how its recovery went, reported
    // (with a breadcrumb) only when opted in.
    virtual void captureWebContentTermination(const std::string& mode, std::optional<std::int64_t> style,
                                              bool outputRestored, std::int64_t recoveryMs) = 0;
    // The user default "sentryNoticeAck"; false when never set.
    virtual bool isNoticeAcked() = 0;
    // Events built for the client since launch, sent or not.
    virtual std::int64_t eventsCaptured() = 0;
    // At quit: sends what is pending, waiting at most this long; nothing unless started.
    virtual void flush(double seconds) = 0;

    static std::shared_ptr<SentryServiceAPI> shared();
    static void setShared(std::shared_ptr<SentryServiceAPI> service);
};

} // namespace tazu
