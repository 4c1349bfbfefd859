// The test endpoints under "/api/native/": a local test harness evaluates script in the pages,
// takes snapshots, opens and closes windows and reads the state report. They exist only with the
// "debugHooks" default; the router hands them over only for loopback callers, on the main thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "tazu/kit/text/URL.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/ui/Screens.hpp"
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

} // namespace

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
            respond(HTTPResponse::json(Json{{"error", "no remote"}}, 500));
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
            if (auto error = writeReplacing(file, shot.png)) {
                respond(HTTPResponse::json(Json{{"error", "could not write " + file.string() + ": " + *error}}, 500));
                return;
            }
            respond(HTTPResponse::json(Json{{"file", file.string()}, {"w", shot.width}, {"h", shot.height}}));
        });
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

    if (path == "/api/native/state") {
        refreshRelayStatus();
        respond(HTTPResponse::json(stateReport()));
        return;
    }

    respond(HTTPResponse::text("nf", 404));
}

Json AppDelegate::stateReport()
{
    const auto& bundle = Bundle::main();
    auto release = AppReleaseVersion::current(bundle.info());
    Json updaterStatus = updater ? updater->statusDict() : Json::object();

    Json output = nullptr;
    if (const auto& shown = windows[WindowName::output].window; shown && shown->isAlive()) {
        output = Json{{"frame", Screens::frameText(0, 0, shown->width(), shown->height())},
                      {"screen", reportedScreen(*shown)}};
    }
    auto sentry = SentryServiceAPI::shared();
    Json sentryState{{"optIn", isCrashReportingOptedIn()},
                     {"started", sentry ? sentry->started() : false},
                     {"crashedLastRun", false},
                     {"eventsCaptured", 0}};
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

    return Json{
        {"version", bundle.infoValue("CFBundleShortVersionString").value_or("1.0")},
        {"build", bundle.infoValue("CFBundleVersion").value_or("")},
        {"buildSha", buildSha()},
        {"marketingVersion", release.marketingVersion},
        {"macBuild", optionalNumber(release.macBuild)},
        {"iosBuild", optionalNumber(release.iosBuild)},
        {"catalogRelease", catalogRelease.value_or(nullptr)},
        {"catalogNotice", nullptr},
        {"http", status.http},
        {"relay", status.relay},
        {"osc", status.osc},
        {"bonjour", status.bonjour},
        {"bonjourName", status.bonjourName},
        {"remoteURL", status.remoteURL},
        {"lanIP", status.lanIP},
        {"interfaceName", status.interfaceName},
        {"ssid", status.ssid ? Json(*status.ssid) : Json(nullptr)},
        {"isHotspot", status.isHotspot},
        {"networkLabel", status.networkLabel},
        {"pairingToken", status.pairingToken},
        {"pairingElapsedSeconds", status.pairingElapsedSeconds},
        {"showHotspotGuide", status.showHotspotGuide},
        {"displays", status.displays},
        {"remotes", status.remotes},
        {"crowd", status.crowd},
        {"exportDir", exportService->exportDir().string()},
        {"outputWindow", output},
        {"screens", screens},
        {"midiForwarded", 0},
        {"webView", webViewState()},
        // Linux asks no system-wide permission for capture devices; the engine's pages get them without a prompt.
        {"privacy", Json{{"camera", "authorized"}, {"microphone", "authorized"}, {"screen", "notAuthorized"}}},
        {"sentry", sentryState},
        {"updater", updaterStatus},
        {"webContentRecovery", lastWebContentRecovery.value_or(nullptr)},
        {"windows", numbers},
    };
}

} // namespace tazu
