// The web views' delegates: camera and microphone, script dialogs and file panels (reported to the
// UI probe, which a test may use to answer them), navigation logging and policy, downloads; the
// recovery from a web-content crash; and the pump that keeps a hidden engine page producing
// output frames.
#include <system_error>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/DownloadNames.hpp"
#include "app/shell/UIProbe.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ui/Dialog.hpp"
#include "platform/workspace/Workspace.hpp"
#include "tazu/kit/shell/EngineOrigin.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"

namespace tazu {
namespace {

// How long the output waits for the reloaded engine page's report before it reloads anyway.
constexpr auto outputRecoveryLimit = std::chrono::seconds(10);

// Taken from the steady clock, so a change of the system time cannot distort a measured recovery.
// The value also serves as the mark that tells one engine crash from the next.
std::uint64_t monotonicNanoseconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The last path component of a URL, percent-decoded; "?" when there is none.
std::string lastComponent(const std::string& url)
{
    auto parts = URL::split(url);
    if (!parts) {
        return "?";
    }
    std::string_view path = parts->path;
    // Trailing slashes are dropped first, so "/tmp/My%20Set/" gives "My Set" rather than an empty
    // name. A path of slashes alone ends up empty and becomes "?".
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    auto slash = path.find_last_of('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty()) {
        return "?";
    }
    // Decoding comes after the split, so an encoded slash inside a name does not cut it. Text that
    // cannot be decoded is returned as it was.
    return URL::percentDecoded(last).value_or(std::string(last));
}

void openInBrowser(const std::string& url)
{
    // A refusal is only logged. The callers ignore the navigation in the view either way.
    if (!Workspace::openWebAddress(url)) {
        AppLog::log("browser refused " + url);
    }
}

// The main-frame rule, before any request: a page of another host goes to the browser and the view
// keeps its page, so an address that does not answer leaves no error page behind and one that does
// is asked once, by the browser. A frame of the page loads it in place. A redirect was already
// allowed once; its target is left to the response. No frame navigates to the frame scheme: its
// requests are a page's calls to the services, never a document, and the page stays as it is.
void decideNavigationAction(WebView& view, const WebView::NavigationAction& action,
                            std::function<void(WebView::NavigationPolicy)> decide)
{
    // Tested before the redirect rule, so a redirect to this scheme is refused as well.
    if (FrameSchemeAddress::isOfScheme(action.uri)) {
        AppLog::log("navigation refused for " + action.uri);
        decide(WebView::NavigationPolicy::ignore);
        return;
    }
    if (action.redirect || !EngineOrigin::belongsInBrowser(action.uri)) {
        decide(WebView::NavigationPolicy::allow);
        return;
    }
    // The frame question is answered through a callback, so the address is copied into it instead
    // of relying on the action reference. Each path through this function calls decide exactly
    // once.
    view.askNavigationFrame(action.uri, [url = action.uri, decide](bool mainFrame) {
        if (mainFrame) {
            openInBrowser(url);
        }
        decide(mainFrame ? WebView::NavigationPolicy::ignore : WebView::NavigationPolicy::allow);
    });
}

std::string orQuestionMark(const std::string& text)
{
    return text.empty() ? "?" : text;
}

const char* dialogKind(WebView::ScriptDialog::Kind kind)
{
    switch (kind) {
    case WebView::ScriptDialog::Kind::alert: return "alert";
    case WebView::ScriptDialog::Kind::confirm: return "confirm";
    case WebView::ScriptDialog::Kind::prompt: return "prompt";
    }
    // Reached only by a value outside the enum. The switch has no default, which lets a compiler
    // warn when a new kind is not handled.
    return "alert";
}

} // namespace

bool AppDelegate::isSettingsView(const WebView& view) const
{
    // Compares addresses. Without a settings view the pointer is null, which matches no view, so
    // the answer is false.
    return windows[WindowName::settings].view.get() == &view;
}

void AppDelegate::installDelegates(WebView::Recipe& recipe)
{
    // The callbacks hold the delegate weakly because a view may outlive it. Those that owe an
    // answer still give one then: a dialog is declined, a file request gets no files, and a
    // navigation or response is ignored.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Only records the outcome for the probe; whether access was granted is already settled when
    // this runs.
    recipe.onMediaPermission = [](WebView&, const std::string& type, bool granted) {
        UIProbe::shared().record("mediaPermission", Json{{"type", type}, {"granted", granted}});
    };
    recipe.onScriptDialog = [weak](WebView& view, WebView::ScriptDialog dialog) {
        if (auto self = weak.lock()) {
            self->presentScriptDialog(view, std::move(dialog));
        } else {
            // The page's script waits for its dialog, so it must be answered even with no delegate
            // left to show one.
            dialog.answer(false, std::nullopt);
        }
    };
    recipe.onFileChooser = [weak](WebView& view, WebView::FileRequest request) {
        if (auto self = weak.lock()) {
            self->runOpenPanel(view, std::move(request));
        } else {
            request.answer(std::nullopt);
        }
    };
    recipe.onLoad = [weak](WebView& view, WebView::LoadEvent event, const std::string& error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto url = orQuestionMark(view.uri());
        auto settings = std::string(" settings=") + (self->isSettingsView(view) ? "true" : "false");
        switch (event) {
        case WebView::LoadEvent::started: AppLog::log("nav start " + url + settings); break;
        case WebView::LoadEvent::finished: AppLog::log("nav finish " + url + settings); break;
        case WebView::LoadEvent::failed: AppLog::log("nav fail " + url + " " + error); break;
        }
    };
    recipe.decideNavigation = [weak](WebView& view, const WebView::NavigationAction& action,
                                     std::function<void(WebView::NavigationPolicy)> decide) {
        // Checking for expiry is enough here, as the decision itself uses nothing of the delegate.
        if (weak.expired()) {
            decide(WebView::NavigationPolicy::ignore);
            return;
        }
        decideNavigationAction(view, action, std::move(decide));
    };
    recipe.decideResponse = [weak](WebView& view, const WebView::ResponseInfo& response) {
        auto self = weak.lock();
        return self ? self->decideResponse(view, response) : WebView::ResponsePolicy::ignore;
    };
    // One context menu at a time per view: WebKit closes the old one before it shows the next.
    auto menuId = std::make_shared<std::optional<std::int64_t>>();
    // The id is shared by this callback and the one for dismissal: showing a menu stores it, and
    // dismissal ends it at the probe. The probe's closure holds the view weakly and closes the
    // menu whatever answer it is given.
    recipe.onContextMenu = [menuId](WebView& view, int items) {
        std::weak_ptr<WebView> target = view.shared_from_this();
        *menuId = UIProbe::shared().menuShown(items, [target](bool) {
            if (auto shown = target.lock()) {
                shown->dismissContextMenu();
            }
        });
    };
    recipe.onContextMenuDismissed = [menuId](WebView&) {
        // Clearing the id after use keeps a second dismissal from ending the same menu twice.
        if (*menuId) {
            UIProbe::shared().menuEnded(**menuId);
            menuId->reset();
        }
    };
    recipe.onWebProcessTerminated = [weak](WebView& view) {
        if (auto self = weak.lock()) {
            self->webContentProcessDidTerminate(view);
        }
    };
}

// ---- Script dialogs and panels ----

void AppDelegate::presentScriptDialog(WebView& view, WebView::ScriptDialog request)
{
    const bool alert = request.kind == WebView::ScriptDialog::Kind::alert;
    Dialog::Message message;
    message.text = request.message;
    // OK is index 0 in both lists and the answer below relies on that.
    message.buttons = alert ? std::vector<std::string>{"OK"} : std::vector<std::string>{"OK", "Cancel"};
    if (request.kind == WebView::ScriptDialog::Kind::prompt) {
        message.entryText = request.defaultText;
    }
    // Counted now because the message is moved into the dialog below, while the probe's closure
    // still needs the number.
    const auto buttons = message.buttons.size();
    // The probe's id is known only after the dialog exists, yet the dialog's callback needs it.
    // Both share this cell, which is filled in after the dialog is made.
    auto id = std::make_shared<std::int64_t>(0);
    // Only the answer is moved out; the request's kind and message are read again further down.
    auto answer = std::move(request.answer);
    auto dialog = Dialog::message(sheetHostFor(view.widget()), std::move(message), [id, answer](Dialog::Answer chosen) {
        UIProbe::shared().ended(*id);
        bool ok = chosen.button == 0;
        // Anything but OK answers with no text. An OK with an empty entry passes an empty string,
        // so a prompt can tell the two apart.
        answer(ok, ok ? std::optional<std::string>(chosen.text) : std::nullopt);
    });
    std::weak_ptr<Dialog> handle = dialog;
    *id = UIProbe::shared().presented(dialogKind(request.kind),
                                      Json{{"message", request.message}, {"sheet", dialog->isSheet()}},
                                      [handle, buttons](bool ok) {
                                          if (auto shown = handle.lock()) {
                                              // An alert has only button 0, so even a "no" from
                                              // the probe picks it. For a confirm or prompt, "no"
                                              // picks index 1, Cancel.
                                              shown->choose(ok || buttons < 2 ? 0 : 1);
                                          }
                                      });
}

void AppDelegate::runOpenPanel(WebView& view, WebView::FileRequest request)
{
    Dialog::OpenFiles options;
    options.multiple = request.multiple;
    // Filled in after the panel is made, as for script dialogs, because the callback needs an id
    // that does not exist yet.
    auto id = std::make_shared<std::int64_t>(0);
    auto answer = std::move(request.answer);
    auto panel = Dialog::openFiles(sheetHostFor(view.widget()), options, [id, answer](Dialog::FileAnswer chosen) {
        UIProbe::shared().ended(*id);
        // A cancelled panel answers with no value at all, which differs from an empty list of
        // files.
        answer(chosen.accepted ? std::optional(chosen.files) : std::nullopt);
    });
    std::weak_ptr<Dialog> handle = panel;
    // Pages cannot ask for folders through WebKit: "directories" is always false here.
    *id = UIProbe::shared().presented(
        "openPanel", Json{{"multiple", request.multiple}, {"directories", false}, {"sheet", panel->isSheet()}},
        [handle](bool) {
            if (auto shown = handle.lock()) {
                // The probe can only cancel this panel; its answer carries no files, so the flag
                // is ignored.
                shown->finishPanel(false);
            }
        });
}

void AppDelegate::pickRecordFolder(const std::filesystem::path& current,
                                   std::function<void(std::optional<std::filesystem::path>)> completion)
{
    Dialog::OpenFiles options;
    options.title = "Choose the folder for Record Set videos";
    options.folders = true;
    options.folder = current;
    options.acceptLabel = "Record Here";
    // The panel is attached by way of the engine's page when there is one; otherwise a null widget
    // is passed.
    const auto& engine = windows[WindowName::engine].view;
    auto id = std::make_shared<std::int64_t>(0);
    auto panel = Dialog::openFiles(
        sheetHostFor(engine ? engine->widget() : nullptr), options, [id, completion](Dialog::FileAnswer chosen) {
            UIProbe::shared().ended(*id);
            // The completion may be empty, so it is tested, but the probe is told of the end in
            // either case.
            if (completion) {
                // An accepted panel with an empty list counts as no choice, so front() is never
                // called on an empty list.
                completion(chosen.accepted && !chosen.files.empty() ? std::optional(chosen.files.front())
                                                                    : std::nullopt);
            }
        });
    std::weak_ptr<Dialog> handle = panel;
    *id = UIProbe::shared().presented(
        "openPanel", Json{{"multiple", false}, {"directories", true}, {"sheet", panel->isSheet()}}, [handle](bool) {
            if (auto shown = handle.lock()) {
                shown->finishPanel(false);
            }
        });
}

// ---- Navigation ----

WebView::ResponsePolicy AppDelegate::decideResponse(WebView& view, const WebView::ResponseInfo& response)
{
    // Content the view cannot show becomes a download. This holds for frames too, which leave just
    // below without passing the main-frame rules.
    auto shown = response.canShow ? WebView::ResponsePolicy::allow : WebView::ResponsePolicy::download;
    if (!response.mainFrame) {
        return shown;
    }
    auto parts = URL::split(response.uri);
    if (parts && parts->scheme == "file") {
        // Only the last path component is recorded and logged, so the folders of a local file stay
        // out of both.
        auto name = lastComponent(response.uri);
        UIProbe::shared().record("blockedNavigation", Json{{"url", name}});
        AppLog::log("blocked main-frame file navigation " + name);
        return WebView::ResponsePolicy::ignore;
    }
    if (EngineOrigin::belongsInBrowser(response.uri)) {
        // Met here after a redirect: navigations themselves are decided before their request.
        openInBrowser(response.uri);
        return WebView::ResponsePolicy::ignore;
    }
    // Only main-frame responses that passed both rules above are logged here. The result may still
    // be a download when the type cannot be shown.
    AppLog::log("nav policy allow " + orQuestionMark(response.uri) + " type=" +
                std::to_string(response.navigationType) + " settings=" + (isSettingsView(view) ? "true" : "false"));
    return shown;
}

// ---- Downloads ----

void AppDelegate::installDownloadDelegate()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    WebView::DownloadDelegate delegate;
    // The download waits for a destination, so a missing delegate answers with none instead of
    // leaving it open.
    delegate.decideDestination = [weak](WebView* view, const std::string& suggested,
                                        std::function<void(std::optional<std::filesystem::path>)> decide) {
        if (auto self = weak.lock()) {
            self->decideDownloadDestination(view, suggested, std::move(decide));
        } else {
            decide(std::nullopt);
        }
    };
    // The probe gets the bare file name while the log gets the whole path. Each shows "?" when
    // there is no destination.
    delegate.finished = [](const std::optional<std::filesystem::path>& destination) {
        UIProbe::shared().record("downloadFinished",
                                 Json{{"file", destination ? orQuestionMark(destination->filename().string()) : "?"}});
        AppLog::log("download saved " + (destination ? destination->string() : std::string("?")));
    };
    delegate.failed = [](const std::string& error) { AppLog::log("download failed " + error); };
    WebView::setDownloadDelegate(std::move(delegate));
}

void AppDelegate::decideDownloadDestination(WebView* view, const std::string& suggestedName,
                                            std::function<void(std::optional<std::filesystem::path>)> decide)
{
    // The suggested name comes from outside the app, so it is reduced to a base name before it is
    // joined to a folder or shown in the panel.
    const auto name = DownloadNames::safeBaseName(suggestedName);
    const auto folder = services->exportService->exportDir();
    if (defaults->boolValue("autoSaveDownloads")) {
        std::error_code ignored;
        // A folder that already exists is no error here. Any real failure is dropped and the
        // search for a name goes on.
        std::filesystem::create_directories(folder, ignored);
        // symlink_status looks at the link itself, so a dangling link counts as taken, where a
        // check that follows links would call the name free. A status that cannot be read counts
        // as taken too, since only not_found frees a name.
        auto free = DownloadNames::firstFree(name, [&folder](const std::string& candidate) {
            std::error_code error;
            return std::filesystem::symlink_status(folder / candidate, error).type() !=
                   std::filesystem::file_type::not_found;
        });
        if (!free) {
            AppLog::log("download failed no free name for " + name);
        }
        decide(free ? std::optional(folder / *free) : std::nullopt);
        return;
    }
    const auto& engine = windows[WindowName::engine].view;
    // A download may come without a view. The panel then goes by the engine's page, and with no
    // engine page either the anchor is null.
    GtkWidget* anchor = view != nullptr ? view->widget() : engine ? engine->widget() : nullptr;
    auto id = std::make_shared<std::int64_t>(0);
    auto panel = Dialog::saveFile(
        sheetHostFor(anchor), Dialog::SaveFile{"Save", folder, name}, [id, decide](Dialog::FileAnswer chosen) {
            UIProbe::shared().ended(*id);
            if (!chosen.accepted || chosen.files.empty()) {
                decide(std::nullopt);
                return;
            }
            const auto& file = chosen.files.front();
            std::error_code error;
            // A file already at the chosen place goes to the trash before the download may write
            // there, so its content can still be recovered. The link itself is tested, so a
            // dangling one is moved as well.
            if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) {
                Workspace::moveToTrash(file); // a failure leaves it to be replaced
            }
            decide(file);
        });
    std::weak_ptr<Dialog> handle = panel;
    *id =
        UIProbe::shared().presented("savePanel", Json{{"name", name}, {"sheet", panel->isSheet()}}, [handle](bool ok) {
            if (auto shown = handle.lock()) {
                // A "yes" from the probe accepts the panel only when it is a sheet; otherwise the
                // panel is cancelled.
                shown->finishPanel(ok && shown->isSheet());
            }
        });
}

// ---- Web-content recovery ----

void AppDelegate::webContentProcessDidTerminate(WebView& view)
{
    // Sorts the crash by view: the engine gets the full recovery, the output a plain reload or a
    // wait, the spare a replacement, and any other view a reload. An engine recovery ends with the
    // page's report in completeWebContentRecovery, while the timer below restores the output if
    // that report is late.
    auto& engine = windows[WindowName::engine];
    auto& output = windows[WindowName::output];
    if (engine.view.get() == &view) {
        ++webContentTerminations;
        const auto stamp = monotonicNanoseconds();
        webContentTerminationNs = stamp;
        // Notes whether the output was open at the crash, as that decides if there is anything to
        // restore later.
        pendingOutputRestore = output.isOpen();
        outputRestoredWithoutReport = false;
        AppLog::log("web content process terminated (#" + std::to_string(webContentTerminations) + "); auto-reloading");
        reloadEnginePage(view);
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        MainQueue::after(outputRecoveryLimit, [weak, stamp] {
            auto self = weak.lock();
            // A report clears the mark and a newer crash replaces it, so a timer of an older crash
            // finds no match and stops. Each engine crash starts its own timer.
            if (!self || self->webContentTerminationNs != stamp || !self->pendingOutputRestore) {
                return;
            }
            AppLog::log("web content recovery: no report from the engine page after 10 s; reloading the output");
            // The termination mark stays set, so a late report is still measured. The second flag
            // lets that report count the output as restored without restoring it again.
            self->pendingOutputRestore = false;
            self->outputRestoredWithoutReport = true;
            // Without a stored show the output comes back with mode "unknown", no chosen screen
            // and not in full screen.
            auto stored = self->services->showState ? self->services->showState->load() : std::nullopt;
            self->restoreOutputWindow(stored ? stored->mode : "unknown", stored ? stored->outputScreen : std::nullopt,
                                      stored ? stored->outputFullscreen : false);
        });
        return;
    }
    if (output.view.get() == &view) {
        // With no engine recovery open, the output's crash stands alone and its page reloads at
        // once.
        if (!webContentTerminationNs && !pendingOutputRestore) {
            AppLog::log("output web content process terminated; reloading");
            view.reload();
        } else {
            AppLog::log("output web content process terminated alongside engine; deferring output reload");
        }
        return;
    }
    if (spareEngineView.get() == &view) {
        AppLog::log("spare engine web process ended; starting another");
        spareEngineView.reset(); // the view lives on until its signal returns
        spareEngineReady = false;
        // Queued so that the new view is not made inside the old one's signal. The check is
        // repeated there because another path may have started a spare in the meantime.
        MainQueue::async(whileAlive(weak_from_this(), [](AppDelegate& self) {
            if (!self.spareEngineView) {
                self.startSpareEngineView();
            }
        }));
        return;
    }
    view.reload();
}

// The engine page comes back in the spare's web process, which already runs, when the spare is
// ready; else its own view reloads into a new process. Either way with the show handed back.
void AppDelegate::reloadEnginePage(WebView& crashed)
{
    auto fresh = spareEngineViewIfReady();
    if (!fresh) {
        // The scripts go in before the reload because user scripts take effect when a page loads.
        installUserScripts(crashed, true);
        crashed.reload();
        return;
    }
    AppLog::log("web content recovery: engine page moves to the spare web process");
    // Order matters: the scripts are installed before the page loads, and the window has taken
    // over the new view by the time loading and focus begin.
    installUserScripts(*fresh, true);
    adoptEngineView(fresh);
    fresh->load(engineURL());
    fresh->focus();
    // Released only now: the process stays with the page that loads in it.
    spareEngineView.reset();
    spareEngineReady = false;
}

std::shared_ptr<WebView> AppDelegate::spareEngineViewIfReady()
{
    // A spare that is still loading counts as none, so the caller falls back to reloading the
    // crashed view.
    if (!spareEngineView || !spareEngineReady) {
        return nullptr;
    }
    // The spare's own view is not handed out. A new view is made with the engine's recipe and tied
    // to the spare, whose web process it is to share.
    return WebView::make(engineRecipe(), spareEngineView.get());
}

void AppDelegate::startSpareEngineView()
{
    auto recipe = makeConfiguration();
    // The spare's page is not the engine's: its loads are not logged as the engine's navigations.
    recipe.onLoad = [weak = weak_from_this()](WebView& view, WebView::LoadEvent event, const std::string&) {
        auto self = weak.lock();
        // The view is compared with the current spare, so a late load of a discarded one cannot
        // mark its successor ready.
        if (self && event == WebView::LoadEvent::finished && self->spareEngineView.get() == &view) {
            self->spareEngineReady = true;
            AppLog::log("spare engine web process ready");
        }
    };
    // Cleared before the new view exists, so readiness can only come from that view's own finished
    // load.
    spareEngineReady = false;
    spareEngineView = WebView::make(std::move(recipe));
    // A tiny page is enough to bring up a web process. The engine's address is passed as its base.
    spareEngineView->loadHTML("<!doctype html><title>TAZU</title>", engineURL());
}

void AppDelegate::completeWebContentRecovery(const Json& info)
{
    // A report that follows no engine crash has nothing to complete and changes nothing.
    if (!webContentTerminationNs) {
        return;
    }
    const auto stamp = *webContentTerminationNs;
    // Cleared at once, so a second report returns above and the crash's timer finds its mark gone.
    webContentTerminationNs.reset();
    // Whole milliseconds, cut and not rounded: 2,345,678,901 ns gives 2345.
    const auto elapsedMs = static_cast<std::int64_t>((monotonicNanoseconds() - stamp) / 1'000'000);

    auto stored = services->showState ? services->showState->load() : std::nullopt;
    std::string mode = "unknown";
    // The page's own report wins, then the stored show, then "unknown". A reported mode that is
    // not a string is treated as missing.
    if (const auto* reported = JSON::member(info, "mode"); reported && reported->is_string()) {
        mode = reported->get<std::string>();
    } else if (stored) {
        mode = stored->mode;
    }
    std::optional<std::int64_t> style;
    // A missing or non-numeric style stays empty and is written as null in the record below.
    if (const auto* reported = JSON::member(info, "ftStyle"); reported && reported->is_number()) {
        style = JSON::toInt64(*reported);
    }

    // Both flags are copied and cleared before the output is touched. For example, with a report
    // after 12 s the timer has already restored the output at 10 s, so restoreNow is false but
    // restored is true.
    const bool restoreNow = pendingOutputRestore;
    pendingOutputRestore = false;
    const bool restored = restoreNow || outputRestoredWithoutReport;
    outputRestoredWithoutReport = false;
    if (restoreNow) {
        auto current = services->showState ? services->showState->load() : std::nullopt;
        restoreOutputWindow(mode, current ? current->outputScreen : std::nullopt,
                            current ? current->outputFullscreen : false);
    }
    // recoveryMs comes from the steady clock and measures a span, while timestamp is wall-clock
    // seconds since the epoch with a fraction. The two cannot be subtracted from each other.
    lastWebContentRecovery =
        Json{{"recoveryMs", elapsedMs},
             {"mode", mode},
             {"ftStyle", style ? Json(*style) : Json(nullptr)},
             {"outputRestored", restored},
             {"terminations", webContentTerminations},
             {"timestamp", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()}};
    AppLog::log("web content recovered in " + std::to_string(elapsedMs) + " ms (mode=" + mode +
                ", outputRestored=" + (restored ? "true" : "false") + ")");
    // Reporting is optional; without the service the recovery is still logged and kept in
    // lastWebContentRecovery.
    if (auto sentry = SentryServiceAPI::shared()) {
        sentry->captureWebContentTermination(mode, style, restored, elapsedMs);
    }
    // The next spare starts after the page and the output are back, off their path.
    if (!spareEngineView) {
        startSpareEngineView();
    }
}

// ---- Occluded-output pump ----

void AppDelegate::syncOutputPumpTimer()
{
    bool active = false;
    // Only an "active" entry that is present, boolean and true turns the pump on. A missing video
    // output or a value of another type means off.
    if (services->videoOutput) {
        auto status = services->videoOutput->statusDict();
        const auto* flag = JSON::member(status, "active");
        active = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    }
    // The pump and its hooks are made on the first call and kept; later calls only pass on the new
    // state.
    if (!outputPump) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        OccludedOutputPump::Hooks hooks;
        hooks.engineVisible = [weak] {
            auto self = weak.lock();
            const auto& window = self ? self->windows[WindowName::engine].window : nullptr;
            // A delegate or window that is gone counts as not visible.
            return window && window->isShownToUser();
        };
        hooks.pump = [weak](std::function<void()> done) {
            auto self = weak.lock();
            const auto& view = self ? self->windows[WindowName::engine].view : nullptr;
            if (!view) {
                // done is called on every path, here with no page and below whatever the script's
                // result, so the pump always hears that the step is over.
                done();
                return;
            }
            // The script is an expression, so "return" makes its value the function's result, and
            // done runs once WebKit delivers that result.
            view->callAsyncFunction(std::string("return ") + OccludedOutputPump::script + ";",
                                    [done](WebView::ScriptResult) { done(); });
        };
        hooks.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
            MainQueue::after(delay, std::move(work));
        };
        outputPump = std::make_shared<OccludedOutputPump>(std::move(hooks));
    }
    // Called with false as well, so the pump also learns when the video output stops.
    outputPump->sync(active);
}

} // namespace tazu
