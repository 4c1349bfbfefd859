// Windows and web views: the shared web-view recipe, the engine, output, settings, export and
// greeting windows, the output window's screen and full screen, and the router of window.open.
#include <stdexcept>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/EngineDrop.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/media/Libav.hpp"
#include "platform/ui/FilePanel.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"
#include "tazu/kit/shell/OutputScreenChoice.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"

namespace tazu {
namespace {

std::string greetingTitle(const std::string& mode)
{
    return mode == "splash" ? "TAZU" : "About TAZU";
}

} // namespace

// The destination decides the parent window, the prompt and the accepted extensions. A watermark
// pick attaches to the settings window when that exists; every other case uses the engine window,
// and with no engine window either the panel has no parent.
void AppDelegate::openStudioPanel(const std::string& dest)
{
    const bool watermark = dest == "watermark";
    std::shared_ptr<Window> host;
    if (watermark && windows[WindowName::settings].window) {
        host = windows[WindowName::settings].window;
    } else {
        host = windows[WindowName::engine].window;
    }
    if (host) {
        AppLog::log("studio import: open panel dest=" + dest + " sheet on \"" + FilePanel::titleOf(*host) + "\"");
    } else {
        AppLog::log("studio import: open panel dest=" + dest + " free-standing");
    }
    const auto& accepted = StudioImport::acceptedExtensions(dest);
    const std::string message =
        watermark ? "Choose a PNG or SVG logo for the watermark" : "Choose an SVG logo or a GLB / GLTF model";
    // The panel holds the importer weakly and so does not keep it alive. A cancelled panel brings
    // no file, and then nothing is delivered.
    std::weak_ptr<StudioImport> importer = studioImport;
    FilePanel::chooseFile(message, std::vector<std::string>(accepted.begin(), accepted.end()), host.get(),
                          [importer, dest](std::optional<std::filesystem::path> file) {
                              if (auto live = importer.lock(); live && file) {
                                  live->deliver({file->string()}, dest);
                              }
                          });
}

// Accepts only a JSON object whose op is "open"; a request without a dest counts as "studio". It
// is handed a weak pointer because the work is queued and the delegate may be gone when it runs.
void AppDelegate::handleStudioMessage(const std::weak_ptr<AppDelegate>& weak, const Json& body)
{
    if (!body.is_object() || JSON::stringMember(body, "op").value_or("") != "open") {
        return;
    }
    const std::string dest = JSON::stringMember(body, "dest").value_or("studio");
    // The panel opens on a later turn of the main queue, after the script-message callback has
    // returned, rather than inside it.
    MainQueue::async([weak, dest] {
        if (auto self = weak.lock()) {
            self->openStudioPanel(dest);
        }
    });
}

// ---- The shared recipe ----

WebView::Recipe AppDelegate::makeConfiguration()
{
    auto env = UserFolders::currentEnvironment();
    WebView::configureSession(UserFolders::dataHome(env) / "tazu" / "webkit",
                              UserFolders::cacheHome(env) / "tazu" / "webkit");
    // The callbacks below live with the web views, which the delegate itself holds, so a strong
    // pointer here would form a cycle and neither side would be freed.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The port is copied out so that the page check works without the delegate.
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
        // Messages are told apart by handler name alone, and a name that matches none of the three
        // is ignored. MIDI messages are also ignored while there is no MIDI service.
        if (handler == "vodaDazeruzo") {
            self->deliverSettingsMessage(from, body);
        }
        if (handler == "tazuMidi" && self->services->midi) {
            self->services->midi->handleScriptMessage(body);
        }
        if (handler == "tazuStudio") {
            handleStudioMessage(weak, body);
        }
    };
    // A null result tells the web view that window.open gets no new view, which is also the answer
    // once the delegate is gone.
    recipe.onCreate = [weak](WebView& opener, const std::string& url) -> std::shared_ptr<WebView> {
        auto self = weak.lock();
        return self ? self->routeWindowOpen(opener, url) : nullptr;
    };
    installDelegates(recipe);
    // The "tazu-frame" scheme is registered for every view at launch (serveFrameScheme).
    return recipe;
}

void AppDelegate::observeFullscreen(const std::shared_ptr<Window>& window)
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    std::weak_ptr<Window> observed = window;
    // The window stores this callback itself, so capturing it strongly would make the window keep
    // itself alive.
    window->onFullscreenChange = [weak, observed] {
        if (auto shown = observed.lock()) {
            // The title is read at the moment of the change, because the greeting window can be
            // retitled while open.
            UIProbe::shared().record(shown->isFullscreen() ? "windowFullscreenEnter" : "windowFullscreenExit",
                                     Json{{"window", shown->title().empty() ? "?" : shown->title()}});
        }
        if (auto self = weak.lock()) {
            self->syncUpdaterActivity();
        }
    };
}

// ---- Engine window ----

void AppDelegate::buildEngineWindow()
{
    auto& engine = windows[WindowName::engine];
    auto view = WebView::make(engineRecipe());
    auto screens = Screens::list();
    auto main = Screens::mainIndex(screens);
    Window::Options options;
    options.title = "TAZU";
    options.defaults = defaults;
    options.showMenuBar = true;
    // Off front the size is fixed at 1280 by 720 and no size name is set. Otherwise the window is
    // 80 smaller than the main screen each way, with a floor: 1920 by 1080 gives 1840 by 1000,
    // while a width of 390 gives 320 rather than 310. Without a main screen it is 1440 by 900.
    if (offFront) {
        options.width = 1280;
        options.height = 720;
    } else {
        options.width = main ? std::max(320, screens[*main].width - 80) : 1440;
        options.height = main ? std::max(240, screens[*main].height - 80) : 900;
        options.sizeName = "DEDOZodada";
    }
    engine.window = Window::make(options);
    // The window must already be in its slot, since adopting the view dereferences it. Adopting
    // comes before the load so that the drop target, importer and MIDI link exist when the page
    // starts.
    adoptEngineView(view);
    observeFullscreen(engine.window);
    // The page's web process starts before the window draws its first frame, not after it.
    engine.view->load(engineURL());
    engine.window->present(!offFront);
}

// Extends the shared recipe instead of replacing it: the load handler already installed there is
// kept and runs first.
WebView::Recipe AppDelegate::engineRecipe()
{
    auto recipe = makeConfiguration();
    // The spare starts once the engine page has loaded, off the page's own path (and the media
    // libraries load then, before a recording or an export asks for them, and the release check
    // asks the feed); during a recovery it waits for the page's report.
    recipe.onLoad = [weak = weak_from_this(), logLoad = recipe.onLoad](WebView& view, WebView::LoadEvent event,
                                                                       const std::string& error) {
        // An empty std::function throws when called, so the earlier handler is tested first.
        if (logLoad) {
            logLoad(view, event, error);
        }
        auto self = weak.lock();
        // All four conditions guard the follow-up work: the load finished, no web-process
        // termination is being handled, no spare exists yet, and the view is the one now in the
        // engine slot. A reload while a spare is held therefore repeats none of it.
        if (self && event == WebView::LoadEvent::finished && !self->webContentTerminationNs && !self->spareEngineView &&
            self->windows[WindowName::engine].view.get() == &view) {
            self->startSpareEngineView();
            preloadLibav();
            self->services->startReleaseCheck();
        }
    };
    return recipe;
}

// Points everything that talks to the engine page at the given view: the MIDI script sink, the
// window host, the drop target and the importer. The engine slot must already hold a window. A new
// link to the page belongs here too, or it would keep addressing the previous view after a swap.
void AppDelegate::adoptEngineView(std::shared_ptr<WebView> view)
{
    auto& engine = windows[WindowName::engine];
    engine.view = std::move(view);
    if (services->midi) {
        std::weak_ptr<WebView> page = engine.view;
        // Scripts meant for a view that has since been released are dropped silently.
        services->midi->evaluateInPage = [page](const std::string& script) {
            if (auto view = page.lock()) {
                view->evaluate(script);
            }
        };
    }
    engine.host = WebViewHost::install(engine.view, *engine.window);
    // Studio files dropped on the engine go to the importer (the first as "studio"); any other
    // drop reaches the page, which fetches the files from the server.
    engineDrop = std::make_shared<EngineDropTarget>(
        engine.view,
        [](const std::filesystem::path& file) {
            return StudioImport::studioExtensions.contains(StudioImport::lowerExtension(file));
        },
        [weak = weak_from_this()](std::shared_ptr<FileBody> file) -> std::optional<std::string> {
            auto self = weak.lock();
            // Returning nothing here makes the drop target refuse the whole drop.
            if (!self || !self->services->server) {
                return std::nullopt;
            }
            return self->services->server->lendFile(std::move(file));
        });
    engineDrop->onStudioFiles = [weak = weak_from_this()](const EngineDropTarget::Files& files) {
        if (auto self = weak.lock()) {
            self->studioImport->deliver(std::vector<std::string>(files.begin(), files.end()), "studio");
        }
    };
    // Studio files go to the engine page, one script at a time.
    studioImport->evaluator = [view = std::weak_ptr<WebView>(engine.view)](
                                  const std::string& script, std::function<void(WebView::ScriptResult)> done) {
        if (auto live = view.lock()) {
            // The importer supplies an expression, and the added "return" makes its value the
            // result of the async function.
            live->callAsyncFunction("return " + script + ";", std::move(done));
        } else {
            // The completion is called even without a view; otherwise the importer would wait for
            // an answer that never comes.
            done(WebView::ScriptResult{std::nullopt, "no web view"});
        }
    };
}

// ---- Output window ----

void AppDelegate::restoreOutputWindow(const std::string& mode, std::optional<std::int64_t> screenIndex, bool fullscreen)
{
    // The mode is percent-encoded so that a character such as "&" in it cannot start another query
    // parameter.
    auto url = engineURL() + "output.html?output=1&mode=" + URL::percentEncoded(mode);
    // An output window that is already open only gets the new address. It stays where it is, and
    // the screen index and full-screen wish are not applied.
    if (auto& output = windows[WindowName::output]; output.isOpen()) {
        output.view->load(url);
        output.window->present(!offFront);
        return;
    }
    presentOutputWindow(nullptr, url, screenIndex, fullscreen);
}

// Creates the output window, fills its slot and records the new state. Callers must first check
// that no output window is open, because the slot is overwritten. Without a url nothing is loaded
// here: in the window.open case the web engine loads the address into the returned view.
std::shared_ptr<WebView> AppDelegate::presentOutputWindow(const WebView* related, const std::optional<std::string>& url,
                                                          std::optional<std::int64_t> screenIndex,
                                                          std::optional<bool> wantFullscreen)
{
    auto view = WebView::make(makeConfiguration(), related);

    auto screens = Screens::list();
    auto main = Screens::mainIndex(screens);
    std::optional<std::int64_t> stored;
    // The existence test separates "nothing stored" from a stored index of 0, which is a valid
    // screen.
    if (defaults->exists("outputScreen")) {
        stored = defaults->integer("outputScreen");
    }
    auto index = OutputScreenChoice::preferredIndex(screenIndex, stored, config->outputScreen);
    auto chosen = OutputScreenChoice::choose(index, screens.size(), main);
    // With no chosen screen the size is passed as 0 by 0, and the empty optional is not
    // dereferenced.
    auto placement = OutputScreenChoice::place(chosen, main, chosen ? screens[*chosen].width : 0,
                                               chosen ? screens[*chosen].height : 0);

    Window::Options options;
    options.title = "TAZU Output";
    options.width = placement.width;
    options.height = placement.height;
    options.keepWhenClosed = true;
    auto created = Window::make(options);
    auto host = WebViewHost::install(view, *created);
    // Set before the window is presented, so the area is black until the page paints.
    view->setBackground(0, 0, 0);
    observeFullscreen(created);
    created->present(!offFront);

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Closing empties the slot, so the next request builds a new window. The empty screen argument
    // leaves the last recorded screen in the saved state.
    created->onClose = [weak] {
        if (auto self = weak.lock()) {
            self->windows[WindowName::output].clear();
            self->syncOutputStateNow(false, std::nullopt, false);
            self->syncUpdaterActivity();
        }
    };
    windows[WindowName::output] = WindowSlot{created, view, host};
    if (url) {
        view->load(*url);
    }

    // Without an explicit wish, the window goes full screen only when it is placed off the main
    // display. An explicit false wins even there.
    bool wish = wantFullscreen.value_or(!placement.onMainDisplay);
    if (wish && !offFront) {
        std::weak_ptr<Window> target = created;
        MainQueue::after(std::chrono::milliseconds(300), [target, chosen] {
            // The window can be closed or made full screen by hand during the 300 ms wait. Without
            // this check the toggle could take a window that is already full screen back out of
            // it.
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
    // The state saves the intended full screen, because the switch itself happens only after the
    // delay. When no screen was chosen, the earlier recorded one stays.
    syncOutputStateNow(true, recorded, wish && !offFront);
    AppLog::log("output window on screen " + std::to_string(recorded.value_or(-1)) + " (" +
                (placement.onMainDisplay ? "main display, windowed" : "second display, fullscreen") + ")");
    return view;
}

// Loads the saved snapshot, changes the output fields and writes it back, so the other fields
// survive. Without a state service or a snapshot nothing is written.
void AppDelegate::syncOutputStateNow(bool open, std::optional<std::int64_t> screen, bool fullscreen)
{
    if (!services->showState) {
        return;
    }
    auto snapshot = services->showState->load();
    if (!snapshot) {
        return;
    }
    snapshot->outputOpen = open;
    if (screen) {
        snapshot->outputScreen = screen;
    }
    snapshot->outputFullscreen = fullscreen;
    // Each output change also resets this mark, so a session that ends without setting it again is
    // not recorded as a clean exit.
    snapshot->cleanExit = false;
    snapshot->updatedAt = ShowStatePersistence::now();
    services->showState->update(*snapshot, true);
}

// ---- Settings, export and greeting windows ----

std::optional<std::string> AppDelegate::settingsTab(const std::string& url)
{
    // For "settings.html?tab=ai" the result is "ai". An address that does not parse, or that has
    // no query, names no tab.
    auto parts = URL::split(url);
    if (!parts || !parts->query || parts->query->empty()) {
        return std::nullopt;
    }
    // A name or value whose escapes do not decode is taken as written.
    constexpr QueryText::Rules rules{.brokenEscape = QueryText::Rules::BrokenEscape::asWritten};
    return QueryText::firstValue(*parts->query, "tab", rules);
}

// One row per panel. The page name serves twice: the window.open router searches the address path
// for it, and an open panel uses it to tell whether it still shows its own page. The first
// matching row wins, so no page name should be contained in another's.
const AppDelegate::PanelRow AppDelegate::panelRows[3] = {
    {WindowName::settings, "settings.html", "Settings", 780, 640, 620, 480, "VODADazeruzo",
     &AppDelegate::presentSettings},
    {WindowName::exportPanel, "export.html", "Export", 840, 720, 680, 520, "DOREVevuru", &AppDelegate::presentExport},
    {WindowName::greeting, "about.html", "About TAZU", 1000, 740, 720, 520, "RIDAZazevori",
     &AppDelegate::presentGreetingPage},
};

// Callers must pass a name from the table; the output and engine windows have no row, so asking
// for them throws. The reference stays valid because the table is static.
const AppDelegate::PanelRow& AppDelegate::panelRow(std::string_view name)
{
    for (const auto& row : panelRows) {
        if (row.name == name) {
            return row;
        }
    }
    throw std::out_of_range("no panel named " + std::string(name));
}

// Wraps a view made by the caller in a new window and fills the panel's slot. The caller must have
// checked that the panel is not open, since the old slot content is replaced.
std::shared_ptr<WebView> AppDelegate::openPanel(const PanelRow& row, const std::shared_ptr<WebView>& view,
                                                const std::string& title, bool front, const std::string& url,
                                                const WebView* related)
{
    Window::Options options;
    options.title = title;
    options.width = row.width;
    options.height = row.height;
    options.minWidth = row.minWidth;
    options.minHeight = row.minHeight;
    options.sizeName = std::string(row.sizeName);
    options.defaults = defaults;
    options.keepWhenClosed = true;
    auto created = Window::make(options);
    auto host = WebViewHost::install(view, *created);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Only the row's name is captured, so the slot is looked up afresh at closing time.
    created->onClose = [weak, name = row.name] {
        if (auto self = weak.lock()) {
            self->windows[name].clear();
        }
    };
    observeFullscreen(created);
    windows[row.name] = WindowSlot{created, view, host};
    created->present(front);
    // A related view belongs to a window.open call: the web engine loads it once it is returned,
    // so loading it here as well would be a second navigation. Without an opener the page is
    // loaded here and there is no view to hand back.
    if (related != nullptr) {
        return view;
    }
    view->load(url);
    return nullptr;
}

namespace {

// Looks at where the view is now, not at what it was opened with, so a panel that has navigated
// elsewhere counts as not showing its page. The query plays no part.
bool showsPage(const std::shared_ptr<WebView>& view, std::string_view page)
{
    auto parts = URL::split(view->uri());
    return parts && parts->path.find(page) != std::string::npos;
}

} // namespace

std::shared_ptr<WebView> AppDelegate::presentSettings(const std::string& url, const WebView* related)
{
    const auto& row = panelRow(WindowName::settings);
    if (auto& settings = windows[row.name]; settings.isOpen()) {
        // A settings page still in place is not reloaded, which keeps its current contents; the
        // requested tab is sent to it as an event instead. An address without a tab just presents
        // the window.
        if (showsPage(settings.view, row.page)) {
            if (auto tab = settingsTab(url)) {
                // Writing the tab as JSON gives a quoted script literal, so tab=ai becomes detail:
                // "ai". The replace handler swaps invalid UTF-8, possible because broken escapes
                // are kept as written, for a replacement character where the default would throw.
                settings.view->evaluate(
                    "document.getElementById('settings-app')?.dispatchEvent(new CustomEvent('settings-tab', { "
                    "detail: " +
                    Json(*tab).dump(-1, ' ', false, Json::error_handler_t::replace) + ", bubbles: true }))");
            }
            settings.window->present(!offFront);
        } else {
            // A fresh load carries the tab in its own address, so no event is needed.
            settings.view->load(url);
            settings.window->present(true);
        }
        return nullptr;
    }
    return openPanel(row, WebView::make(makeConfiguration(), related), std::string(row.title), !offFront, url, related);
}

std::shared_ptr<WebView> AppDelegate::presentExport(const std::string& url, const WebView* related)
{
    const auto& row = panelRow(WindowName::exportPanel);
    if (auto& exporting = windows[row.name]; exporting.isOpen()) {
        // An export page already showing is left untouched, and any query in the new address is
        // then ignored.
        if (!showsPage(exporting.view, row.page)) {
            exporting.view->load(url);
        }
        exporting.window->present(!offFront);
        return nullptr;
    }
    return openPanel(row, WebView::make(makeConfiguration(), related), std::string(row.title), !offFront, url, related);
}

// An explicit mode takes precedence over the address. Unlike the export panel, an open greeting
// window is reloaded every time, because splash and about share one page and differ by query. It
// is presented in front even when the app runs off front.
std::shared_ptr<WebView> AppDelegate::presentGreeting(const std::string& url, const WebView* related,
                                                      const std::optional<std::string>& mode)
{
    const auto& row = panelRow(WindowName::greeting);
    auto parts = URL::split(url);
    auto chosenMode = mode.value_or(
        parts && parts->query && parts->query->find("mode=splash") != std::string::npos ? "splash" : "about");
    if (auto& greeting = windows[row.name]; greeting.isOpen()) {
        greeting.view->load(url);
        greeting.window->setTitle(greetingTitle(chosenMode));
        greeting.window->present(true);
        return nullptr;
    }
    auto view = WebView::make(makeConfiguration(), related);
    // The channels run from 0 to 1, hence the division by 255.
    view->setBackground(7.0 / 255, 6.0 / 255, 12.0 / 255);
    return openPanel(row, view, greetingTitle(chosenMode), true, url, related);
}

// Gives the greeting the two-argument form that the panel table's function pointer needs; the mode
// then comes from the address.
std::shared_ptr<WebView> AppDelegate::presentGreetingPage(const std::string& url, const WebView* related)
{
    return presentGreeting(url, related, std::nullopt);
}

void AppDelegate::presentGreeting(const std::string& mode)
{
    presentGreeting(engineURL() + "about.html?mode=" + URL::percentEncoded(mode), nullptr, mode);
}

void AppDelegate::openAboutMenu()
{
    presentGreeting(std::string("about"));
}

void AppDelegate::openMcpSettings()
{
    // The tab in the address serves both cases: a new page reads it from its query, and an open
    // one gets it as an event.
    presentSettings(engineURL() + "settings.html?tab=ai");
}

void AppDelegate::closeWindow(const std::string& name)
{
    // A name without a slot, or a slot without a window, is ignored.
    if (auto* slot = windows.find(name); slot && slot->window) {
        // Held: the window's close action empties the slot while the window is still closing.
        auto target = slot->window;
        target->close();
    }
}

// ---- window.open ----

std::shared_ptr<WebView> AppDelegate::routeWindowOpen(WebView& opener, const std::string& url)
{
    if (url.empty()) {
        return nullptr;
    }
    auto parts = URL::split(url);
    // An address without a host, such as "about:blank", also takes this branch and is not treated
    // as an engine page.
    if (!parts || !parts->host || !EngineOrigin::isEngineHost(*parts->host)) {
        // Only web addresses are handed to the browser; anything else is dropped.
        if (!Workspace::openWebAddress(url)) {
            AppLog::log("window.open refused for " + url);
        }
        return nullptr;
    }
    for (const auto& row : panelRows) {
        if (parts->path.find(row.page) != std::string::npos) {
            // The opener is passed as the related view, so a new panel returns its view to the web
            // engine, while an open one is reused and returns null.
            return (this->*row.present)(url, &opener);
        }
    }
    // Any engine address that matches no panel is taken as output. An open output window is
    // reused, so a second one is not created.
    if (auto& output = windows[WindowName::output]; output.isOpen()) {
        output.view->load(url);
        output.window->present(true);
        return nullptr;
    }
    return presentOutputWindow(&opener, std::nullopt, std::nullopt, std::nullopt);
}

} // namespace tazu
