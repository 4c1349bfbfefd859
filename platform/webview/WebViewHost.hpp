#pragma once
// The view that holds one web view filling a window's content. Every window installs its web view
// through it, and the state report asks it whether the page is still where it belongs.
#include <memory>

#include "platform/ui/ShellOnly.hpp"
#include "platform/ui/Window.hpp"
#include "platform/webview/WebView.hpp"

namespace tazu {

class WebViewHost {
public:
    struct Passkey {};
    WebViewHost(Passkey, std::shared_ptr<WebView> webView);
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // A host around the web view, made the window's content.
    static std::shared_ptr<WebViewHost> install(std::shared_ptr<WebView> webView, Window& window);

    const std::shared_ptr<WebView>& webView() const { return webView_; }
    GtkWidget* widget() const { return box_; }

    // The host is its window's content and the web view sits directly in the host.
    bool isHealthy() const;

    // How the page is hosted, for the state report: "hasWindow", "window", "superview",
    // "contentView" (type names, "nil" when absent), "contentViewInWindow", "superviewIsContentView".
    Json hostingState() const;

private:
    std::shared_ptr<WebView> webView_;
    GtkWidget* box_ = nullptr; // one strong reference
};

} // namespace tazu
