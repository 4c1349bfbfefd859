/*
 * Runs a GTK main loop around launch and quit callbacks, and adds a desktop check and an error
 * box. run() connects the activate and shutdown signals, routes SIGTERM and SIGINT to quit(), and
 * blocks until the loop ends. quit() and markFailed() leave a status and a skip flag behind, which
 * the shutdown handler and the end of run() read. Handlers receive the Application as a raw
 * pointer, so it must outlive run().
 */
#include "platform/ui/Application.hpp"

#include <csignal>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "platform/dispatch/MainQueue.hpp"

namespace tazu {

Application::Application(const std::string& applicationId)
{
    // Not unique: a second TAZU (another port, a test) must not hand itself over to the first.
    app_ = gtk_application_new(applicationId.c_str(), G_APPLICATION_NON_UNIQUE);
}

Application::~Application()
{
    g_object_unref(app_);
}

int Application::run(std::function<void()> didFinishLaunching, std::function<void()> willTerminate)
{
    didFinishLaunching_ = std::move(didFinishLaunching);
    willTerminate_ = std::move(willTerminate);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<Application*>(data);
                         // activate can be emitted again; the flag is set before the launch work,
                         // so that work runs once.
                         if (self->launched_) {
                             return;
                         }
                         self->launched_ = true;
                         // Held while launching: no window exists yet.
                         g_application_hold(G_APPLICATION(self->app_));
                         if (self->didFinishLaunching_) {
                             self->didFinishLaunching_();
                         }
                         // If the launch work left neither a window nor a hold, this release lets
                         // the loop end.
                         g_application_release(G_APPLICATION(self->app_));
                     }),
                     this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<Application*>(data);
                         // The loop has run its last turn: nothing may wait for it from here on.
                         MainQueue::markLoopEnded();
                         if (!self->skipQuitWork_ && self->launched_ && self->willTerminate_) {
                             self->willTerminate_();
                         }
                     }),
                     this);
    auto onSignal = +[](gpointer data) -> gboolean {
        static_cast<Application*>(data)->quit();
        // Keeps the source installed, so its id is still valid for g_source_remove() after the
        // loop.
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, onSignal, this);
    guint interrupt = g_unix_signal_add(SIGINT, onSignal, this);
    char name[] = "tazu";
    char* argv[] = {name, nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    // Covers a run that ends without the shutdown signal.
    MainQueue::markLoopEnded();
    g_source_remove(term);
    g_source_remove(interrupt);
    // A nonzero status from quit() or markFailed() wins over GTK's own.
    return exitStatus_ != 0 ? exitStatus_ : status;
}

void Application::quit(int exitStatus, bool skipQuitWork)
{
    // Zero does not clear an earlier failure: after markFailed(1), a SIGTERM calls quit() with 0
    // and the run still returns 1.
    if (exitStatus != 0) {
        exitStatus_ = exitStatus;
    }
    skipQuitWork_ = skipQuitWork_ || skipQuitWork;
    g_application_quit(G_APPLICATION(app_));
}

void Application::markFailed(int exitStatus)
{
    exitStatus_ = exitStatus;
    skipQuitWork_ = true;
}

void Application::hold()
{
    g_application_hold(G_APPLICATION(app_));
}

void Application::release()
{
    g_application_release(G_APPLICATION(app_));
}

bool desktopIsVisible()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return false;
    }
    if (!GDK_IS_X11_DISPLAY(display)) {
        return true; // a Wayland compositor shows what it is given
    }
    // A running window manager names its check window on the root window (EWMH).
    Display* x = gdk_x11_display_get_xdisplay(display);
    // True asks for an existing atom: if no client has created the name, there is no property to
    // read.
    Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // Success also comes back for a missing property, with type None, so the type and the count
    // decide.
    const bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &count, &remaining, &data) == Success &&
                       type == XA_WINDOW && count == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

namespace Alert {

void show(const std::string& title, const std::string& message, std::function<void()> done)
{
    // The "%s" keeps a percent sign in the title literal.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    auto boxed = std::make_unique<std::function<void()>>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer data) {
            auto* then = static_cast<std::function<void()>*>(data);
            // Taken out of the box before the dialog is destroyed, since the box is freed along
            // with the signal handler.
            auto action = std::move(*then);
            gtk_window_destroy(GTK_WINDOW(d));
            if (action) {
                action();
            }
        }),
        boxed.release(),
        [](gpointer data, GClosure*) {
            std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
        },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace Alert
} // namespace tazu
