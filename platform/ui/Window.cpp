/*
 * Wraps one GtkWindow in an object held by shared_ptr and keeps the two lifetimes apart. make()
 * builds the GTK window and connects three signals that carry a raw pointer to the object; the
 * destructor disconnects them first. The object's own reference keeps window_ a valid pointer even
 * after GTK has destroyed the window, and alive_ records that moment for the state queries, which
 * then answer without GTK. On a close, onCloseRequest stores the size, runs onClose and schedules
 * the test whether the application should quit.
 */
#include "platform/ui/Window.hpp"

#include <gtk/gtk.h>

namespace tazu {
namespace {

int nextNumber()
{
    static int counter = 0; // main thread only
    return ++counter;
}

std::string sizeKey(const std::string& name)
{
    return "windowSize " + name;
}

// The test waits for an idle turn because during close-request the closing window is still visible
// and visibleCount() would count it. A window that onClose opens is also counted by then.
void quitWhenNothingIsShown()
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer) -> gboolean {
            GApplication* app = g_application_get_default();
            if (app != nullptr && Window::visibleCount() == 0) {
                g_application_quit(app);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

} // namespace

Window::Window(Passkey, Options options) : options_(std::move(options)), number_(nextNumber()) {}

// The object is owned by a shared_ptr before the signals are connected, as the handlers call
// shared_from_this().
std::shared_ptr<Window> Window::make(Options options)
{
    auto self = std::make_shared<Window>(Passkey{}, std::move(options));
    auto& o = self->options_;
    GApplication* app = g_application_get_default();
    bool inApplication = app != nullptr && GTK_IS_APPLICATION(app);
    // An application window can carry the menu bar and gets the application's shortcuts.
    self->window_ = GTK_WINDOW(
        g_object_ref_sink(inApplication ? gtk_application_window_new(GTK_APPLICATION(app)) : gtk_window_new()));
    if (inApplication) {
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(self->window_), o.showMenuBar);
    }
    gtk_window_set_title(self->window_, o.title.c_str());
    int width = o.width, height = o.height;
    if (o.sizeName && o.defaults) {
        if (auto stored = o.defaults->object(sizeKey(*o.sizeName));
            stored && stored->is_array() && stored->size() == 2) {
            auto w = JSON::toInt64((*stored)[0]);
            auto h = JSON::toInt64((*stored)[1]);
            // A stored size counts only as a whole: with minWidth 700, a stored [640, 480] is
            // dropped and the width and height of the options stay. The test for more than 0
            // matters where no minimum is set, and the upper bound keeps the casts to int in
            // range.
            if (w && h && *w >= o.minWidth && *h >= o.minHeight && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384) {
                width = static_cast<int>(*w);
                height = static_cast<int>(*h);
            }
        }
    }
    gtk_window_set_default_size(self->window_, width, height);
    if (o.minWidth > 0 || o.minHeight > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(self->window_), o.minWidth, o.minHeight);
    }
    gtk_window_set_resizable(self->window_, o.resizable);
    gtk_window_set_hide_on_close(self->window_, o.keepWhenClosed);
    g_signal_connect(self->window_, "close-request", G_CALLBACK(&Window::onCloseRequest), self.get());
    g_signal_connect(self->window_, "destroy", G_CALLBACK(&Window::onDestroy), self.get());
    g_signal_connect(self->window_, "notify::fullscreened", G_CALLBACK(&Window::onFullscreenNotify), self.get());
    return self;
}

Window::~Window()
{
    // Disconnected before gtk_window_destroy, whose destroy signal would otherwise call back into
    // an object being torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    // A closed window that is not kept is already being destroyed by GTK. This matters when
    // onClose drops the last outside owner: the destructor then runs as onCloseRequest returns,
    // and GTK still goes on with the same window.
    if (alive_ && (!closed_ || options_.keepWhenClosed)) {
        gtk_window_destroy(window_);
    }
    g_object_unref(window_);
}

int Window::onCloseRequest(GtkWindow*, void* data)
{
    auto* self = static_cast<Window*>(data);
    // Holds the object through the callback, which may release the last other owner.
    auto keep = self->shared_from_this();
    // Stored now, while the window still has its size on screen; once hidden or destroyed it would
    // report the default size or 0.
    self->storeSize();
    self->closed_ = true;
    if (self->onClose) {
        // A copy is called, so that the callback may replace or clear onClose while it runs.
        auto action = self->onClose;
        action();
    }
    quitWhenNothingIsShown();
    return FALSE; // GTK goes on: hides (kept windows) or destroys the window
}

void Window::onDestroy(GtkWidget*, void* data)
{
    static_cast<Window*>(data)->alive_ = false;
}

void Window::onFullscreenNotify(GtkWindow*, void*, void* data)
{
    auto* self = static_cast<Window*>(data);
    if (self->onFullscreenChange) {
        auto keep = self->shared_from_this();
        auto action = self->onFullscreenChange;
        action();
    }
}

void Window::storeSize()
{
    // A full-screen or maximised size is not kept, as the next window would open that large
    // without being in that state.
    if (!alive_ || !options_.sizeName || !options_.defaults || isFullscreen() || gtk_window_is_maximized(window_)) {
        return;
    }
    int w = width(), h = height();
    if (w > 0 && h > 0) {
        options_.defaults->set(sizeKey(*options_.sizeName), Json::array({w, h}));
    }
}

void Window::setContent(GtkWidget* content)
{
    gtk_window_set_child(window_, content);
}

GtkWidget* Window::content() const
{
    return gtk_window_get_child(window_);
}

void Window::setTitle(const std::string& title)
{
    gtk_window_set_title(window_, title.c_str());
}

std::string Window::title() const
{
    const char* text = gtk_window_get_title(window_);
    return text != nullptr ? text : "";
}

void Window::present(bool front)
{
    closed_ = false;
    if (front) {
        gtk_window_present(window_);
    } else {
        gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
    }
}

void Window::fullscreenOn(std::size_t screenIndex)
{
    if (!alive_) {
        return;
    }
    GListModel* monitors = gdk_display_get_monitors(gtk_widget_get_display(GTK_WIDGET(window_)));
    // An index past the end, such as 2 with two monitors, leaves the choice of monitor to GTK.
    if (screenIndex < g_list_model_get_n_items(monitors)) {
        auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, static_cast<guint>(screenIndex)));
        gtk_window_fullscreen_on_monitor(window_, monitor);
        g_object_unref(monitor);
    } else {
        gtk_window_fullscreen(window_);
    }
}

void Window::toggleFullscreen()
{
    if (!alive_) {
        return;
    }
    if (isFullscreen()) {
        gtk_window_unfullscreen(window_);
    } else {
        gtk_window_fullscreen(window_);
    }
}

bool Window::isFullscreen() const
{
    return alive_ && gtk_window_is_fullscreen(window_);
}

bool Window::isVisible() const
{
    return alive_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool Window::isActive() const
{
    GApplication* app = g_application_get_default();
    return alive_ && app != nullptr && GTK_IS_APPLICATION(app) &&
           gtk_application_get_active_window(GTK_APPLICATION(app)) == window_;
}

bool Window::isShownToUser() const
{
    if (!isVisible() || !gtk_widget_get_mapped(GTK_WIDGET(window_))) {
        return false;
    }
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface != nullptr && GDK_IS_TOPLEVEL(surface) &&
           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) == 0;
}

void Window::minimize()
{
    if (alive_) {
        gtk_window_minimize(window_);
    }
}

void Window::close()
{
    if (alive_ && isVisible()) {
        gtk_window_close(window_);
    }
}

namespace {

// The monitor the window's surface is on; nothing for a window that is not shown.
GdkMonitor* monitorOf(GtkWindow* window)
{
    if (!gtk_widget_get_mapped(GTK_WIDGET(window))) {
        return nullptr;
    }
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface == nullptr) {
        return nullptr;
    }
    return gdk_display_get_monitor_at_surface(gtk_widget_get_display(GTK_WIDGET(window)), surface);
}

} // namespace

bool Window::isOnAScreen() const
{
    return alive_ && monitorOf(window_) != nullptr;
}

std::optional<std::size_t> Window::screenIndex() const
{
    GdkMonitor* monitor = alive_ ? monitorOf(window_) : nullptr;
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
        auto* candidate = g_list_model_get_item(monitors, i);
        // The list model keeps its own reference, so the item outlives this unref, and only its
        // address is compared.
        g_object_unref(candidate);
        if (candidate == monitor) {
            return i;
        }
    }
    return std::nullopt;
}

// GTK 4 writes both sizes whatever it is given: never pass it a null pointer.
std::pair<int, int> Window::defaultSize() const
{
    int w = 0, h = 0;
    gtk_window_get_default_size(window_, &w, &h);
    return {w, h};
}

int Window::width() const
{
    if (!alive_) {
        return 0;
    }
    int w = gtk_widget_get_width(GTK_WIDGET(window_));
    // GTK reports 0 for a window not yet laid out, and the default size is used then.
    return w > 0 ? w : defaultSize().first;
}

int Window::height() const
{
    if (!alive_) {
        return 0;
    }
    int h = gtk_widget_get_height(GTK_WIDGET(window_));
    return h > 0 ? h : defaultSize().second;
}

std::size_t Window::visibleCount()
{
    GApplication* app = g_application_get_default();
    if (app == nullptr || !GTK_IS_APPLICATION(app)) {
        return 0;
    }
    std::size_t count = 0;
    // Counts the windows the application knows, whether or not a Window object wraps them.
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app)); w != nullptr; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            ++count;
        }
    }
    return count;
}

} // namespace tazu
