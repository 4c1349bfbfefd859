// Windows and web views: the shared web-view recipe, the engine, output, settings, export and
// greeting windows, the output window's screen and full screen, and the router of window.open.
#include <gtk/gtk.h>

#include "app/shell/AppDelegate.hpp"
#include "app/AppLog.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"
#include "tazu/kit/shell/OutputScreenChoice.hpp"

namespace tazu {
namespace {

struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
};

// The parts of an absolute URL that the router and the trust check look at.
std::optional<URLParts> splitURL(const std::string& url)
{
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    URLParts parts;
    parts.scheme = url.substr(0, schemeEnd);
    auto authorityStart = schemeEnd + 3;
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    auto authority = url.substr(authorityStart,
                                authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        parts.port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
    }
    parts.host = authority;
    if (authorityEnd != std::string::npos) {
        auto rest = url.substr(authorityEnd);
        rest = rest.substr(0, rest.find('#'));
        auto question = rest.find('?');
        parts.path = rest.substr(0, question);
        if (question != std::string::npos) {
            parts.query = rest.substr(question + 1);
        }
    }
    return parts;
}

bool isLocalHost(const std::string& host)
{
    return host == "localhost" || host == "127.0.0.1";
}

std::string percentEncoded(const std::string& text)
{
    char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = escaped != nullptr ? escaped : "";
    g_free(escaped);
    return out;
}

std::string percentDecoded(const std::string& text)
{
    char* unescaped = g_uri_unescape_string(text.c_str(), nullptr);
    std::string out = unescaped != nullptr ? unescaped : text;
    g_free(unescaped);
    return out;
}

std::string greetingTitle(const std::string& mode)
{
    return mode == "splash" ? "TAZU" : "About TAZU";
}

} // namespace

// ---- The shared recipe ----

WebView::Recipe AppDelegate::makeConfiguration()
{
    auto env = UserFolders::currentEnvironment();
    WebView::configureSession(UserFolders::dataHome(env) / "tazu" / "webkit",
                              UserFolders::cacheHome(env) / "tazu" / "webkit");
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const auto port = config->httpPort;

    WebView::Recipe recipe;
    recipe.applicationVersion = Bundle::main().infoString("CFBundleShortVersionString").value_or("1.0");
    recipe.documentStartScripts = userScripts(false);
    // Only the engine's own pages reach the handlers (and get camera and microphone).
    recipe.isTrustedPage = [port](const std::string& url) { return EngineOrigin::contains(url, port); };
    recipe.onScriptMessage = [weak](WebView& from, const std::string& handler, const Json& body) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (handler == "vodaDazeruzo") {
            self->deliverSettingsMessage(from, body);
        }
        // "tazuMidi" and "tazuStudio" reach the MIDI bridge and the studio importer once those exist.
    };
    recipe.onCreate = [weak](WebView& opener, const std::string& url) -> std::shared_ptr<WebView> {
        auto self = weak.lock();
        return self ? self->routeWindowOpen(opener, url) : nullptr;
    };
    recipe.onWebProcessTerminated = [](WebView& view) {
        AppLog::log("webview: web content process ended for " + view.uri());
    };
    // The "tazu-frame" scheme is registered by the video output service; without it there is none.
    return recipe;
}

namespace {

// Keeps the update gate's view of full screen current whatever window changes.
void observeFullscreen(const std::shared_ptr<Window>& window, const std::weak_ptr<AppDelegate>& weak)
{
    auto* boxed = new std::weak_ptr<AppDelegate>(weak);
    g_signal_connect_data(
        window->gtkWindow(), "notify::fullscreened", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<AppDelegate>*>(data)->lock()) {
                self->syncUpdaterActivity();
            }
        }),
        boxed, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppDelegate>*>(data); },
        GConnectFlags(0));
}

} // namespace

// ---- Engine window ----

void AppDelegate::buildEngineWindow()
{
    webView = WebView::make(makeConfiguration());
    auto screens = Screens::list();
    auto main = Screens::mainIndex(screens);
    Window::Options options;
    options.title = "TAZU";
    options.defaults = defaults;
    if (offFront) {
        options.width = 1280;
        options.height = 720;
    } else {
        options.width = main ? std::max(320, screens[*main].width - 80) : 1440;
        options.height = main ? std::max(240, screens[*main].height - 80) : 900;
        options.sizeName = "DEDOZodada";
    }
    window = Window::make(options);
    webViewHost = WebViewHost::install(webView, *window);
    observeFullscreen(window, weak_from_this());
    window->present(!offFront);
    webView->load(engineURL());
}

// ---- Output window ----

void AppDelegate::restoreOutputWindow(const std::string& mode, std::optional<std::int64_t> screenIndex, bool fullscreen)
{
    auto url = engineURL() + "output.html?output=1&mode=" + percentEncoded(mode);
    if (outputWindow && outputWebView) {
        outputWebView->load(url);
        outputWindow->present(!offFront);
        return;
    }
    presentOutputWindow(nullptr, url, screenIndex, fullscreen);
}

std::shared_ptr<WebView> AppDelegate::presentOutputWindow(const WebView* related, const std::optional<std::string>& url,
                                                          std::optional<std::int64_t> screenIndex,
                                                          std::optional<bool> wantFullscreen)
{
    auto view = WebView::make(makeConfiguration(), related);

    auto screens = Screens::list();
    auto main = Screens::mainIndex(screens);
    std::optional<std::int64_t> stored;
    if (defaults->exists("outputScreen")) {
        stored = defaults->integer("outputScreen");
    }
    auto index = OutputScreenChoice::preferredIndex(screenIndex, stored, config->outputScreen);
    auto chosen = OutputScreenChoice::choose(index, screens.size(), main);
    auto placement = OutputScreenChoice::place(chosen, main, chosen ? screens[*chosen].width : 0,
                                               chosen ? screens[*chosen].height : 0);

    Window::Options options;
    options.title = "TAZU Output";
    options.width = placement.width;
    options.height = placement.height;
    options.keepWhenClosed = true;
    auto created = Window::make(options);
    auto host = WebViewHost::install(view, *created);
    view->setBackground(0, 0, 0);
    observeFullscreen(created, weak_from_this());
    created->present(!offFront);

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    created->onClose = [weak] {
        if (auto self = weak.lock()) {
            self->outputWindow.reset();
            self->outputWebView.reset();
            self->outputWebViewHost.reset();
            self->syncOutputStateNow(false, std::nullopt, false);
            self->syncUpdaterActivity();
        }
    };
    outputWindow = created;
    outputWebView = view;
    outputWebViewHost = host;
    if (url) {
        view->load(*url);
    }

    bool wish = wantFullscreen.value_or(!placement.onMainDisplay);
    if (wish && !offFront) {
        std::weak_ptr<Window> target = created;
        MainQueue::after(std::chrono::milliseconds(300), [target, chosen] {
            if (auto w = target.lock(); w && w->isVisible() && !w->isFullscreen()) {
                if (chosen) {
                    w->fullscreenOn(*chosen);
                } else {
                    w->toggleFullscreen();
                }
            }
        });
    }
    std::optional<std::int64_t> recorded;
    if (chosen) {
        recorded = static_cast<std::int64_t>(*chosen);
    }
    syncOutputStateNow(true, recorded, wish && !offFront);
    AppLog::log("output window on screen " + std::to_string(recorded.value_or(-1)) + " (" +
                (placement.onMainDisplay ? "main display, windowed" : "second display, fullscreen") + ")");
    return view;
}

void AppDelegate::syncOutputStateNow(bool open, std::optional<std::int64_t> screen, bool fullscreen)
{
    if (!showState) {
        return;
    }
    auto snapshot = showState->load();
    if (!snapshot) {
        return;
    }
    snapshot->outputOpen = open;
    if (screen) {
        snapshot->outputScreen = screen;
    }
    snapshot->outputFullscreen = fullscreen;
    snapshot->cleanExit = false;
    snapshot->updatedAt = ShowStatePersistence::now();
    showState->update(*snapshot, true);
}

// ---- Settings, export and greeting windows ----

namespace {

struct SecondaryWindow {
    std::string title;
    int width = 0, height = 0, minWidth = 0, minHeight = 0;
    std::string sizeName;
};

} // namespace

std::optional<std::string> AppDelegate::settingsTab(const std::string& url)
{
    auto parts = splitURL(url);
    if (!parts || parts->query.empty()) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= parts->query.size()) {
        auto end = std::min(parts->query.find('&', start), parts->query.size());
        auto item = parts->query.substr(start, end - start);
        auto equals = item.find('=');
        if (percentDecoded(item.substr(0, equals)) == "tab") {
            if (equals == std::string::npos) {
                return std::nullopt;
            }
            return percentDecoded(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

const AppDelegate::Panel AppDelegate::settingsPanel = {&AppDelegate::settingsWindow, &AppDelegate::settingsWebView,
                                                       &AppDelegate::settingsWebViewHost};
const AppDelegate::Panel AppDelegate::exportPanel = {&AppDelegate::exportWindow, &AppDelegate::exportWebView,
                                                     &AppDelegate::exportWebViewHost};
const AppDelegate::Panel AppDelegate::greetingPanel = {&AppDelegate::greetingWindow, &AppDelegate::greetingWebView,
                                                       &AppDelegate::greetingWebViewHost};

// A settings, export or greeting window around `view`, kept in the panel's members until it closes.
std::shared_ptr<WebView> AppDelegate::openPanel(const Panel& panel, const std::shared_ptr<WebView>& view,
                                                Window::Options options, bool front, const std::string& url,
                                                const WebView* related)
{
    options.defaults = defaults;
    options.keepWhenClosed = true;
    auto created = Window::make(options);
    this->*panel.host = WebViewHost::install(view, *created);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    created->onClose = [weak, panel] {
        if (auto self = weak.lock()) {
            ((*self).*panel.window).reset();
            ((*self).*panel.webView).reset();
            ((*self).*panel.host).reset();
        }
    };
    observeFullscreen(created, weak);
    this->*panel.window = created;
    this->*panel.webView = view;
    created->present(front);
    if (related != nullptr) {
        return view;
    }
    view->load(url);
    return nullptr;
}

namespace {

bool showsPage(const std::shared_ptr<WebView>& view, const char* page)
{
    auto parts = splitURL(view->uri());
    return parts && parts->path.find(page) != std::string::npos;
}

} // namespace

std::shared_ptr<WebView> AppDelegate::presentSettings(const std::string& url, const WebView* related)
{
    if (settingsWindow && settingsWebView) {
        if (showsPage(settingsWebView, "settings.html")) {
            if (auto tab = settingsTab(url)) {
                settingsWebView->evaluate(
                    "document.getElementById('settings-app')?.dispatchEvent(new CustomEvent('settings-tab', { "
                    "detail: " +
                    Json(*tab).dump(-1, ' ', false, Json::error_handler_t::replace) + ", bubbles: true }))");
            }
            settingsWindow->present(!offFront);
        } else {
            settingsWebView->load(url);
            settingsWindow->present(true);
        }
        return nullptr;
    }
    auto view = WebView::make(makeConfiguration(), related);
    Window::Options options;
    options.title = "Settings";
    options.width = 780;
    options.height = 640;
    options.minWidth = 620;
    options.minHeight = 480;
    options.sizeName = "VODADazeruzo";
    return openPanel(settingsPanel, view, options, !offFront, url, related);
}

std::shared_ptr<WebView> AppDelegate::presentExport(const std::string& url, const WebView* related)
{
    if (exportWindow && exportWebView) {
        if (showsPage(exportWebView, "export.html")) {
            exportWindow->present(!offFront);
        } else {
            exportWebView->load(url);
            exportWindow->present(!offFront);
        }
        return nullptr;
    }
    auto view = WebView::make(makeConfiguration(), related);
    Window::Options options;
    options.title = "Export";
    options.width = 840;
    options.height = 720;
    options.minWidth = 680;
    options.minHeight = 520;
    options.sizeName = "DOREVevuru";
    return openPanel(exportPanel, view, options, !offFront, url, related);
}

std::shared_ptr<WebView> AppDelegate::presentGreeting(const std::string& url, const WebView* related,
                                                      const std::optional<std::string>& mode)
{
    auto parts = splitURL(url);
    auto chosenMode =
        mode.value_or(parts && parts->query.find("mode=splash") != std::string::npos ? "splash" : "about");
    if (greetingWindow && greetingWebView) {
        greetingWebView->load(url);
        greetingWindow->setTitle(greetingTitle(chosenMode));
        greetingWindow->present(true);
        return nullptr;
    }
    auto view = WebView::make(makeConfiguration(), related);
    view->setBackground(7.0 / 255, 6.0 / 255, 12.0 / 255);
    Window::Options options;
    options.title = greetingTitle(chosenMode);
    options.width = 1000;
    options.height = 740;
    options.minWidth = 720;
    options.minHeight = 520;
    options.sizeName = "RIDAZazevori";
    return openPanel(greetingPanel, view, options, true, url, related);
}

void AppDelegate::presentGreeting(const std::string& mode)
{
    presentGreeting(engineURL() + "about.html?mode=" + percentEncoded(mode), nullptr, mode);
}

void AppDelegate::openAboutMenu()
{
    presentGreeting(std::string("about"));
}

void AppDelegate::openMcpSettings()
{
    presentSettings(engineURL() + "settings.html?tab=ai");
}

void AppDelegate::closeWindow(const std::string& name)
{
    std::shared_ptr<Window> target = name == "output"     ? outputWindow
                                     : name == "settings" ? settingsWindow
                                     : name == "export"   ? exportWindow
                                     : name == "greeting" ? greetingWindow
                                                          : nullptr;
    if (target) {
        target->close();
    }
}

// ---- window.open ----

std::shared_ptr<WebView> AppDelegate::routeWindowOpen(WebView& opener, const std::string& url)
{
    if (url.empty()) {
        return nullptr;
    }
    auto parts = splitURL(url);
    if (!parts || !isLocalHost(parts->host)) {
        // Only web addresses are handed to the browser; anything else is dropped.
        if (!Workspace::openWebAddress(url)) {
            AppLog::log("window.open refused for " + url);
        }
        return nullptr;
    }
    if (parts->path.find("settings.html") != std::string::npos) {
        return presentSettings(url, &opener);
    }
    if (parts->path.find("export.html") != std::string::npos) {
        return presentExport(url, &opener);
    }
    if (parts->path.find("about.html") != std::string::npos) {
        return presentGreeting(url, &opener, std::nullopt);
    }
    if (outputWindow && outputWebView) {
        outputWebView->load(url);
        outputWindow->present(true);
        return nullptr;
    }
    return presentOutputWindow(&opener, std::nullopt, std::nullopt, std::nullopt);
}

} // namespace tazu
