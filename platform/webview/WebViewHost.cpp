/*
 * Puts a web view into a vertical box, makes that box the content of a window and reports whether
 * both are still in place. The host keeps a strong reference to the box and shares ownership of
 * the web view, so neither goes away while the host lives. The two reports read the live widget
 * tree each time and store nothing.
 */
#include "platform/webview/WebViewHost.hpp"

#include <gtk/gtk.h>

namespace tazu {

WebViewHost::WebViewHost(Passkey, std::shared_ptr<WebView> webView) : webView_(std::move(webView))
{
    // A new GTK widget starts with a floating reference; sinking it gives the host its own, which
    // the destructor gives back.
    box_ = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)));
    GtkWidget* view = webView_->widget();
    // A GTK widget can have only one parent, so a view still sitting in another box must leave it
    // before the append.
    if (GtkWidget* parent = gtk_widget_get_parent(view); parent != nullptr && GTK_IS_BOX(parent)) {
        gtk_box_remove(GTK_BOX(parent), view);
    }
    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_box_append(GTK_BOX(box_), view);
}

WebViewHost::~WebViewHost()
{
    GtkWidget* view = webView_->widget();
    // Another host may have taken the view since; then it stays where it is.
    if (gtk_widget_get_parent(view) == box_) {
        gtk_box_remove(GTK_BOX(box_), view);
    }
    g_object_unref(box_);
}

std::shared_ptr<WebViewHost> WebViewHost::install(std::shared_ptr<WebView> webView, Window& window)
{
    auto host = std::make_shared<WebViewHost>(Passkey{}, std::move(webView));
    window.setContent(host->box_);
    return host;
}

bool WebViewHost::isHealthy() const
{
    GtkRoot* root = gtk_widget_get_root(box_);
    if (root == nullptr || !GTK_IS_WINDOW(root)) {
        return false;
    }
    if (gtk_window_get_child(GTK_WINDOW(root)) != box_) {
        return false;
    }
    return gtk_widget_get_parent(webView_->widget()) == box_;
}

Json WebViewHost::hostingState() const
{
    auto typeName = [](GtkWidget* widget) { return widget != nullptr ? G_OBJECT_TYPE_NAME(widget) : "nil"; };
    GtkWidget* view = webView_->widget();
    GtkRoot* root = gtk_widget_get_root(view);
    GtkWidget* window = root != nullptr ? GTK_WIDGET(root) : nullptr;
    GtkWidget* parent = gtk_widget_get_parent(view);
    GtkWidget* content =
        window != nullptr && GTK_IS_WINDOW(window) ? gtk_window_get_child(GTK_WINDOW(window)) : nullptr;
    return Json{
        {"hasWindow", window != nullptr},
        {"window", typeName(window)},
        {"superview", typeName(parent)},
        {"contentView", typeName(content)},
        {"contentViewInWindow", content != nullptr && gtk_widget_get_root(content) != nullptr},
        {"superviewIsContentView", parent == content},
    };
}

} // namespace tazu
