#pragma once
// The one application delegate: has the services built once at launch (AppServices), wires them to
// the shell through hooks, opens the windows, keeps everything for the life of the process and runs
// the services' quit steps at quit. It and everything it owns are touched only on the main thread.
//
// Its operations are split over several files by concern: launch and quit (AppDelegate.cpp),
// windows and web views (AppDelegateWindows.cpp), status (AppDelegateStatus.cpp), the test
// endpoints (AppDelegateDebug.cpp) and the script bridge with the native information and the
// settings operations (AppDelegateBridge.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppConfig.hpp"
#include "app/AppServices.hpp"
#include "app/ServiceInterfaces.hpp"
#include "app/ServiceStatus.hpp"
#include "app/TestEndpoints.hpp"
#include "app/http/EngineServer.hpp"
#include "app/shell/OccludedOutputPump.hpp"
#include "app/shell/StudioImport.hpp"
#include "app/shell/WindowSlots.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ui/MenuBar.hpp"
#include "platform/ui/Window.hpp"
#include "platform/webview/WebView.hpp"
#include "platform/webview/WebViewHost.hpp"
#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class Application;
class EngineDropTarget;
class RemoteView;
class SettingsBridge;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    // Reads "debugHooks" and "offFront" from the defaults; every service is absent until launch.
    AppDelegate(std::shared_ptr<UserDefaults> defaults, Application& application);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Launch: the services, their hooks, the listeners and the windows (AppDelegate.cpp).
    void applicationDidFinishLaunching();
    // The services' quit steps, in order.
    void applicationWillTerminate();
    // A settings operation of a trusted page, handed over by the settings bridge (AppDelegateBridge.cpp).
    void handleSettingsMessage(const std::string& op, const Json& args, WebView* from);
    // The first "tab" query item of a settings page's address that has a value (AppDelegateWindows.cpp).
    static std::optional<std::string> settingsTab(const std::string& url);
    // The menu bar: five menus, and "Debug" before "Window" when mock MIDI is on (AppDelegateMenus.cpp).
    static std::vector<MenuBar::Menu> menuTable(bool midiMock);

private:
    using Clock = std::chrono::system_clock;

    // "http://localhost:<httpPort>/": the base of every engine page. Only after launch set `config`.
    std::string engineURL() const;
    // The bundle's "TAZUBuildSHA" when it is a non-empty text, else "dev".
    static std::string buildSha();
    // The default "showGreeting" when it exists, else true.
    bool shouldShowGreeting() const;
    // [{"id", "label"}] per audio capture device (sound-server sources that are not monitors).
    Json audioInputDevicesList() const;

    // ---- Windows and web views (AppDelegateWindows.cpp) ----
    // The shared web-view recipe: session, the three script-message handlers, the frame scheme and
    // the document-start scripts.
    WebView::Recipe makeConfiguration();
    void buildEngineWindow();
    // The shared recipe, whose finished engine page starts the spare engine view when there is none.
    WebView::Recipe engineRecipe();
    // Puts `view` in the engine window and hands it to everything that reaches the engine page.
    void adoptEngineView(std::shared_ptr<WebView> view);
    void restoreOutputWindow(const std::string& mode, std::optional<std::int64_t> screenIndex, bool fullscreen);
    // Always a new output window. `related` is the opener for a window.open call (the view is then
    // returned unloaded for WebKit to navigate); `url` is loaded when given.
    std::shared_ptr<WebView> presentOutputWindow(const WebView* related, const std::optional<std::string>& url,
                                                 std::optional<std::int64_t> screenIndex,
                                                 std::optional<bool> wantFullscreen);
    void syncOutputStateNow(bool open, std::optional<std::int64_t> screen, bool fullscreen);
    // Each returns the new web view only when it made one for a window.open call (`related` given).
    std::shared_ptr<WebView> presentSettings(const std::string& url, const WebView* related = nullptr);
    std::shared_ptr<WebView> presentExport(const std::string& url, const WebView* related = nullptr);
    std::shared_ptr<WebView> presentGreeting(const std::string& url, const WebView* related,
                                             const std::optional<std::string>& mode);
    void presentGreeting(const std::string& mode);
    void openAboutMenu();
    void openMcpSettings();
    // The router of a page's window.open calls.
    std::shared_ptr<WebView> routeWindowOpen(WebView& opener, const std::string& url);
    // Closes a secondary window as the user would ("output", "settings", "export", "greeting").
    void closeWindow(const std::string& name);
    // The open panel a page asks for through "tazuStudio": on the settings window for a watermark
    // when it is open, else on the engine window; the chosen file goes to the importer.
    void openStudioPanel(const std::string& dest);
    // {"op": "open", "dest": …} opens the panel after the handler has returned; anything else is ignored.
    static void handleStudioMessage(const std::weak_ptr<AppDelegate>& weak, const Json& body);
    // Keeps the update gate's view of full screen current whatever window changes.
    void observeFullscreen(const std::shared_ptr<Window>& window);

    // ---- Status (AppDelegateStatus.cpp) ----
    void refreshRelayStatus();
    void syncUpdaterActivity();
    // Rotates the pairing token (phones must pair again) and shows the new pairing everywhere.
    void resetRemotePairing();

    // ---- Test endpoints (AppDelegateDebug.cpp) ----
    // The row of the shell's or the services' test endpoints for the path; 404 "nf" when none.
    void debug(const std::string& path, const EngineServer::Query& query, const std::string& body,
               std::function<void(HTTPResponse)> respond);
    // The test-endpoint rows that act on windows and on the shell's own state.
    static const TestEndpointTable<AppDelegate>& testEndpoints();
    std::shared_ptr<WebView> debugWebView(const std::optional<std::string>& target) const;
    Json webViewState() const;
    Json stateReport();
    Json sentryReport();
    // A PNG of the pairing window after the delay, tried again while it has not been drawn.
    void snapshotRemote(const std::filesystem::path& file, int attempts, std::chrono::milliseconds delay,
                        std::function<void(HTTPResponse)> respond);
    // Steers the pairing wait and the network report; returns the pairing report.
    Json remotePairingDebug(const TestEndpointCall& call);

    // ---- Script bridge, native information, settings operations (AppDelegateBridge.cpp) ----
    static std::shared_ptr<SettingsBridge> makeSettingsBridge();
    // Gives the settings bridge its weak reference to this delegate (launch).
    void attachSettingsBridge();
    // A "vodaDazeruzo" message from a trusted page, handed to the settings bridge.
    void deliverSettingsMessage(WebView& from, const Json& body);
    Json nativeInfoDict();
    // The crash-reporting choice as the native information and the state report both give it.
    bool isCrashReportingOptedIn() const;
    Json mcpInfoDict();
    std::string nativeInfoScript();
    std::optional<std::string> showRestoreScript(bool force);
    // The document-start scripts: the native information, then the show restore when there is one.
    std::vector<std::string> userScripts(bool forceRestore);
    void installUserScripts(WebView& view, bool forceRestore);
    void pushNativeInfo();
    void openOutput();
    void openSettingsMenu();
    void openExportMenu();
    void chooseExportFolder();
    // The export-folder panel; `closed` runs once it has closed, whatever was chosen.
    void runExportFolderPanel(std::function<void()> closed);
    void revealExports();
    void showLog();
    void revealMcp();

    // ---- Web-view delegates, content recovery, occluded-output pump (AppDelegateWebContent.cpp) ----
    // Gives a recipe the delegates every web view shares: media, dialogs, panels, navigation.
    void installDelegates(WebView::Recipe& recipe);
    // Downloads of every view: destination, end and failure (launch).
    void installDownloadDelegate();
    void webContentProcessDidTerminate(WebView& view);
    void completeWebContentRecovery(const Json& info);
    // The spare engine view: hidden, parked on a tiny page of the engine's origin in a web process
    // of its own, so a crashed engine page comes back in a process that already runs.
    void startSpareEngineView();
    // A new engine view in the ready spare's web process, or nothing when no spare is ready.
    std::shared_ptr<WebView> spareEngineViewIfReady();
    void reloadEnginePage(WebView& crashed);
    // Starts or stops the pump from the video output's status.
    void syncOutputPumpTimer();
    void presentScriptDialog(WebView& view, WebView::ScriptDialog dialog);
    void runOpenPanel(WebView& view, WebView::FileRequest request);
    WebView::ResponsePolicy decideResponse(WebView& view, const WebView::ResponseInfo& response);
    void decideDownloadDestination(WebView* view, const std::string& suggestedName,
                                   std::function<void(std::optional<std::filesystem::path>)> decide);
    // The recorder's folder panel.
    void pickRecordFolder(const std::filesystem::path& current,
                          std::function<void(std::optional<std::filesystem::path>)> completion);
    bool isSettingsView(const WebView& view) const;

    // ---- Menus and actions (AppDelegateMenus.cpp) ----
    void buildMenu();
    void performMenuAction(const std::string& action);
    void checkForUpdates();
    void reloadEngine();
    void mockMidi();
    void installPlugin();
    void confirmResetRemotePairing();
    void showRemote();
    void hideApplication();

    // ---- Stored properties ----
    const std::shared_ptr<UserDefaults> defaults;
    std::optional<AppConfig> config;
    std::shared_ptr<AppServices> services; // every service, from launch on
    Clock::time_point pairingWaitStartedAt = Clock::now();
    std::optional<double> debugPairingElapsedOverride;
    std::string lastObservedNetworkKey;
    std::int64_t lastObservedRemoteCount = 0;
    ServiceStatus status;
    // The engine, output, settings, export, greeting and pairing windows, by name.
    WindowSlots windows;
    std::unique_ptr<RemoteView> remoteView;       // the pairing window's content, made on first use
    std::shared_ptr<EngineDropTarget> engineDrop; // files dropped onto the engine page
    const std::shared_ptr<SettingsBridge> settingsBridge;
    std::shared_ptr<StudioImport> studioImport;
    const bool debugHooks;
    const bool offFront;
    std::optional<Json> catalogRelease; // the newest published release's payload
    std::shared_ptr<OccludedOutputPump> outputPump;
    bool liveAudioActive = false;
    bool liveShowActive = false;
    bool forcedOutputFullscreen = false;
    std::optional<std::uint64_t> webContentTerminationNs;
    std::optional<Json> lastWebContentRecovery;
    std::int64_t webContentTerminations = 0;
    bool pendingOutputRestore = false;
    // The output was reloaded by the 10-second fallback before the engine page reported.
    bool outputRestoredWithoutReport = false;
    std::shared_ptr<WebView> spareEngineView;
    bool spareEngineReady = false; // its page has loaded

    // A window that an engine page opens by its page (settings, export, greeting; the pairing
    // window joins them when it lands): its slot, title, sizes, stored-size name, and how it is
    // presented when a page's window.open asks for it.
    struct PanelRow {
        std::string_view name;
        std::string_view page;
        std::string_view title;
        int width, height, minWidth, minHeight;
        std::string_view sizeName;
        std::shared_ptr<WebView> (AppDelegate::*present)(const std::string& url, const WebView* related);
    };
    static const PanelRow panelRows[3];
    static const PanelRow& panelRow(std::string_view name);
    std::shared_ptr<WebView> presentGreetingPage(const std::string& url, const WebView* related);
    // The row's window around `view`, kept in the row's slot until it closes.
    std::shared_ptr<WebView> openPanel(const PanelRow& row, const std::shared_ptr<WebView>& view,
                                       const std::string& title, bool front, const std::string& url,
                                       const WebView* related);

    void fatal(const std::string& message);
    // The hooks by which the services reach the shell, set between their build and their start.
    void wireServiceHooks();
    void wireServerHooks();
    // The download delegate, the video output's status to the pump, the recorder's folder panel.
    void wireShellHooks();
    EngineServer::OutputState resolveOutputState();
    // The frame scheme's tasks to the services' router, and the web-process extension.
    void serveFrameScheme();
    // ---- Updates (AppDelegateUpdater.cpp) ----
    // The update engine's dialogs and its quit request.
    void addUpdateDialogs(AppServices::Options& options);
    // The newest published release lands in catalogRelease.
    void wireReleaseCheck();
    void scheduleStatusTimer();

    Application& application_;
    MainQueue::Timer statusTimer_;
};

// A hook that runs only while the delegate lives.
template <typename F> auto whileAlive(const std::weak_ptr<AppDelegate>& weak, F&& action)
{
    return [weak, action = std::forward<F>(action)](auto&&... args) {
        if (auto self = weak.lock()) {
            action(*self, std::forward<decltype(args)>(args)...);
        }
    };
}

} // namespace tazu
