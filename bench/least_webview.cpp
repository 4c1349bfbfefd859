// The least GTK 4 + WebKitGTK 6.0 program that shows a page: one window of the size TAZU gives its
// engine window (the main screen less 80 pixels each way), one web view on WebKit's default
// session, and a reload when its web process ends. The benchmarks run it beside TAZU as the
// engine's own cost. Each time the page has loaded it prints "ready <ms>": the wall-clock moment its
// DOMContentLoaded handlers finished (performance.timeOrigin + domContentLoadedEventEnd), read from
// inside the page, and "ended" when its web process ends.
//
//   tazu-least-webview <url>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* readyMark = "(() => { const n = performance.getEntriesByType('navigation')[0]; "
                                  "return n && n.domContentLoadedEventEnd > 0 "
                                  "? performance.timeOrigin + n.domContentLoadedEventEnd : 0; })()";

void printMark(GObject* source, GAsyncResult* result, gpointer)
{
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value != nullptr) {
        std::printf("ready %.3f\n", jsc_value_to_double(value));
        std::fflush(stdout);
        g_object_unref(value);
    }
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        webkit_web_view_evaluate_javascript(view, readyMark, -1, nullptr, nullptr, nullptr, printMark, nullptr);
    }
}

void onTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer)
{
    std::printf("ended\n");
    std::fflush(stdout);
    webkit_web_view_reload(view);
}

// Drawing costs by the pixel under a software renderer, so the window is as large as TAZU's.
void setEngineWindowSize(GtkWindow* window)
{
    int width = 1440;
    int height = 900;
    GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
    if (auto* first = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0))) {
        GdkRectangle area;
        gdk_monitor_get_geometry(first, &area);
        width = std::max(320, area.width - 80);
        height = std::max(240, area.height - 80);
        g_object_unref(first);
    }
    gtk_window_set_default_size(window, width, height);
}

void onActivate(GtkApplication* application, gpointer url)
{
    GtkWidget* window = gtk_application_window_new(application);
    setEngineWindowSize(GTK_WINDOW(window));
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onTerminated), nullptr);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), static_cast<const char*>(url));
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tazu-least-webview <url>\n");
        return 2;
    }
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(onActivate), argv[1]);
    int status = g_application_run(G_APPLICATION(application), 1, argv);
    g_object_unref(application);
    return status;
}
