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

#include "tazu/kit/text/JSON.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tazu {

class WebView : public std::enable_shared_from_this<WebView> {
public:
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

    // Ends the web process (as a crash would); the view reports the termination.
    void terminateWebProcess();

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

    Recipe recipe_;
    WebKitWebView* view_ = nullptr; // one strong reference
};

} // namespace tazu
