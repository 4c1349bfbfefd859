// The test endpoints under "/api/native/": a local test harness evaluates script in the pages,
// takes snapshots, opens and closes windows and reads the state report. They exist only with the
// "debugHooks" default; the router hands them over only for loopback callers, on the main thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/EngineDrop.hpp"
#include "app/shell/NativeInfo.hpp"
#include "app/shell/PluginInstaller.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/ui/SyntheticInput.hpp"
#include "platform/ui/WidgetSnapshot.hpp"
#include "platform/ui/WidgetWindow.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {
namespace {

std::string targetName(const EngineServer::Query& query, const char* fallback)
{
    auto it = query.find("target");
    return it != query.end() ? it->second : fallback;
}

std::optional<std::string> queryItem(const EngineServer::Query& query, const char* name)
{
    auto it = query.find(name);
    return it != query.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

HTTPResponse noWindow(const std::string& target)
{
    return HTTPResponse::json(Json{{"error", "no " + target + " window"}}, 404);
}

// Writes the bytes beside the destination and renames them over it: a symlink at the destination
// is replaced, never followed, and a half-written file never appears under the name.
std::optional<std::string> writeReplacing(const std::filesystem::path& path, const std::string& bytes)
{
    auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            auto error = std::string(std::strerror(errno));
            ::close(fd);
            ::unlink(pattern.c_str());
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    ::close(fd);
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        auto error = std::string(std::strerror(errno));
        ::unlink(pattern.c_str());
        return error;
    }
    return std::nullopt;
}

// The window's screen in the screen list; the main screen when the window is on none yet, -1 when
// its screen is not in the list.
std::int64_t reportedScreen(const Window& window)
{
    if (!window.isOnAScreen()) {
        auto main = Screens::mainIndex(Screens::list());
        return main ? static_cast<std::int64_t>(*main) : -1;
    }
    auto screen = window.screenIndex();
    return screen ? static_cast<std::int64_t>(*screen) : -1;
}

Json windowNumber(const std::shared_ptr<Window>& window)
{
    return window ? window->number() : 0;
}

// The bytes of a mock request: an array of numbers only, each cut to its low 8 bits (256 gives 0,
// -1 gives 255). A number beyond the 64-bit range, or any other element, makes it no bytes.
std::optional<std::vector<std::uint8_t>> mockBytes(const Json& request)
{
    const Json* list = JSON::member(request, "bytes");
    if (list == nullptr || !list->is_array()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& element : *list) {
        auto whole = element.is_number() ? JSON::toInt64(element) : std::nullopt;
        if (!whole) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(*whole) & 0xFF));
    }
    return bytes;
}

// A side of a test frame from the JSON body: the default when absent or not a number; nothing when
// it is not a whole even number within 2...8192.
std::optional<std::int64_t> testFrameSide(const Json& body, const char* key, std::int64_t fallback)
{
    const Json* value = JSON::member(body, key);
    if (value == nullptr || !value->is_number()) {
        return fallback;
    }
    auto side = JSON::exactInt64(*value);
    if (!side || *side < 2 || *side > 8192 || *side % 2 != 0) {
        return std::nullopt;
    }
    return side;
}

// A query item that is true only for the exact text "1".
bool strictFlag(const EngineServer::Query& query, const char* name)
{
    auto item = queryItem(query, name);
    return item && *item == "1";
}

// A query item that is true for "1" and "true"; absent when missing.
std::optional<bool> looseFlag(const EngineServer::Query& query, const char* name)
{
    auto item = queryItem(query, name);
    if (!item) {
        return std::nullopt;
    }
    return *item == "1" || *item == "true";
}

// A decimal number item; absent when missing or not a finite number.
std::optional<double> numberItem(const EngineServer::Query& query, const char* name)
{
    auto item = queryItem(query, name);
    if (!item || item->empty()) {
        return std::nullopt;
    }
    double value = 0;
    auto [end, error] = std::from_chars(item->data(), item->data() + item->size(), value);
    if (error != std::errc() || end != item->data() + item->size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// "code": an unsigned 16-bit decimal integer.
std::optional<int> keyCode(const EngineServer::Query& query)
{
    auto item = queryItem(query, "code");
    if (!item || item->empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(item->data(), item->data() + item->size(), value);
    if (error != std::errc() || end != item->data() + item->size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// What the pairing window shows of the network and the remotes, as both debug reports give it.
Json pairingFields(const ServiceStatus& status)
{
    return Json{{"remoteURL", status.remoteURL},
                {"lanIP", status.lanIP},
                {"interfaceName", status.interfaceName},
                {"ssid", status.ssid ? Json(*status.ssid) : Json(nullptr)},
                {"isHotspot", status.isHotspot},
                {"networkLabel", status.networkLabel},
                {"pairingToken", status.pairingToken},
                {"pairingElapsedSeconds", status.pairingElapsedSeconds},
                {"showHotspotGuide", status.showHotspotGuide},
                {"remotes", status.remotes}};
}

HTTPResponse snapshotReply(const std::filesystem::path& file, const std::string& png, int width, int height)
{
    if (auto error = writeReplacing(file, png)) {
        return HTTPResponse::json(Json{{"error", "could not write " + file.string() + ": " + *error}}, 500);
    }
    return HTTPResponse::json(Json{{"file", file.string()}, {"w", width}, {"h", height}});
}

} // namespace

Json AppDelegate::midiMock(const std::string& body)
{
    std::string source = "tazu-mock-1";
    std::optional<std::vector<std::uint8_t>> bytes;
    if (auto request = body.empty() ? std::nullopt : JSON::parseObject(body)) {
        source = JSON::stringMember(*request, "source").value_or(source);
        bytes = mockBytes(*request);
    }
    if (bytes) {
        bool sent = midi->playMockBytes(source, *bytes);
        return Json{{"ok", sent}, {"forwarded", midi->messagesForwarded()}, {"source", source}, {"bytes", *bytes}};
    }
    midi->playMockSequence();
    return Json{{"ok", true}, {"forwarded", midi->messagesForwarded()}};
}

HTTPResponse AppDelegate::outputTestFrame(const std::string& body)
{
    auto object = JSON::parseObject(body).value_or(Json::object());
    auto width = testFrameSide(object, "width", 1920);
    auto height = testFrameSide(object, "height", 1080);
    if (!width || !height) {
        return HTTPResponse::json(Json{{"ok", false}, {"error", "bad size"}}, 400);
    }
    const Json* phase = JSON::member(object, "phase");
    auto radians = phase != nullptr && phase->is_number() ? static_cast<float>(phase->get<double>()) : 0.0f;
    if (!videoOutput) {
        return HTTPResponse::json(Json{{"ok", false}, {"error", "no video output"}}, 404);
    }
    return HTTPResponse::json(videoOutput->injectTestFrame(*width, *height, radians));
}

std::shared_ptr<WebView> AppDelegate::debugWebView(const std::optional<std::string>& target) const
{
    if (!target) {
        return windows[WindowName::engine].view;
    }
    const auto* slot = windows.find(*target == "about" ? WindowName::greeting : std::string_view(*target));
    // Any other name, and the pairing window (no page of ours), fall back to the engine page.
    if (slot == nullptr || *target == WindowName::remote) {
        return windows[WindowName::engine].view;
    }
    return slot->view;
}

Json AppDelegate::webViewState() const
{
    const auto& engineHost = windows[WindowName::engine].host;
    const auto& outputHost = windows[WindowName::output].host;
    Json state = engineHost ? engineHost->hostingState() : Json::object();
    state["healthy"] = engineHost ? engineHost->isHealthy() : false;
    state["outputHealthy"] = outputHost ? Json(outputHost->isHealthy()) : Json(nullptr);
    return state;
}

void AppDelegate::debug(const std::string& path, const EngineServer::Query& query, const std::string& body,
                        std::function<void(HTTPResponse)> respond)
{
    auto ok = [&] { respond(HTTPResponse::json(Json{{"ok", true}})); };

    if (path == "/api/native/output-test-frame") {
        respond(outputTestFrame(body));
        return;
    }

    if (path == "/api/native/audio-debug-bridge") {
        respond(HTTPResponse::json(systemAudio ? systemAudio->debugStartBridge(48000) : Json{{"ok", false}}));
        return;
    }

    if (path == "/api/native/audio-debug-pulse") {
        // A body that is not a JSON object counts as empty; a member of the wrong type as absent.
        auto fields = JSON::parseObject(body).value_or(Json::object());
        const Json* freq = JSON::member(fields, "freqHz");
        const Json* duration = JSON::member(fields, "durationMs");
        double freqHz = freq && freq->is_number() ? JSON::toDouble(*freq).value_or(80) : 80;
        std::int64_t durationMs = duration && duration->is_number() ? JSON::toInt64(*duration).value_or(180) : 180;
        respond(HTTPResponse::json(systemAudio ? systemAudio->debugInjectPulse(freqHz, durationMs, 0.75f)
                                               : Json{{"ok", false}}));
        return;
    }

    if (path == "/api/native/eval") {
        auto target = queryItem(query, "target");
        auto view = debugWebView(target);
        if (!view) {
            respond(noWindow(target.value_or("engine")));
            return;
        }
        auto script = "return JSON.stringify(await (async () => { " + UTF8::repaired(body) + " })());";
        view->callAsyncFunction(script, [respond](WebView::ScriptResult result) {
            if (result.error) {
                respond(HTTPResponse::json(Json{{"error", *result.error}}, 500));
                return;
            }
            HTTPResponse reply;
            reply.status = 200;
            reply.headers = {{"Content-Type", "application/json"}};
            reply.body = result.text.value_or("null");
            respond(std::move(reply));
        });
        return;
    }

    if (path == "/api/native/studioImport") {
        auto file = queryItem(query, "path");
        if (!file || file->empty()) {
            respond(HTTPResponse::json(Json{{"ok", false}, {"error", "path"}}, 400));
            return;
        }
        const auto dest = queryItem(query, "dest").value_or("studio");
        AppLog::log("studio import: injected " + std::filesystem::path(*file).filename().string() + " dest=" + dest);
        studioImport->deliver({*file}, dest, [respond](const Json& reply) { respond(HTTPResponse::json(reply)); });
        return;
    }
    if (path == "/api/native/snapshot") {
        std::filesystem::path file = queryItem(query, "path").value_or("/tmp/tazu-snap.png");
        auto target = targetName(query, "engine");
        if (target == "remote") {
            showRemote();
            snapshotRemote(file, 10, std::chrono::milliseconds(500), std::move(respond));
            return;
        }
        auto view = debugWebView(target);
        if (!view) {
            respond(noWindow(target));
            return;
        }
        view->snapshot([respond, file](WebView::Snapshot shot) {
            if (shot.error || shot.png.empty()) {
                respond(HTTPResponse::json(Json{{"error", shot.error.value_or("nil")}}, 500));
                return;
            }
            respond(snapshotReply(file, shot.png, shot.width, shot.height));
        });
        return;
    }

    if (path == "/api/native/click") {
        auto view = debugWebView(queryItem(query, "target"));
        auto x = numberItem(query, "x");
        auto y = numberItem(query, "y");
        auto point = view && x && y ? SyntheticInput::click(view->widget(), *x, *y) : std::nullopt;
        if (!point) {
            respond(HTTPResponse::json(Json{{"error", "no window or bad x/y"}}, 400));
            return;
        }
        respond(HTTPResponse::json(
            Json{{"ok", true}, {"window", WidgetWindow::typeName(view->widget())}, {"point", *point}}));
        return;
    }
    if (path == "/api/native/key") {
        auto view = debugWebView(queryItem(query, "target"));
        auto code = keyCode(query);
        auto keysym = code ? SyntheticInput::keysymFor(*code, queryItem(query, "chars").value_or("")) : std::nullopt;
        if (!view || !keysym || !SyntheticInput::key(view->widget(), *keysym)) {
            respond(HTTPResponse::json(Json{{"error", "no window or bad code"}}, 400));
            return;
        }
        return ok();
    }
    if (path == "/api/native/drop") {
        auto file = queryItem(query, "path");
        auto x = numberItem(query, "x");
        auto y = numberItem(query, "y");
        if (!file || !x || !y) {
            respond(HTTPResponse::json(Json{{"error", "path,x,y"}}, 400));
            return;
        }
        DebugDrop::perform(*file, *x, *y, engineDrop, [respond](Json report) { respond(HTTPResponse::json(report)); });
        return;
    }
    if (path == "/api/native/ui-events") {
        respond(HTTPResponse::json(UIProbe::shared().drain(strictFlag(query, "clear"))));
        return;
    }
    if (path == "/api/native/ui-dismiss") {
        respond(HTTPResponse::json(Json{{"dismissed", UIProbe::shared().dismissAll(strictFlag(query, "ok"))}}));
        return;
    }

    if (path == "/api/native/toggle-window-fullscreen") {
        windows[WindowName::engine].window->toggleFullscreen();
        return ok();
    }
    if (path == "/api/native/open-output") {
        openOutput();
        return ok();
    }
    if (path == "/api/native/close-output") {
        closeWindow("output");
        return ok();
    }
    if (path == "/api/native/open-settings") {
        auto url = engineURL() + "settings.html";
        if (auto tab = queryItem(query, "tab"); tab && !tab->empty()) {
            url += "?tab=" + URL::percentEncoded(*tab);
        }
        presentSettings(url);
        return ok();
    }
    if (path == "/api/native/close-settings") {
        closeWindow("settings");
        return ok();
    }
    if (path == "/api/native/open-export") {
        presentExport(engineURL() + "export.html");
        return ok();
    }
    if (path == "/api/native/close-export") {
        closeWindow("export");
        return ok();
    }
    if (path == "/api/native/close-engine") {
        closeWindow("engine");
        return ok();
    }

    if (path == "/api/native/reset-pairing") {
        resetRemotePairing();
        respond(HTTPResponse::json(Json{{"ok", true}, {"rotated", true}}));
        return;
    }

    if (path == "/api/native/show-remote") {
        showRemote();
        respond(HTTPResponse::json(Json{{"ok", true},
                                        {"url", status.remoteURL},
                                        {"lanIP", status.lanIP},
                                        {"networkLabel", status.networkLabel},
                                        {"showHotspotGuide", status.showHotspotGuide}}));
        return;
    }
    if (path == "/api/native/remote-pairing-debug") {
        respond(HTTPResponse::json(remotePairingDebug(query)));
        return;
    }
    if (path == "/api/native/install-plugin") {
        const auto root = config->pluginInstallRoot;
        auto result = PluginInstaller::install(
            root, Bundle::main().pluginsDir(),
            [](const std::filesystem::path& item, std::string* error) { return Workspace::moveToTrash(item, error); });
        AppLog::log(PluginInstaller::logLine(root, result));
        respond(HTTPResponse::json(
            Json{{"installed", result.installed}, {"trashed", result.trashed}, {"errors", result.errors}}));
        return;
    }
    if (path == "/api/native/force-crash") {
        if (showState) {
            showState->flush();
        }
        AppLog::log("debug force-crash abort()");
        if (auto log = AppLog::shared()) {
            log->flush();
        }
        respond(HTTPResponse::json(Json{{"ok", true}, {"crashing", true}}));
        MainQueue::after(std::chrono::milliseconds(80), [] { std::abort(); });
        return;
    }
    if (path == "/api/native/updater-status") {
        respond(HTTPResponse::json(updater ? updater->statusDict() : Json::object()));
        return;
    }
    if (path == "/api/native/check-updates") {
        if (updater) {
            if (queryItem(query, "mode").value_or("background") == "user") {
                updater->checkForUpdates();
            } else {
                updater->checkForUpdatesInBackground();
            }
        }
        respond(HTTPResponse::json(updater ? updater->statusDict() : Json::object()));
        return;
    }
    if (path == "/api/native/set-activity") {
        if (auto flag = looseFlag(query, "outputFullscreen")) {
            forcedOutputFullscreen = *flag;
        }
        if (auto flag = looseFlag(query, "audioActive")) {
            liveAudioActive = *flag;
        }
        if (auto flag = looseFlag(query, "showLive")) {
            liveShowActive = *flag;
        }
        syncUpdaterActivity();
        respond(HTTPResponse::json(updater ? updater->statusDict() : Json::object()));
        return;
    }
    if (path == "/api/native/sentry-status") {
        respond(HTTPResponse::json(sentryReport()));
        return;
    }
    if (path == "/api/native/midi-mock") {
        respond(HTTPResponse::json(midiMock(body)));
        return;
    }

    if (path == "/api/native/state") {
        refreshRelayStatus();
        respond(HTTPResponse::json(stateReport()));
        return;
    }

    respond(HTTPResponse::text("nf", 404));
}

void AppDelegate::snapshotRemote(const std::filesystem::path& file, int attempts, std::chrono::milliseconds delay,
                                 std::function<void(HTTPResponse)> respond)
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainQueue::after(delay, [weak, file, attempts, respond = std::move(respond)]() mutable {
        auto self = weak.lock();
        const auto& window = self ? self->windows[WindowName::remote].window : nullptr;
        auto shot = window ? WidgetSnapshot::png(window->content()) : std::nullopt;
        if (shot) {
            respond(snapshotReply(file, shot->png, shot->width, shot->height));
        } else if (self && window && attempts > 1) {
            // The view was just rebuilt from a status change and has not been drawn yet.
            self->snapshotRemote(file, attempts - 1, std::chrono::milliseconds(100), std::move(respond));
        } else {
            respond(HTTPResponse::json(Json{{"error", "no remote"}}, 500));
        }
    });
}

Json AppDelegate::sentryReport()
{
    auto sentry = SentryServiceAPI::shared();
    return Json{{"optIn", isCrashReportingOptedIn()},
                {"noticeAck", sentry ? sentry->isNoticeAcked() : defaults->boolValue("sentryNoticeAck")},
                {"configured", sentry ? sentry->isConfigured() : false},
                {"started", sentry ? sentry->started() : false},
                {"crashedLastRun", sentry ? sentry->crashedLastRun() : false},
                {"eventsCaptured", sentry ? sentry->eventsCaptured() : 0},
                {"webContentTerminations", webContentTerminations},
                {"lastWebContentRecovery", lastWebContentRecovery.value_or(nullptr)}};
}

Json AppDelegate::remotePairingDebug(const EngineServer::Query& query)
{
    if (strictFlag(query, "reset")) {
        debugPairingElapsedOverride.reset();
        pairingWaitStartedAt = Clock::now();
    }
    if (auto elapsed = numberItem(query, "elapsed")) {
        debugPairingElapsedOverride = *elapsed;
    }
    if (networkWatcher) {
        if (strictFlag(query, "clearNetworkOverride")) {
            networkWatcher->setDebugOverride(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        } else if (auto ip = queryItem(query, "ip"); ip && !ip->empty()) {
            networkWatcher->setDebugOverride(ip, queryItem(query, "iface"), queryItem(query, "ssid"),
                                             looseFlag(query, "hotspot"));
        }
    }
    refreshRelayStatus();
    if (windows[WindowName::settings].view) {
        pushNativeInfo();
    }
    auto reply = pairingFields(status);
    reply["ok"] = true;
    return reply;
}

Json AppDelegate::stateReport()
{
    const auto& bundle = Bundle::main();
    auto release = AppReleaseVersion::current(bundle.info());
    auto catalogNotice =
        NativeInfo::catalogNotice(release, catalogRelease ? AppReleaseVersion::parse(*catalogRelease) : std::nullopt);
    Json updaterStatus = updater ? updater->statusDict() : Json::object();

    Json output = nullptr;
    if (const auto& shown = windows[WindowName::output].window; shown && shown->isAlive()) {
        output = Json{{"frame", Screens::frameText(0, 0, shown->width(), shown->height())},
                      {"screen", reportedScreen(*shown)}};
    }
    auto sentry = SentryServiceAPI::shared();
    Json sentryState{{"optIn", isCrashReportingOptedIn()},
                     {"started", sentry ? sentry->started() : false},
                     {"crashedLastRun", sentry ? sentry->crashedLastRun() : false},
                     {"eventsCaptured", sentry ? sentry->eventsCaptured() : 0}};
    Json numbers = Json::object();
    for (auto name :
         {WindowName::engine, WindowName::output, WindowName::remote, WindowName::settings, WindowName::greeting}) {
        numbers[std::string(name)] = windowNumber(windows[name].window);
    }
    Json screens = Json::array();
    for (const auto& screen : Screens::list()) {
        screens.push_back(Screens::frameText(screen.x, screen.y, screen.width, screen.height));
    }
    auto optionalNumber = [](const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); };

    Json report{
        {"version", bundle.infoValue("CFBundleShortVersionString").value_or("1.0")},
        {"build", bundle.infoValue("CFBundleVersion").value_or("")},
        {"buildSha", buildSha()},
        {"marketingVersion", release.marketingVersion},
        {"macBuild", optionalNumber(release.macBuild)},
        {"iosBuild", optionalNumber(release.iosBuild)},
        {"catalogRelease", catalogRelease.value_or(nullptr)},
        {"catalogNotice", catalogNotice ? Json(*catalogNotice) : Json(nullptr)},
        {"http", status.http},
        {"relay", status.relay},
        {"osc", status.osc},
        {"bonjour", status.bonjour},
        {"bonjourName", status.bonjourName},
        {"displays", status.displays},
        {"crowd", status.crowd},
        {"exportDir", exportService->exportDir().string()},
        {"outputWindow", output},
        {"screens", screens},
        {"midiForwarded", midi ? midi->messagesForwarded() : 0},
        {"webView", webViewState()},
        // Linux asks no system-wide permission for capture devices; the engine's pages get them without a prompt.
        {"privacy", Json{{"camera", "authorized"}, {"microphone", "authorized"}, {"screen", "notAuthorized"}}},
        {"sentry", sentryState},
        {"updater", updaterStatus},
        {"webContentRecovery", lastWebContentRecovery.value_or(nullptr)},
        {"windows", numbers},
    };
    report.update(pairingFields(status));
    return report;
}

} // namespace tazu
