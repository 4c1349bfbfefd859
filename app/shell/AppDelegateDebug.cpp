// The shell's test endpoints under "/api/native/": a local test harness evaluates script in the
// pages, takes snapshots, opens and closes windows and reads the state report. The services' rows
// are declared in their folders; debug() looks the path up in both tables.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/EngineDrop.hpp"
#include "app/shell/NativeInfo.hpp"
#include "app/shell/PluginInstaller.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/folders/ReplaceFile.hpp"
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

HTTPResponse noWindow(const std::string& target)
{
    // A target of "output" gives status 404 and the error "no output window".
    return HTTPResponse::json(Json{{"error", "no " + target + " window"}}, 404);
}

// The window's screen in the screen list; the main screen when the window is on none yet, -1 when
// its screen is not in the list.
std::int64_t reportedScreen(const Window& window)
{
    if (!window.isOnAScreen()) {
        auto main = Screens::mainIndex(Screens::list());
        return main ? static_cast<std::int64_t>(*main) : -1;
    }
    // The screen index counts from 0, so -1 cannot be mistaken for a screen.
    auto screen = window.screenIndex();
    return screen ? static_cast<std::int64_t>(*screen) : -1;
}

Json windowNumber(const std::shared_ptr<Window>& window)
{
    // A window that does not exist reads as 0, so the key stays in the report with a number under
    // it.
    return window ? window->number() : 0;
}

// What the pairing window shows of the network and the remotes, as both debug reports give it.
Json pairingFields(const ServiceStatus& status)
{
    // An unknown network name is sent as null rather than as an empty string, so that a reader can
    // tell the two apart. Both remotePairingDebug and stateReport merge these keys into their top
    // level.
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
    // write returns an error text on failure and nothing on success, so a true condition here is
    // the failing case. The text goes into the 500 reply together with the path.
    if (auto error = ReplaceFile{}.write(file, png)) {
        return HTTPResponse::json(Json{{"error", "could not write " + file.string() + ": " + *error}}, 500);
    }
    return HTTPResponse::json(Json{{"file", file.string()}, {"w", width}, {"h", height}});
}

} // namespace

// Finds the page a test call is aimed at. The result can be null when the named window is known
// but has no page at the moment, so each caller has to test it before use.
std::shared_ptr<WebView> AppDelegate::debugWebView(const std::optional<std::string>& target) const
{
    if (!target) {
        return windows[WindowName::engine].view;
    }
    // The greeting window also answers to "about"; other targets are looked up by their window
    // name as given.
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
    // The engine host's own state is the base object and the two health keys are added to it, so
    // they replace keys of the same name.
    Json state = engineHost ? engineHost->hostingState() : Json::object();
    state["healthy"] = engineHost ? engineHost->isHealthy() : false;
    // Null means there is no output host, while false means there is one and it is unhealthy. A
    // missing engine host, in contrast, is reported as false in the line above.
    state["outputHealthy"] = outputHost ? Json(outputHost->isHealthy()) : Json(nullptr);
    return state;
}

void AppDelegate::debug(const std::string& path, const EngineServer::Query& query, const std::string& body,
                        std::function<void(HTTPResponse)> respond)
{
    // The call takes a copy of respond, which leaves the original usable for the 404 below.
    const TestEndpointCall call{path, query, body, respond};
    // The shell's table is tried first, so a path present in both is answered by the shell. The
    // services' table is consulted only if that finds nothing and the services exist.
    if (runTestEndpoint(testEndpoints(), *this, call) || (services && services->testEndpoints().run(call))) {
        return;
    }
    respond(HTTPResponse::text("nf", 404));
}

namespace {

using Call = TestEndpointCall;

void replyOK(const Call& call)
{
    call.reply(Json{{"ok", true}});
}

} // namespace

const TestEndpointTable<AppDelegate>& AppDelegate::testEndpoints()
{
    // The table is built once, on the first call, and then shared. Its handlers capture nothing
    // and receive the delegate as an argument, so they hold no pointer to it between calls.
    static const TestEndpointTable<AppDelegate> table = {
        {"/api/native/eval",
         [](AppDelegate& app, const Call& call) {
             auto target = call.item("target");
             auto view = app.debugWebView(target);
             if (!view) {
                 call.respond(noWindow(target.value_or("engine")));
                 return;
             }
             // The body becomes the inside of an async function, so it may use await and must use
             // return to give a value. A body of "return {a: 1 + 1}" answers {"a":2}. The
             // request's bytes are repaired to valid UTF-8 before they go into the script.
             auto script = "return JSON.stringify(await (async () => { " + UTF8::repaired(call.body) + " })());";
             // The result can arrive after this handler has returned, when the call is no longer
             // there; the callback therefore keeps its own copy of respond.
             view->callAsyncFunction(script, [respond = call.respond](WebView::ScriptResult result) {
                 if (result.error) {
                     respond(HTTPResponse::json(Json{{"error", *result.error}}, 500));
                     return;
                 }
                 // The text is already JSON from JSON.stringify, so the reply is put together by
                 // hand. Passing it as a string through HTTPResponse::json would encode it a
                 // second time.
                 HTTPResponse reply;
                 reply.status = 200;
                 reply.headers = {{"Content-Type", "application/json"}};
                 // JSON.stringify yields undefined for a body that returns nothing; a result
                 // without text is answered as null, which keeps the reply valid JSON.
                 reply.body = result.text.value_or("null");
                 respond(std::move(reply));
             });
         }},
        {"/api/native/studioImport",
         [](AppDelegate& app, const Call& call) {
             auto file = call.item("path");
             // A missing and an empty path are refused alike, before anything is logged or
             // delivered.
             if (!file || file->empty()) {
                 call.respond(HTTPResponse::json(Json{{"ok", false}, {"error", "path"}}, 400));
                 return;
             }
             const auto dest = call.item("dest").value_or("studio");
             // Only the last part of the path is logged: /tmp/a/clip.mov appears as clip.mov.
             AppLog::log("studio import: injected " + std::filesystem::path(*file).filename().string() +
                         " dest=" + dest);
             app.studioImport->deliver(
                 {*file}, dest, [respond = call.respond](const Json& reply) { respond(HTTPResponse::json(reply)); });
         }},
        {"/api/native/snapshot",
         [](AppDelegate& app, const Call& call) {
             std::filesystem::path file = call.item("path").value_or("/tmp/tazu-snap.png");
             auto target = call.item("target").value_or("engine");
             // This has to be handled before debugWebView, which maps the pairing window to the
             // engine page and would lead to a picture of the wrong window.
             if (target == "remote") {
                 app.showRemote();
                 // The first try waits 500 ms and each of the nine possible retries 100 ms, so a
                 // failure is reported after 1400 ms at the earliest.
                 app.snapshotRemote(file, 10, std::chrono::milliseconds(500), call.respond);
                 return;
             }
             auto view = app.debugWebView(target);
             if (!view) {
                 call.respond(noWindow(target));
                 return;
             }
             view->snapshot([respond = call.respond, file](WebView::Snapshot shot) {
                 // An empty image counts as a failure even without an error text; the reply then
                 // carries "nil" as the error.
                 if (shot.error || shot.png.empty()) {
                     respond(HTTPResponse::json(Json{{"error", shot.error.value_or("nil")}}, 500));
                     return;
                 }
                 respond(snapshotReply(file, shot.png, shot.width, shot.height));
             });
         }},
        {"/api/native/click",
         [](AppDelegate& app, const Call& call) {
             auto view = app.debugWebView(call.item("target"));
             auto x = call.number("x");
             auto y = call.number("y");
             // The click is attempted only when the page and both coordinates are present. A
             // missing value and a click that yields no point both end in the same 400 reply.
             auto point = view && x && y ? SyntheticInput::click(view->widget(), *x, *y) : std::nullopt;
             if (!point) {
                 call.respond(HTTPResponse::json(Json{{"error", "no window or bad x/y"}}, 400));
                 return;
             }
             call.reply(Json{{"ok", true}, {"window", WidgetWindow::typeName(view->widget())}, {"point", *point}});
         }},
        {"/api/native/key",
         [](AppDelegate& app, const Call& call) {
             auto view = app.debugWebView(call.item("target"));
             auto code = call.keyCode();
             // The characters are optional; an empty string stands in for them when the query has
             // none.
             auto keysym = code ? SyntheticInput::keysymFor(*code, call.item("chars").value_or("")) : std::nullopt;
             // The conditions run left to right, so the key is sent only once the page and the key
             // symbol are known. A failed send is answered like a bad code.
             if (!view || !keysym || !SyntheticInput::key(view->widget(), *keysym)) {
                 call.respond(HTTPResponse::json(Json{{"error", "no window or bad code"}}, 400));
                 return;
             }
             replyOK(call);
         }},
        {"/api/native/drop",
         [](AppDelegate& app, const Call& call) {
             auto file = call.item("path");
             auto x = call.number("x");
             auto y = call.number("y");
             if (!file || !x || !y) {
                 call.respond(HTTPResponse::json(Json{{"error", "path,x,y"}}, 400));
                 return;
             }
             // The drop goes through the delegate's engineDrop, and its report is sent through a
             // copied respond that does not depend on the call still being there.
             DebugDrop::perform(*file, *x, *y, app.engineDrop,
                                [respond = call.respond](Json report) { respond(HTTPResponse::json(report)); });
         }},
        {"/api/native/ui-events",
         [](AppDelegate&, const Call& call) { call.reply(UIProbe::shared().drain(call.strictFlag("clear"))); }},
        {"/api/native/ui-dismiss",
         [](AppDelegate&, const Call& call) {
             // The reply gives what dismissAll returned, so the harness can see the effect of the
             // call.
             call.reply(Json{{"dismissed", UIProbe::shared().dismissAll(call.strictFlag("ok"))}});
         }},
        {"/api/native/toggle-window-fullscreen",
         [](AppDelegate& app, const Call& call) {
             app.windows[WindowName::engine].window->toggleFullscreen();
             replyOK(call);
         }},
        {"/api/native/open-output",
         [](AppDelegate& app, const Call& call) {
             // The reply confirms that the request was made, not that the window is open:
             // openOutput only hands a script to the engine page.
             app.openOutput();
             replyOK(call);
         }},
        {"/api/native/close-output",
         [](AppDelegate& app, const Call& call) {
             app.closeWindow("output");
             replyOK(call);
         }},
        {"/api/native/open-settings",
         [](AppDelegate& app, const Call& call) {
             auto url = app.engineURL() + "settings.html";
             // An empty tab is treated like a missing one, and the page opens without a query. A
             // given name is percent-encoded so that characters such as & or # stay part of the
             // value.
             if (auto tab = call.item("tab"); tab && !tab->empty()) {
                 url += "?tab=" + URL::percentEncoded(*tab);
             }
             app.presentSettings(url);
             replyOK(call);
         }},
        {"/api/native/close-settings",
         [](AppDelegate& app, const Call& call) {
             app.closeWindow("settings");
             replyOK(call);
         }},
        {"/api/native/open-export",
         [](AppDelegate& app, const Call& call) {
             app.presentExport(app.engineURL() + "export.html");
             replyOK(call);
         }},
        {"/api/native/close-export",
         [](AppDelegate& app, const Call& call) {
             app.closeWindow("export");
             replyOK(call);
         }},
        {"/api/native/close-engine",
         [](AppDelegate& app, const Call& call) {
             app.closeWindow("engine");
             replyOK(call);
         }},
        {"/api/native/reset-pairing",
         [](AppDelegate& app, const Call& call) {
             app.resetRemotePairing();
             call.reply(Json{{"ok", true}, {"rotated", true}});
         }},
        {"/api/native/show-remote",
         [](AppDelegate& app, const Call& call) {
             // showRemote comes before the reply is built, so the status fields below are read
             // after it has run.
             app.showRemote();
             call.reply(Json{{"ok", true},
                             {"url", app.status.remoteURL},
                             {"lanIP", app.status.lanIP},
                             {"networkLabel", app.status.networkLabel},
                             {"showHotspotGuide", app.status.showHotspotGuide}});
         }},
        {"/api/native/remote-pairing-debug",
         [](AppDelegate& app, const Call& call) { call.reply(app.remotePairingDebug(call)); }},
        {"/api/native/install-plugin",
         [](AppDelegate& app, const Call& call) {
             const auto root = app.config->pluginInstallRoot;
             // Moving items to the trash is passed in as a callback, which keeps the installer
             // apart from the desktop call. The same result then feeds both the log line and the
             // reply.
             auto result = PluginInstaller::install(root, Bundle::main().pluginsDir(),
                                                    [](const std::filesystem::path& item, std::string* error) {
                                                        return Workspace::moveToTrash(item, error);
                                                    });
             AppLog::log(PluginInstaller::logLine(root, result));
             call.reply(Json{{"installed", result.installed}, {"trashed", result.trashed}, {"errors", result.errors}});
         }},
        {"/api/native/set-activity",
         [](AppDelegate& app, const Call& call) {
             // Each flag is applied only when the query has it. A call with audioActive alone
             // changes that one value and leaves the output and show flags as earlier calls or the
             // app set them.
             if (auto flag = call.looseFlag("outputFullscreen")) {
                 app.forcedOutputFullscreen = *flag;
             }
             if (auto flag = call.looseFlag("audioActive")) {
                 app.liveAudioActive = *flag;
             }
             if (auto flag = call.looseFlag("showLive")) {
                 app.liveShowActive = *flag;
             }
             // The updater has to be told after the flags change and before its status is read, so
             // that the reply reflects the activity just set. Without an updater the reply is an
             // empty object.
             app.syncUpdaterActivity();
             const auto& updater = app.services->updater;
             call.reply(updater ? updater->statusDict() : Json::object());
         }},
        {"/api/native/sentry-status", [](AppDelegate& app, const Call& call) { call.reply(app.sentryReport()); }},
        {"/api/native/state",
         [](AppDelegate& app, const Call& call) {
             // stateReport reads the status as it stands and does not refresh it, so this must run
             // first.
             app.refreshRelayStatus();
             call.reply(app.stateReport());
         }},
    };
    return table;
}

void AppDelegate::snapshotRemote(const std::filesystem::path& file, int attempts, std::chrono::milliseconds delay,
                                 std::function<void(HTTPResponse)> respond)
{
    // The weak pointer lets the delegate go away during the wait; the waiting call then still gets
    // an answer, the 500 at the end.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The lambda is mutable because respond is moved out of it into the next try. Each run either
    // answers or schedules one further try, so respond is called once in all.
    MainQueue::after(delay, [weak, file, attempts, respond = std::move(respond)]() mutable {
        auto self = weak.lock();
        // The conditional yields a new shared pointer, not a reference into the window table, so
        // the window object stays alive until this run ends.
        const auto& window = self ? self->windows[WindowName::remote].window : nullptr;
        auto shot = window ? WidgetSnapshot::png(window->content()) : std::nullopt;
        if (shot) {
            // A picture that was taken but cannot be written is answered with the write error from
            // snapshotReply and is not tried again.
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
    // This works without a reporting service too: the choice and the acknowledged notice then come
    // from the defaults, and the service's other fields read false or 0. The two web content
    // fields belong to the delegate and do not depend on the service.
    return Json{{"optIn", isCrashReportingOptedIn()},
                {"noticeAck", sentry ? sentry->isNoticeAcked() : defaults->boolValue("sentryNoticeAck")},
                {"configured", sentry ? sentry->isConfigured() : false},
                {"started", sentry ? sentry->started() : false},
                {"crashedLastRun", sentry ? sentry->crashedLastRun() : false},
                {"eventsCaptured", sentry ? sentry->eventsCaptured() : 0},
                {"webContentTerminations", webContentTerminations},
                {"lastWebContentRecovery", lastWebContentRecovery.value_or(nullptr)}};
}

Json AppDelegate::remotePairingDebug(const TestEndpointCall& call)
{
    // The reset is handled before the elapsed value, so a call with both restarts the wait and
    // then applies the new override. In the other order the reset would wipe the value just given.
    if (call.strictFlag("reset")) {
        debugPairingElapsedOverride.reset();
        pairingWaitStartedAt = Clock::now();
    }
    if (auto elapsed = call.number("elapsed")) {
        debugPairingElapsedOverride = *elapsed;
    }
    if (const auto& watcher = services->networkWatcher) {
        // Clearing wins over setting: when the flag is given, an ip in the same query is ignored.
        // Without the flag, interface, network name and hotspot count only together with a
        // non-empty ip.
        if (call.strictFlag("clearNetworkOverride")) {
            watcher->setDebugOverride(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        } else if (auto ip = call.item("ip"); ip && !ip->empty()) {
            watcher->setDebugOverride(ip, call.item("iface"), call.item("ssid"), call.looseFlag("hotspot"));
        }
    }
    // The refresh follows all the changes above, so that the pushed information and the reply are
    // built from the new values.
    refreshRelayStatus();
    // The push is tied to an open settings page, but pushNativeInfo then serves the other open
    // pages on its list as well.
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
    // The notice is derived from the running release and the catalogue's; with no catalogue
    // release known, an empty value is passed for it.
    auto catalogNotice =
        NativeInfo::catalogNotice(release, catalogRelease ? AppReleaseVersion::parse(*catalogRelease) : std::nullopt);
    Json updaterStatus = services->updater ? services->updater->statusDict() : Json::object();

    // The entry stays null unless the output window exists and is still alive; a window object may
    // remain after its window is gone.
    Json output = nullptr;
    if (const auto& shown = windows[WindowName::output].window; shown && shown->isAlive()) {
        // The position is written as 0, 0 whatever the window's place, so only the width and
        // height tell something about it. The screen it is on is given separately.
        output = Json{{"frame", Screens::frameText(0, 0, shown->width(), shown->height())},
                      {"screen", reportedScreen(*shown)}};
    }
    auto sentry = SentryServiceAPI::shared();
    Json sentryState{{"optIn", isCrashReportingOptedIn()},
                     {"started", sentry ? sentry->started() : false},
                     {"crashedLastRun", sentry ? sentry->crashedLastRun() : false},
                     {"eventsCaptured", sentry ? sentry->eventsCaptured() : 0}};
    // Windows that are not open are listed too, with the number 0. The export panel is not part of
    // this list.
    Json numbers = Json::object();
    for (auto name :
         {WindowName::engine, WindowName::output, WindowName::remote, WindowName::settings, WindowName::greeting}) {
        numbers[std::string(name)] = windowNumber(windows[name].window);
    }
    Json screens = Json::array();
    for (const auto& screen : Screens::list()) {
        // The same text form as for the output window's frame, but here with the screen's real
        // position, so that several screens can be told apart.
        screens.push_back(Screens::frameText(screen.x, screen.y, screen.width, screen.height));
    }
    // An absent build number is reported as null, so its key is present in every report.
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
        {"exportDir", services->exportService->exportDir().string()},
        {"outputWindow", output},
        {"screens", screens},
        {"midiForwarded", services->midi ? services->midi->messagesForwarded() : 0},
        {"webView", webViewState()},
        // Linux asks no system-wide permission for capture devices; the engine's pages get them without a prompt.
        {"privacy", Json{{"camera", "authorized"}, {"microphone", "authorized"}, {"screen", "notAuthorized"}}},
        {"sentry", sentryState},
        {"updater", updaterStatus},
        {"webContentRecovery", lastWebContentRecovery.value_or(nullptr)},
        {"windows", numbers},
    };
    // update merges the pairing fields into the top level and overwrites equal keys. A key added
    // to the report above under one of those names would be lost here.
    report.update(pairingFields(status));
    return report;
}

} // namespace tazu
