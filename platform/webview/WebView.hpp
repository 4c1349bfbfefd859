#pragma once
// One WebKitGTK web view made by the shell's single recipe: every view shares one network session
// (cookies, storage and caches under the user's data and cache folders) and one web context (where
// the "tazu-frame" scheme lives); each has its own user-content manager with the three script-message
// handlers "tazuMidi", "vodaDazeruzo" and "tazuStudio" and the page scripts injected at document
// start. Messages are handed on only while the view shows a trusted page. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"
#include "tazu/kit/text/JSON.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tazu {

class WebView : public std::enable_shared_from_this<WebView> {
public:
    struct ScriptDialog {
        enum class Kind { alert, confirm, prompt };
        Kind kind = Kind::alert;
        std::string message;
        std::string defaultText;
        // ok: confirm's OK or prompt's OK; text: the prompt's answer (nothing for Cancel).
        std::function<void(bool ok, std::optional<std::string> text)> answer;
    };
    struct FileRequest {
        bool multiple = false;
        // The chosen files, or nothing when the choice was cancelled.
        std::function<void(std::optional<std::vector<std::filesystem::path>> files)> answer;
    };
    enum class LoadEvent { started, finished, failed };
    enum class NavigationPolicy { allow, ignore };
    struct NavigationAction {
        std::string uri;
        int navigationType = 0;
        bool redirect = false; // the server of an earlier request sent the view here
    };
    enum class ResponsePolicy { allow, ignore, download };
    struct ResponseInfo {
        std::string uri;
        bool mainFrame = false;
        bool canShow = true;
        int navigationType = 0;
    };
    // Downloads of every view (they belong to the shared session).
    struct DownloadDelegate {
        // `decide` takes the destination, or nothing to cancel; it may be called later.
        std::function<void(WebView* view, const std::string& suggestedName,
                           std::function<void(std::optional<std::filesystem::path>)> decide)>
            decideDestination;
        std::function<void(const std::optional<std::filesystem::path>& destination)> finished;
        std::function<void(const std::string& error)> failed;
    };
    static void setDownloadDelegate(DownloadDelegate delegate);

    struct Recipe {
        std::string applicationVersion; // "TAZU/<version>" ends the user agent
        // Top frame, document start; rebuilt with setUserScripts.
        std::vector<std::string> documentStartScripts;
        // Whether a page URL belongs to the engine's origin: only such pages reach the handlers and
        // get camera and microphone without a prompt. Frames inside a page never reach the handlers.
        std::function<bool(const std::string& url)> isTrustedPage;
        // A handler's message from a trusted page: the handler name and the body as JSON.
        std::function<void(WebView& from, const std::string& handler, const Json& body)> onScriptMessage;
        // A page's window.open: the new view (made with related = the opener), or nothing.
        std::function<std::shared_ptr<WebView>(WebView& opener, const std::string& url)> onCreate;
        // The web process of this view ended; the view is still usable (reload to restart it).
        std::function<void(WebView& view)> onWebProcessTerminated;

        // A camera or microphone request ("camera", "microphone", "cameraAndMicrophone") and the
        // verdict given: granted only to trusted pages, never with a prompt.
        std::function<void(WebView& view, const std::string& type, bool granted)> onMediaPermission;
        // A page's alert, confirm or prompt; the page waits until answer() is called once.
        std::function<void(WebView& view, ScriptDialog dialog)> onScriptDialog;
        // A page's file input; the page waits until answer() is called once.
        std::function<void(WebView& view, FileRequest request)> onFileChooser;
        // Navigation start, finish and failure of the main frame.
        std::function<void(WebView& view, LoadEvent event, const std::string& error)> onLoad;
        // A navigation of the page or of one of its frames, before any request is made. WebKit does
        // not tell which frame it is for: askNavigationFrame finds out when it matters. `decide` is
        // called once, now or later; a decision that is never made ignores the navigation.
        std::function<void(WebView& view, const NavigationAction& action, std::function<void(NavigationPolicy)> decide)>
            decideNavigation;
        // A response about to be shown (its frame is known here). The navigation type is the last
        // action's.
        std::function<ResponsePolicy(WebView& view, const ResponseInfo& response)> decideResponse;
        // A context menu of the page shown (its item count) and dismissed.
        std::function<void(WebView& view, int items)> onContextMenu;
        std::function<void(WebView& view)> onContextMenuDismissed;
    };

    static constexpr const char* handlerNames[] = {"tazuMidi", "vodaDazeruzo", "tazuStudio"};

    // The shared session's folders; call once before the first view (later calls change nothing).
    static void configureSession(const std::filesystem::path& dataDir, const std::filesystem::path& cacheDir);

    // A new view. With `related`, the view shares the opener's web process, as window.open needs.
    static std::shared_ptr<WebView> make(Recipe recipe, const WebView* related = nullptr);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    void load(const std::string& url);
    // Shows `html` as the page at `baseURL` (its origin), without asking any server.
    void loadHTML(const std::string& html, const std::string& baseURL);
    void reload();
    // The current page's address; empty before the first load.
    std::string uri() const;
    void setUserScripts(const std::vector<std::string>& scripts);
    void setBackground(double red, double green, double blue);

    // Runs a script without waiting for it.
    void evaluate(const std::string& script);
    // Runs `body` as the body of an async function in the page's world. The completion gets the
    // result's text when it is a string, "null" for anything else, or the error's description.
    struct ScriptResult {
        std::optional<std::string> text;  // the result
        std::optional<std::string> error; // set when the script threw or WebKit failed
    };
    void callAsyncFunction(const std::string& body, std::function<void(ScriptResult)> completion);

    // A PNG of the visible part of the page.
    struct Snapshot {
        std::string png;
        int width = 0;
        int height = 0;
        std::optional<std::string> error; // set when there is no image
    };
    void snapshot(std::function<void(Snapshot)> completion);

    // Whether a navigation to `uri` being decided is the page's own (its main frame) rather than the
    // first load of one of its frames: the page is asked whether a frame element of it is about to
    // load that address. A page that cannot answer counts as the main frame.
    void askNavigationFrame(const std::string& uri, std::function<void(bool mainFrame)> completion);

    // Ends the web process (as a crash would); the view reports the termination.
    void terminateWebProcess();
    // Closes the page's context menu when one is showing.
    void dismissContextMenu();
    // Gives the view the keyboard focus of its window.
    void focus();
    // Runs an editing command ("Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo") in the page.
    void executeEditingCommand(const std::string& command);

    GtkWidget* widget() const;
    WebKitWebView* webKitView() const { return view_; }

    struct Passkey {};
    WebView(Passkey, Recipe recipe); // through make()

private:
    void attach();

    static void onScriptMessage(void* manager, void* value, void* self);
    static GtkWidget* onCreate(WebKitWebView* view, void* action, void* self);
    static int onPermission(WebKitWebView* view, void* request, void* self);
    static void onTerminated(WebKitWebView* view, int reason, void* self);
    static int onScriptDialogSignal(WebKitWebView* view, void* dialog, void* self);
    static int onFileChooserSignal(WebKitWebView* view, void* request, void* self);
    static void onLoadChanged(WebKitWebView* view, int event, void* self);
    static int onLoadFailed(WebKitWebView* view, int event, const char* uri, void* error, void* self);
    static int onDecidePolicy(WebKitWebView* view, void* decision, int type, void* self);
    static int onContextMenuSignal(WebKitWebView* view, void* menu, void* hit, void* self);
    static void onContextMenuDismissedSignal(WebKitWebView* view, void* self);

    Recipe recipe_;
    WebKitWebView* view_ = nullptr; // one strong reference
    int lastNavigationType_ = 0;
};

} // namespace tazu
