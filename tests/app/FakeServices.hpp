/*
 * Answers the router's service calls with canned JSON and keeps the arguments it was given, so
 * that a test can drive a route and then look at what reached the service. The mode and pack fakes
 * inherit a shared event-stream helper, which runs its subscriber table and its record of
 * unsubscribed ids on one serial queue. The audio fake completes its calls later on a queue of its
 * own, while the video, now-playing and crash-reporter fakes answer directly. Where a field is
 * guarded by a mutex, a test has to take the same lock to read or change it.
 */
#pragma once
// Small stand-ins for the services the router calls: they answer fixed values and record calls.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/ServiceInterfaces.hpp"
#include "app/events/EventSubscribers.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace tazu::test {

// Event-stream side shared by the mode and pack fakes: the services' subscriber table on a queue of
// its own, with a heartbeat quick enough for a test to see.
class FakeStreamSource {
public:
    // hello is a complete event frame, blank line included; it is handed to the table with each
    // new subscription.
    explicit FakeStreamSource(std::string hello) : hello_(std::move(hello)) {}

    std::int64_t subscribeSink(EventSink send)
    {
        // Runs synchronously because the caller needs the id that the table assigns.
        return q_.sync([&] { return table_.subscribe(std::move(send), hello_); });
    }
    void unsubscribeId(std::int64_t id)
    {
        // Removal and record happen in one job, so an id listed in unsubscribed() has already left
        // the table. The caller does not wait; a test sees the effect through a later sync call on
        // the same queue.
        q_.async([this, id] {
            table_.unsubscribe(id);
            unsubscribed_.push_back(id);
        });
    }
    void broadcast(const std::string& frame)
    {
        // The frame is captured by value, because the caller's string may be gone when the job
        // runs.
        q_.async([this, frame] { table_.broadcast(frame); });
    }
    std::vector<std::int64_t> unsubscribed()
    {
        // Returns a copy made on the queue, so the test can inspect it while further clients
        // leave.
        return q_.sync([this] { return unsubscribed_; });
    }
    std::size_t subscribers()
    {
        return q_.sync([this] { return table_.count(); });
    }

    static constexpr auto heartbeat = std::chrono::milliseconds(200);

private:
    std::string hello_;
    std::vector<std::int64_t> unsubscribed_;
    // Must stay above table_: members are constructed in declaration order, and table_ takes the
    // queue in its initialiser.
    SerialQueue q_{"tazu.test.svc"};
    EventSubscribers table_{q_, heartbeat};
};

// The helper's methods have names of their own (subscribeSink, unsubscribeId), so the overrides of
// the service interface forward to them without a clash between the two bases.
class FakeModes : public ModesServiceAPI, public FakeStreamSource {
public:
    // An event-stream frame is an event line, a data line and an empty line that ends it; without
    // the second newline a client would keep waiting.
    FakeModes() : FakeStreamSource("event: hello\ndata: {\"rev\":\"r1\"}\n\n") {}
    std::int64_t subscribe(EventSink send) override { return subscribeSink(std::move(send)); }
    void unsubscribe(std::int64_t id) override { unsubscribeId(id); }
    Json catalogJSON() override { return Json{{"root", "/m"}, {"rev", "r1"}, {"modes", Json::array()}}; }
    Json statusJSON() override
    {
        // Guards status alone. The return value is copied while the lock is held, so a concurrent
        // setStatus() cannot change it halfway.
        std::lock_guard lock(m);
        return status;
    }
    void setStatus(Json s) override
    {
        std::lock_guard lock(m);
        status = std::move(s);
    }
    void reload() override { reloads++; }

    std::mutex m;
    Json status = Json{{"available", false}, {"modes", Json::array()}};
    // Atomic, so reload() may be counted from another thread without taking the mutex.
    std::atomic<int> reloads{0};
};

class FakePacks : public PacksServiceAPI, public FakeStreamSource {
public:
    explicit FakePacks(std::filesystem::path installed) : FakeStreamSource("event: hello\ndata: {}\n\n"), dir(installed)
    {
    }
    std::int64_t subscribe(EventSink send) override { return subscribeSink(std::move(send)); }
    void unsubscribe(std::int64_t id) override { unsubscribeId(id); }
    Json catalogJSON() override { return Json{{"baseUrl", "https://p"}, {"packsDir", "/p"}, {"packs", Json::array()}}; }
    PackResult startDownload(const std::string& id, const std::optional<std::string>& base) override
    {
        // Recorded before the id is checked, so a test can see the base even for a refused id.
        lastBase = base;
        return check(id);
    }
    PackResult pauseDownload(const std::string& id) override { return check(id); }
    PackResult removePack(const std::string& id) override { return check(id); }
    PackBaseURLResult setBaseURL(const std::string& url) override
    {
        if (url.starts_with("https://")) {
            return {true, url, std::nullopt};
        }
        return {false, "https://p", "Pack base URL must be an http:// or https:// URL"};
    }
    // "/packs/demo/<path>" is installed under dir.
    std::optional<std::filesystem::path> resolvePackFile(const std::string& urlPath) override
    {
        if (!urlPath.starts_with("/packs/demo/")) {
            return std::nullopt;
        }
        // Cuts off the prefix and joins the rest: "/packs/demo/js/a.js" becomes dir/js/a.js. The
        // file's existence is not checked here.
        return dir / urlPath.substr(std::string("/packs/demo/").size());
    }
    std::string currentBaseURL() override { return "https://p"; }

    // The one rule behind start, pause and remove: the id "good" succeeds, and another id gets the
    // same fixed error.
    static PackResult check(const std::string& id)
    {
        if (id == "good") {
            return {true, std::nullopt};
        }
        return {false, "Invalid pack id"};
    }

    std::filesystem::path dir;
    std::optional<std::string> lastBase;
};

class FakeAudio : public SystemAudioServiceAPI {
public:
    Json statusDict() override { return Json{{"active", false}}; }
    std::vector<AudioProcessEntry> listRunningApps() override
    {
        return {{42, 7, "org.example.player", "Player", true}};
    }
    void startCapture(AudioCaptureModeKind mode, std::optional<std::int32_t> pid, std::int64_t timeoutMs,
                      std::optional<AudioCaptureBackend> backend, std::function<void(Json)> completion) override
    {
        {
            // The inner block releases the lock before the completion is queued. A test reads the
            // last* fields under the same lock.
            std::lock_guard lock(m);
            lastMode = mode;
            lastPid = pid;
            lastTimeout = timeoutMs;
            lastBackend = backend;
        }
        // nextResult is copied when the job is queued, so changing it afterwards affects the next
        // capture and not this one. The completion runs on q, not inside the call.
        q.async([completion, result = nextResult] { completion(result); });
    }
    void stopCapture(std::function<void()> completion) override
    {
        // stopDelay is in seconds; a test raises it to play a slow stop. Even at 0 the completion
        // goes through the queue, and an empty completion is allowed.
        q.after(seconds(stopDelay), [completion] {
            if (completion) {
                completion();
            }
        });
    }
    Json capabilityDict() override { return Json::object(); }
    Json debugStartBridge(std::uint32_t) override { return Json::object(); }
    Json debugInjectPulse(double, std::int64_t, float) override { return Json::object(); }

    std::mutex m;
    Json nextResult = Json{{"ok", true}};
    double stopDelay = 0.0;
    AudioCaptureModeKind lastMode = AudioCaptureModeKind::system;
    std::optional<std::int32_t> lastPid;
    std::int64_t lastTimeout = 0;
    std::optional<AudioCaptureBackend> lastBackend;
    SerialQueue q{"tazu.test.audio"};
};

class FakeNowPlaying : public NowPlayingServiceAPI {
public:
    // The age tells whether a real time was passed in: 5 for a positive now, otherwise -1.
    Json statusDict(double now) override { return Json{{"player", "spotify"}, {"ageMs", now > 0 ? 5 : -1}}; }
};

class FakeVideoOutput : public VideoOutputServiceAPI {
public:
    Json statusDict() override { return Json{{"active", started}}; }
    Json capabilityDict() override { return Json::object(); }
    // The arguments are recorded before the outcome is decided, so a refused start leaves them to
    // inspect as well. Asking for NDI gives 409 and leaves started alone. Otherwise started
    // follows the first flag, so start(true, false, ...) reports active true and start(false,
    // false, ...) answers 200 with active false.
    VideoOutputStartResult start(bool s, bool n, VideoOutputResolution r, std::int64_t f,
                                 const std::string& name) override
    {
        syphon = s;
        ndi = n;
        resolution = r;
        fps = f;
        sourceName = name;
        if (n) {
            return {409, Json{{"ok", false}, {"code", "NDI_NOT_INSTALLED"}, {"error", "NDI runtime not installed"}}};
        }
        started = s;
        return {200, Json{{"ok", true}, {"status", statusDict()}}};
    }
    void stop() override { started = false; }
    Json injectTestFrame(std::int64_t, std::int64_t, float) override { return Json::object(); }

    bool started = false;
    // Both begin as true, so a false seen by a test must have come from a call to start().
    bool syphon = true, ndi = true;
    VideoOutputResolution resolution{VideoOutputResolution::Size::uhd4k};
    std::int64_t fps = 0;
    std::string sourceName;
};

class FakeSentry : public SentryServiceAPI {
public:
    bool isOptedIn() override { return optedIn; }
    bool started() override { return true; }
    bool isConfigured() override { return true; }
    bool crashedLastRun() override { return false; }
    // The choice is only held in memory, where isOptedIn() reads it back.
    void setOptIn(bool optIn) override { optedIn = optIn; }
    void captureScriptError(const ScriptErrorReport& report) override { reports.push_back(report); }
    void captureWebContentTermination(const std::string&, std::optional<std::int64_t>, bool, std::int64_t) override {}
    bool isNoticeAcked() override { return false; }
    std::int64_t eventsCaptured() override { return 0; }
    void flush(double) override {}

    bool optedIn = false;
    std::vector<ScriptErrorReport> reports; // main thread only
};

} // namespace tazu::test
