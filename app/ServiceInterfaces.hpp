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

#include "tazu/kit/text/JSON.hpp"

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

enum class AudioCaptureModeKind { system, app };
enum class AudioCaptureBackend { coreAudioProcessTap, screenCaptureKitFallback, unavailable };

// One capture target as the router lists it.
struct AudioProcessEntry {
    std::int32_t pid = 0;
    std::uint32_t processObjectId = 0;
    std::string bundleId;
    std::string name;
    bool isAudioActive = false;

    Json toDict() const
    {
        return Json{{"pid", pid},
                    {"processObjectId", processObjectId},
                    {"bundleId", bundleId},
                    {"name", name},
                    {"isAudioActive", isAudioActive}};
    }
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

// The output size: 1080p (1920 × 1080) or 4k (3840 × 2160).
struct VideoOutputResolution {
    enum class Size { hd1080, uhd4k };
    Size size = Size::hd1080;

    int width() const { return size == Size::uhd4k ? 3840 : 1920; }
    int height() const { return size == Size::uhd4k ? 2160 : 1080; }
    // Trimmed, any case: "4k", "2160p", "3840x2160" and "uhd" give 4k; anything else 1080p.
    static VideoOutputResolution parse(const std::optional<std::string>& text);

    bool operator==(const VideoOutputResolution&) const = default;
};

struct VideoOutputStartResult {
    int status = 200;
    Json body = Json::object();
};

class RecordServiceAPI;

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

    std::function<void()> onStatusChanged;    // after output starts or stops, from the changing thread
    std::weak_ptr<RecordServiceAPI> recorder; // gets first refusal of every frame-scheme request
};

// The recorder of the output page's frames and audio.
class RecordServiceAPI {
public:
    virtual ~RecordServiceAPI() = default;
    // Closes a running recording synchronously (at most 10 s); nothing when none runs.
    virtual void finishOnQuit() = 0;

    std::function<void(const std::string& line)> log;
    // Called on the main thread: the current folder and a completion taking the chosen folder or nothing.
    std::function<void(const std::filesystem::path& current,
                       std::function<void(std::optional<std::filesystem::path>)> completion)>
        pickFolder;
};

// The three activity flags that hold updates back while a show is live.
struct ShowActivityState {
    bool outputFullscreen = false;
    bool audioActive = false;
    bool showLive = false;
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
    // Main thread: a completed recovery of the engine's web content (mode, style, output restored,
    // milliseconds from the termination to the reloaded page's report).
    virtual void captureWebContentTermination(const std::string& mode, std::optional<std::int64_t> style,
                                              bool outputRestored, std::int64_t recoveryMs)
    {
        (void)mode, (void)style, (void)outputRestored, (void)recoveryMs;
    }

    static std::shared_ptr<SentryServiceAPI> shared();
    static void setShared(std::shared_ptr<SentryServiceAPI> service);
};

} // namespace tazu
