#include "platform/webview/WebView.hpp"

#include <webkit/webkit.h>

#include "platform/webview/FrameRingHost.hpp"
#include "platform/webview/FrameScheme.hpp"

namespace tazu {
namespace {

// Hands out the pointer itself by reference, so that configureSession() and session() can both
// fill it. It is null until one of them runs, and whichever comes first decides the session for
// the rest of the process.
WebKitNetworkSession*& sharedSession()
{
    static WebKitNetworkSession* session = nullptr; // lives for the process, like the web processes
    return session;
}

// The key under which attach() stores the WebView on its WebKit widget. A download names only the
// widget, and this leads back from it to the object; the destructor clears it.
constexpr const char* selfKey = "tazu-webview";

// Read again at each signal rather than captured when a download starts, so a delegate set during
// a download gets that download's remaining events.
WebView::DownloadDelegate& downloadDelegate()
{
    static WebView::DownloadDelegate delegate; // main thread only
    return delegate;
}

// TRUE tells WebKit that the destination will be set or the download cancelled, perhaps after this
// handler has returned. FALSE, when the delegate has no such hook, leaves the choice to WebKit.
gboolean onDecideDestination(WebKitDownload* download, const char* suggested, gpointer)
{
    auto& delegate = downloadDelegate();
    if (!delegate.decideDestination) {
        return FALSE;
    }
    // The delegate may get a null view: the download may have no web view, or its WebView may be
    // gone already and have cleared the key.
    WebKitWebView* owner = webkit_download_get_web_view(download);
    auto* view = owner != nullptr ? static_cast<WebView*>(g_object_get_data(G_OBJECT(owner), selfKey)) : nullptr;
    // Keeps the download alive until the answer, which may come long after the signal. The answer
    // gives this reference back, so a callback that is dropped uncalled keeps it.
    g_object_ref(download);
    // Shared, because a std::function can be copied: with a flag per copy, two copies could both
    // answer and release the one reference twice.
    auto answered = std::make_shared<bool>(false);
    delegate.decideDestination(view, suggested != nullptr ? suggested : "",
                               [download, answered](std::optional<std::filesystem::path> destination) {
                                   if (*answered) {
                                       return;
                                   }
                                   *answered = true;
                                   // No destination means cancel. WebKit reports a cancelled
                                   // download through its "failed" signal, so the delegate's
                                   // `failed` hook hears of it too.
                                   if (destination) {
                                       webkit_download_set_destination(download, destination->c_str());
                                   } else {
                                       webkit_download_cancel(download);
                                   }
                                   g_object_unref(download);
                               });
    return TRUE;
}

void onDownloadFailed(WebKitDownload* download, GError* error, gpointer)
{
    // WebKit emits "finished" after "failed" as well. The mark on the download lets
    // onDownloadFinished tell the two endings apart, and it is set even when the delegate has no
    // `failed` hook.
    g_object_set_data(G_OBJECT(download), "tazu-failed", GINT_TO_POINTER(1));
    if (downloadDelegate().failed) {
        downloadDelegate().failed(error != nullptr && error->message != nullptr ? error->message : "unknown error");
    }
}

// Reports only downloads that ended without a failure, so the delegate gets either `failed` or
// `finished` for a download, not both.
void onDownloadFinished(WebKitDownload* download, gpointer)
{
    if (g_object_get_data(G_OBJECT(download), "tazu-failed") != nullptr || !downloadDelegate().finished) {
        return;
    }
    const char* destination = webkit_download_get_destination(download);
    downloadDelegate().finished(destination != nullptr ? std::optional<std::filesystem::path>(destination)
                                                       : std::nullopt);
}

// The handlers need no user data, as they find the delegate through downloadDelegate() and the
// view through the download itself.
void onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer)
{
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), nullptr);
}

// Called once, right where a session is created. A second call on the same session would connect
// the handlers twice, and each download would then be reported twice.
void watchDownloads(WebKitNetworkSession* session)
{
    g_signal_connect(session, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

// The session for views made without a related one. When configureSession() has not run before,
// this creates one that keeps its data in memory only, and a later configureSession() changes
// nothing.
WebKitNetworkSession* session()
{
    auto& s = sharedSession();
    if (s == nullptr) {
        s = webkit_network_session_new_ephemeral();
        watchDownloads(s);
    }
    return s;
}

// The caller owns the returned settings and must release them once the view has taken its own
// reference, as make() does.
WebKitSettings* makeSettings(const std::string& version)
{
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    // Lets window.open() work without a user gesture; such a request still goes through onCreate,
    // where the recipe may refuse it.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Appends the name and version to WebKit's own user agent: for version "1.2" it gains
    // "TAZU/1.2".
    webkit_settings_set_user_agent_with_application_details(settings, "TAZU", version.c_str());
    return settings;
}

// WebKit offers a world's message handlers to every frame of a page and does not tell which
// frame posted, so a cross-origin frame inside a trusted page could post as that page. The
// handlers therefore live in a private script world that only the top frame's relay below runs
// in; the top frame's page gets stand-ins that hand each message over as a DOM event on its own
// document, which no frame of another origin can reach.
constexpr const char* bridgeWorld = "tazu-bridge";
constexpr const char* bridgeEvent = "tazu-script-message";

std::string pageHandlersScript()
{
    std::string names;
    for (const char* name : WebView::handlerNames) {
        // Builds the inside of a JavaScript array: names a and b become "a", "b". The names go in
        // unescaped, so they must hold no quotes or backslashes.
        names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
    }
    return "(function () { const handlers = {}; for (const name of [" + names +
           "]) { handlers[name] = Object.freeze({ postMessage: function (body) { "
           "document.dispatchEvent(new CustomEvent(\"" +
           bridgeEvent +
           "\", { detail: JSON.stringify({ name: name, body: body === undefined ? null : body }) })); } }); } "
           "Object.defineProperty(window, \"webkit\", { value: Object.freeze({ messageHandlers: "
           "Object.freeze(handlers) }), configurable: true, writable: true }); })();";
}

// Runs in the bridge world, where attach() registered the real handlers, and passes each event on
// to the handler it names. Any script in the page can dispatch this event, so a detail that is not
// a string, text that is not JSON and an unknown name are dropped silently.
std::string bridgeRelayScript()
{
    return std::string("document.addEventListener(\"") + bridgeEvent +
           "\", function (event) { if (typeof event.detail !== \"string\") return; let message; "
           "try { message = JSON.parse(event.detail); } catch (error) { return; } "
           "const handler = message && typeof message.name === \"string\" && "
           "window.webkit.messageHandlers[message.name]; if (handler) handler.postMessage(message.body); });";
}

// The frame question of askNavigationFrame, run in the bridge world: a frame element (in the page
// or in a frame of the page's own origin) whose address is the one asked and whose document is
// still of the page's origin, i.e. the frame has not loaded that other address yet.
std::string pendingFrameLoadScript(const std::string& uri)
{
    // `bare` cuts the fragment, so a frame whose src is "page#top" matches a question for "page".
    // `holds` descends into same-origin frames; a frame of another origin has a null
    // contentDocument and counts as no match. An exception gives false. The address is inserted as
    // a JSON string, so quotes in it cannot end the literal.
    return "(function (address) { const bare = (text) => text.split('#')[0]; "
           "const holds = (doc) => Array.from(doc.querySelectorAll('iframe, frame')).some((frame) => { "
           "const inner = frame.contentDocument; "
           "return inner !== null && (bare(frame.src) === bare(address) || holds(inner)); }); "
           "try { return holds(document); } catch (error) { return false; } })(" +
           Json(uri).dump() + ")";
}

// A navigation decision held until the shell has made it; one never made ignores the navigation.
class HeldDecision {
public:
    // Takes a reference of its own, so that the decision outlives the signal handler that received
    // it.
    explicit HeldDecision(WebKitPolicyDecision* decision) : decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
    // Runs when the last copy of the callback that shares this object is gone. After an earlier
    // decide() the call here does nothing; otherwise the navigation is ignored rather than left
    // pending.
    ~HeldDecision()
    {
        decide(WebView::NavigationPolicy::ignore);
        g_object_unref(decision_);
    }
    // A copy would decide a second time and release a reference it never took, so the object is
    // shared through a shared_ptr instead.
    HeldDecision(const HeldDecision&) = delete;
    HeldDecision& operator=(const HeldDecision&) = delete;

    // The first call wins and later ones have no effect, so the shell may call its callback again
    // without harm.
    void decide(WebView::NavigationPolicy policy)
    {
        if (decided_) {
            return;
        }
        decided_ = true;
        if (policy == WebView::NavigationPolicy::allow) {
            webkit_policy_decision_use(decision_);
        } else {
            webkit_policy_decision_ignore(decision_);
        }
    }

private:
    WebKitPolicyDecision* decision_;
    bool decided_ = false;
};

// A null `world` means the page's own world. Injection at document start puts the script ahead of
// the page's own scripts, and frames inside the page do not get it.
void addTopFrameScript(WebKitUserContentManager* manager, const std::string& source, const char* world)
{
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The manager keeps its own reference to the script, so ours is released right after.
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace

// Selects a session that keeps its data on disk in these directories. It must run before the first
// view is made without a related one; once a session exists, the call is silently without effect.
void WebView::configureSession(const std::filesystem::path& dataDir, const std::filesystem::path& cacheDir)
{
    auto& s = sharedSession();
    if (s == nullptr) {
        s = webkit_network_session_new(dataDir.c_str(), cacheDir.c_str());
        watchDownloads(s);
    }
}

// Replaces all the hooks together. A delegate without decideDestination leaves the choice of the
// file to WebKit, and its other hooks are still called when they are set.
void WebView::setDownloadDelegate(DownloadDelegate delegate)
{
    downloadDelegate() = std::move(delegate);
}

// Only stores the recipe. The object is not usable until make() has set `view_`, which the
// destructor and nearly every method use unchecked.
WebView::WebView(Passkey, Recipe recipe) : recipe_(std::move(recipe)) {}

// The steps depend on each other: attach() and setUserScripts() both reach the content manager
// through `view_`, so the view must exist first. The scripts are in place before the caller gets
// the object and can load anything.
std::shared_ptr<WebView> WebView::make(Recipe recipe, const WebView* related)
{
    auto self = std::make_shared<WebView>(Passkey{}, std::move(recipe));
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitSettings* settings = makeSettings(self->recipe_.applicationVersion);
    GObject* object = nullptr;
    // A related view shares the web process and the session of the other view, so neither is
    // passed here. This is the way for a window opened by a page, as WebKit wants the new view
    // related to its opener.
    if (related != nullptr) {
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view_, "user-content-manager",
                                       manager, "settings", settings, nullptr));
    } else {
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session(), "web-context",
                                       webkit_web_context_get_default(), "user-content-manager", manager, "settings",
                                       settings, nullptr));
    }
    // The view now holds its own references to both, so the ones from their creation are given
    // back.
    g_object_unref(manager);
    g_object_unref(settings);
    // A new GTK widget starts with a floating reference. Sinking it makes this object an owner, so
    // the widget survives being taken out of its container, until the destructor releases it.
    self->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(object));
    gtk_widget_set_hexpand(GTK_WIDGET(self->view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(self->view_), TRUE);
    self->attach();
    FrameRingHost::watch(self->view_);
    self->setUserScripts(self->recipe_.documentStartScripts);
    return self;
}

void WebView::attach()
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    for (const char* name : handlerNames) {
        // The handler name becomes the signal's detail, and onScriptMessage reads it back from
        // there. Connecting comes before registering, so that no message can arrive while nobody
        // listens. Registering in `bridgeWorld` keeps the real handlers out of the page's own
        // world.
        auto signal = std::string("script-message-received::") + name;
        g_signal_connect(manager, signal.c_str(), G_CALLBACK(&WebView::onScriptMessage), this);
        webkit_user_content_manager_register_script_message_handler(manager, name, bridgeWorld);
    }
    g_signal_connect(view_, "create", G_CALLBACK(&WebView::onCreate), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&WebView::onPermission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebView::onTerminated), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebView::onScriptDialogSignal), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&WebView::onFileChooserSignal), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebView::onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebView::onLoadFailed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebView::onDecidePolicy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&WebView::onContextMenuSignal), this);
    g_signal_connect(view_, "context-menu-dismissed", G_CALLBACK(&WebView::onContextMenuDismissedSignal), this);
    g_object_set_data(G_OBJECT(view_), selfKey, this);
}

// The widget may outlive this object, for example while a container still holds it. The handlers
// on both the manager and the view are therefore disconnected first; a later signal would
// otherwise call into a destroyed object.
WebView::~WebView()
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    g_signal_handlers_disconnect_by_data(manager, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), selfKey, nullptr);
    g_object_unref(view_);
}

// Takes messages only while the address the view shows passes the recipe's trust test.
void WebView::onScriptMessage(void*, void* value, void* data)
{
    auto* self = static_cast<WebView*>(data);
    // A recipe without a trust test gets no messages at all: a missing test counts as untrusted.
    if (!self->recipe_.onScriptMessage || !self->recipe_.isTrustedPage || !self->recipe_.isTrustedPage(self->uri())) {
        return;
    }
    // Which handler: WebKit names it only in the detailed signal, so read it from the emission.
    GSignalInvocationHint* hint = g_signal_get_invocation_hint(webkit_web_view_get_user_content_manager(self->view_));
    if (hint == nullptr) {
        return;
    }
    // The detail is the part after "::" in the signal's name, thus the name of the handler as
    // attach() registered it.
    std::string handler = g_quark_to_string(hint->detail);
    // The value goes through JSON text to become the program's own Json type. When there is no
    // text or it does not parse, the callback still runs, with a default Json as the body.
    char* text = jsc_value_to_json(static_cast<JSCValue*>(value), 0);
    auto body = text != nullptr ? JSON::parse(text) : std::nullopt;
    g_free(text);
    // The callback may drop the last outside reference to this view. `keep` holds the object until
    // the handler returns; the other signal handlers do the same around their callbacks.
    auto keep = self->shared_from_this();
    self->recipe_.onScriptMessage(*self, handler, body.value_or(Json()));
}

// Returning null refuses the new window. The address may be empty, when the action has no request
// or the request no address.
GtkWidget* WebView::onCreate(WebKitWebView*, void* action, void* data)
{
    auto* self = static_cast<WebView*>(data);
    if (!self->recipe_.onCreate) {
        return nullptr;
    }
    WebKitURIRequest* request = webkit_navigation_action_get_request(static_cast<WebKitNavigationAction*>(action));
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // `created` is released when this handler returns, so the recipe must keep a reference of its
    // own. Without one the WebView is destroyed here and the new widget loses its signal handlers.
    auto created = self->recipe_.onCreate(*self, uri != nullptr ? uri : "");
    // WebKit takes a reference of its own to the view it is handed.
    return created ? GTK_WIDGET(g_object_ref(created->view_)) : nullptr;
}

// Decides only requests for the camera and microphone, and decides them at once. TRUE tells WebKit
// that the request has been answered.
int WebView::onPermission(WebKitWebView*, void* request, void* data)
{
    auto* self = static_cast<WebView*>(data);
    auto* permission = static_cast<WebKitPermissionRequest*>(request);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(permission)) {
        return FALSE; // WebKit's default: denied
    }
    // WebKit names no origin for the request: the page the view shows is the one asking.
    bool granted = self->recipe_.isTrustedPage && self->recipe_.isTrustedPage(self->uri());
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(permission);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    // Tells the recipe what was asked and how it was decided; the callback cannot change the
    // outcome. Both devices give "cameraAndMicrophone", video alone "camera", and the rest
    // "microphone".
    if (self->recipe_.onMediaPermission) {
        auto keep = self->shared_from_this();
        self->recipe_.onMediaPermission(*self,
                                        audio && video ? "cameraAndMicrophone"
                                        : video        ? "camera"
                                                       : "microphone",
                                        granted);
    }
    if (granted) {
        webkit_permission_request_allow(permission);
    } else {
        webkit_permission_request_deny(permission);
    }
    return TRUE;
}

// FALSE leaves the dialog to WebKit. That is the case for every dialog when the recipe has no
// handler, and for the question before a page is left even when it has one.
int WebView::onScriptDialogSignal(WebKitWebView*, void* data, void* selfData)
{
    auto* self = static_cast<WebView*>(selfData);
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (!self->recipe_.onScriptDialog || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        return FALSE;
    }
    ScriptDialog out;
    out.kind = type == WEBKIT_SCRIPT_DIALOG_CONFIRM  ? ScriptDialog::Kind::confirm
               : type == WEBKIT_SCRIPT_DIALOG_PROMPT ? ScriptDialog::Kind::prompt
                                                     : ScriptDialog::Kind::alert;
    const char* message = webkit_script_dialog_get_message(dialog);
    out.message = message != nullptr ? message : "";
    // Only a prompt has a default text, and WebKit's accessor accepts no other kind of dialog.
    if (out.kind == ScriptDialog::Kind::prompt) {
        const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
        out.defaultText = text != nullptr ? text : "";
    }
    // With this reference the dialog stays open after the handler returns, and the page's script
    // waits until the answer closes it. A shell that never answers leaves the script waiting.
    webkit_script_dialog_ref(dialog);
    auto answered = std::make_shared<bool>(false);
    out.answer = [dialog, answered, kind = out.kind](bool ok, std::optional<std::string> text) {
        if (*answered) {
            return;
        }
        *answered = true;
        // An alert has no result to set. A prompt that is cancelled, or confirmed without a text,
        // leaves the text unset, and the page's script then gets null. Results must be set before
        // the dialog is closed.
        if (kind == ScriptDialog::Kind::confirm) {
            webkit_script_dialog_confirm_set_confirmed(dialog, ok);
        } else if (kind == ScriptDialog::Kind::prompt && ok && text) {
            webkit_script_dialog_prompt_set_text(dialog, text->c_str());
        }
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    };
    auto keep = self->shared_from_this();
    self->recipe_.onScriptDialog(*self, std::move(out));
    return TRUE;
}

// Without a handler in the recipe, FALSE makes WebKit show its own file chooser. Otherwise the
// request is held by a reference until the shell answers it.
int WebView::onFileChooserSignal(WebKitWebView*, void* data, void* selfData)
{
    auto* self = static_cast<WebView*>(selfData);
    if (!self->recipe_.onFileChooser) {
        return FALSE;
    }
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    g_object_ref(request);
    FileRequest out;
    out.multiple = webkit_file_chooser_request_get_select_multiple(request);
    auto answered = std::make_shared<bool>(false);
    out.answer = [request, answered](std::optional<std::vector<std::filesystem::path>> files) {
        if (*answered) {
            return;
        }
        *answered = true;
        if (files) {
            // WebKit wants an array of C strings that ends with a null pointer: two files a and b
            // give {a, b, nullptr}. The pointers borrow from `files`, which lives until the call
            // returns.
            std::vector<const char*> paths;
            for (const auto& file : *files) {
                paths.push_back(file.c_str());
            }
            paths.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, paths.data());
        } else {
            webkit_file_chooser_request_cancel(request);
        }
        g_object_unref(request);
    };
    auto keep = self->shared_from_this();
    self->recipe_.onFileChooser(*self, std::move(out));
    return TRUE;
}

// Passes on only the start and the end of a load; redirects and commits are skipped. WebKit
// reports the end of a failed load as well, so `finished` alone does not mean success.
void WebView::onLoadChanged(WebKitWebView*, int event, void* data)
{
    auto* self = static_cast<WebView*>(data);
    if (!self->recipe_.onLoad || (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED)) {
        return;
    }
    auto keep = self->shared_from_this();
    self->recipe_.onLoad(*self, event == WEBKIT_LOAD_STARTED ? LoadEvent::started : LoadEvent::finished, "");
}

// Runs before the "finished" event of the same load, so the recipe sees `failed` first and then
// `finished`. FALSE lets WebKit show its own error page.
int WebView::onLoadFailed(WebKitWebView*, int, const char*, void* error, void* data)
{
    auto* self = static_cast<WebView*>(data);
    if (self->recipe_.onLoad) {
        auto* failure = static_cast<GError*>(error);
        auto keep = self->shared_from_this();
        self->recipe_.onLoad(*self, LoadEvent::failed,
                             failure != nullptr && failure->message != nullptr ? failure->message : "unknown error");
    }
    return FALSE;
}

// Handles two kinds of decision: a navigation, which the shell may decide later, and a response,
// which it decides at once. TRUE means that the decision has been or will be made, FALSE leaves it
// to WebKit.
int WebView::onDecidePolicy(WebKitWebView*, void* data, int type, void* selfData)
{
    auto* self = static_cast<WebView*>(selfData);
    auto* decision = static_cast<WebKitPolicyDecision*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Stored before the early return below, since a response decision carries no navigation
        // type and takes it from here. It is the type of the latest navigation action in any frame
        // of the view.
        self->lastNavigationType_ = static_cast<int>(webkit_navigation_action_get_navigation_type(action));
        if (!self->recipe_.decideNavigation) {
            return FALSE;
        }
        NavigationAction info;
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        info.uri = uri != nullptr ? uri : "";
        info.navigationType = self->lastNavigationType_;
        info.redirect = webkit_navigation_action_is_redirect(action);
        // Each copy of the callback shares this one object. A recipe that drops the callback
        // without calling it thereby ignores the navigation.
        auto held = std::make_shared<HeldDecision>(decision);
        auto keep = self->shared_from_this();
        self->recipe_.decideNavigation(*self, info, [held](NavigationPolicy policy) { held->decide(policy); });
        return TRUE;
    }
    // Navigations that would open a new window also end up here and are left to WebKit, which then
    // asks onCreate for a view.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->recipe_.decideResponse) {
        return FALSE;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    ResponseInfo info;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    info.uri = uri != nullptr ? uri : "";
    info.mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
    // False when WebKit cannot display the response's MIME type, the usual reason to answer with
    // `download`.
    info.canShow = webkit_response_policy_decision_is_mime_type_supported(response);
    info.navigationType = self->lastNavigationType_;
    auto keep = self->shared_from_this();
    // The answer is needed at once, unlike that for a navigation. `download` turns the response
    // into a download, which then reaches onDownloadStarted through the session.
    switch (self->recipe_.decideResponse(*self, info)) {
    case ResponsePolicy::allow: webkit_policy_decision_use(decision); break;
    case ResponsePolicy::ignore: webkit_policy_decision_ignore(decision); break;
    case ResponsePolicy::download: webkit_policy_decision_download(decision); break;
    }
    return TRUE;
}

// The recipe learns only the number of items and cannot change the menu from here.
int WebView::onContextMenuSignal(WebKitWebView*, void* menu, void*, void* data)
{
    auto* self = static_cast<WebView*>(data);
    if (self->recipe_.onContextMenu) {
        auto keep = self->shared_from_this();
        self->recipe_.onContextMenu(
            *self, static_cast<int>(webkit_context_menu_get_n_items(static_cast<WebKitContextMenu*>(menu))));
    }
    return FALSE; // shown as WebKit builds it
}

void WebView::onContextMenuDismissedSignal(WebKitWebView*, void* data)
{
    auto* self = static_cast<WebView*>(data);
    if (self->recipe_.onContextMenuDismissed) {
        auto keep = self->shared_from_this();
        self->recipe_.onContextMenuDismissed(*self);
    }
}

// The reason is not passed on, so a crash, a memory limit and a call of terminateWebProcess() look
// the same to the recipe.
void WebView::onTerminated(WebKitWebView*, int, void* data)
{
    auto* self = static_cast<WebView*>(data);
    if (self->recipe_.onWebProcessTerminated) {
        auto keep = self->shared_from_this();
        self->recipe_.onWebProcessTerminated(*self);
    }
}

void WebView::load(const std::string& url)
{
    webkit_web_view_load_uri(view_, url.c_str());
}

void WebView::loadHTML(const std::string& html, const std::string& baseURL)
{
    webkit_web_view_load_html(view_, html.c_str(), baseURL.c_str());
}

void WebView::reload()
{
    webkit_web_view_reload(view_);
}

// Empty while the view has no address, so the trust tests above must expect an empty string.
std::string WebView::uri() const
{
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
}

// Replaces the whole set of scripts. A document that is already loaded keeps what it was given;
// the new scripts run from the next load on.
void WebView::setUserScripts(const std::vector<std::string>& scripts)
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    // This removes the scripts for the scheme and the bridge too, so each call has to add them
    // again before the caller's own.
    webkit_user_content_manager_remove_all_scripts(manager);
    // Every frame: a subframe of the engine's origin may post frames as well. First, so that the
    // other scripts' fetch wrappers call through it.
    WebKitUserScript* schemeBodies =
        webkit_user_script_new(FrameScheme::pageScript().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, schemeBodies);
    webkit_user_script_unref(schemeBodies);
    addTopFrameScript(manager, bridgeRelayScript(), bridgeWorld);
    addTopFrameScript(manager, pageHandlersScript(), nullptr);
    for (const auto& source : scripts) {
        addTopFrameScript(manager, source, nullptr);
    }
}

// The components run from 0 to 1, as in GdkRGBA; the alpha of 1 makes the background opaque.
void WebView::setBackground(double red, double green, double blue)
{
    GdkRGBA color{static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue), 1.0f};
    webkit_web_view_set_background_color(view_, &color);
}

// Runs the script in the page's own world and forgets it: there is no callback, so neither its
// result nor an exception is reported.
void WebView::evaluate(const std::string& script)
{
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// `body` is the body of an async function, so it may use await and gives its result with return.
// The completion runs later, after the promise has settled or the call has failed.
void WebView::callAsyncFunction(const std::string& body, std::function<void(ScriptResult)> completion)
{
    // WebKit's callback carries a single pointer, so the completion is moved to the heap and its
    // address passed along. The callback puts it back into a unique_ptr, which frees it after the
    // call.
    auto boxed = std::make_unique<std::function<void(ScriptResult)>>(std::move(completion));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(ScriptResult)>> done(
                static_cast<std::function<void(ScriptResult)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            ScriptResult out;
            // A null value means failure, such as an exception or a rejected promise; then only
            // `error` is set.
            if (value == nullptr) {
                out.error = error != nullptr && error->message != nullptr ? error->message : "script failed";
                g_clear_error(&error);
            } else {
                // Only a string comes through as it is. Any other value, even the number 42, gives
                // the text "null", so a script with structured data has to return it through
                // JSON.stringify.
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    out.text = text != nullptr ? text : "";
                    g_free(text);
                } else {
                    out.text = "null";
                }
                g_object_unref(value);
            }
            (*done)(std::move(out));
        },
        boxed.release()); // the callback takes it back
}

// Captures only the part of the page that is visible in the view, without a selection highlight
// option or a transparent background. The completion gets either an error or the PNG with its size
// in pixels.
void WebView::snapshot(std::function<void(Snapshot)> completion)
{
    auto boxed = std::make_unique<std::function<void(Snapshot)>>(std::move(completion));
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Snapshot)>> done(static_cast<std::function<void(Snapshot)>*>(data));
            GError* error = nullptr;
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            Snapshot out;
            if (texture == nullptr) {
                out.error = error != nullptr && error->message != nullptr ? error->message : "nil";
                g_clear_error(&error);
            } else {
                GBytes* png = gdk_texture_save_to_png_bytes(texture);
                gsize size = 0;
                const auto* bytes = static_cast<const char*>(g_bytes_get_data(png, &size));
                // Copied with an explicit length, because PNG data contains zero bytes. The copy
                // must come before the unref below, which frees the buffer that `bytes` points
                // into.
                out.png.assign(bytes, size);
                out.width = gdk_texture_get_width(texture);
                out.height = gdk_texture_get_height(texture);
                g_bytes_unref(png);
                g_object_unref(texture);
            }
            (*done)(std::move(out));
        },
        boxed.release()); // the callback takes it back
}

// Finds out whether a pending navigation belongs to the main frame, by looking for a frame element
// that is about to load the address. It has to be asked while the navigation is still undecided:
// once the frame shows a document of another origin, the script can no longer match it. Running in
// the bridge world keeps the page's own changes to JavaScript built-ins out of the answer.
void WebView::askNavigationFrame(const std::string& uri, std::function<void(bool mainFrame)> completion)
{
    auto script = pendingFrameLoadScript(uri);
    auto boxed = std::make_unique<std::function<void(bool)>>(std::move(completion));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), bridgeWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            // Only a clear true counts as a frame's load. A failed script, or a result that is not
            // a boolean, gives false here and is thus reported as the main frame.
            const bool frameLoad = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value != nullptr) {
                g_object_unref(value);
            }
            (*done)(!frameLoad);
        },
        boxed.release()); // the callback takes it back
}

// The view itself survives; the end of its process is reported through onTerminated, and a later
// load starts a new one.
void WebView::terminateWebProcess()
{
    webkit_web_view_terminate_web_process(view_);
}

void WebView::dismissContextMenu()
{
    // WebKit shows its context menu as a popover inside the view.
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view_)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        // Popping down hides the popover without removing it from the view here, so the walk over
        // the children can go on.
        if (GTK_IS_POPOVER(child) && gtk_widget_get_visible(child)) {
            gtk_popover_popdown(GTK_POPOVER(child));
        }
    }
}

void WebView::focus()
{
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Takes WebKit's command names, such as "Copy" or "Undo", and applies them to the page's current
// selection or focused field.
void WebView::executeEditingCommand(const std::string& command)
{
    webkit_web_view_execute_editing_command(view_, command.c_str());
}

// The pointer is borrowed: the caller must take a reference of its own if it needs the widget for
// longer than this object lives.
GtkWidget* WebView::widget() const
{
    return GTK_WIDGET(view_);
}

} // namespace tazu
