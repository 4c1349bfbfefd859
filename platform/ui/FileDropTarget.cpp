/*
 * Turns file drops on a widget into a call with local paths. The constructor attaches a drop
 * controller whose signal carries this object as its data, and the destructor undoes both, so no
 * drop can reach a destroyed object.
 */
#include "platform/ui/FileDropTarget.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace tazu {

FileDropTarget::FileDropTarget(GtkWidget* widget, OnDrop onDrop) : widget_(widget), onDrop_(std::move(onDrop))
{
    GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    g_signal_connect(target, "drop", G_CALLBACK(onDropSignal), this);
    // The widget takes over the controller's reference, so it is not released here.
    gtk_widget_add_controller(widget_, GTK_EVENT_CONTROLLER(target));
    controller_ = target;
}

FileDropTarget::~FileDropTarget()
{
    // Disconnecting comes first, since removing the controller may free it.
    g_signal_handlers_disconnect_by_data(controller_, this);
    gtk_widget_remove_controller(widget_, GTK_EVENT_CONTROLLER(controller_));
}

int FileDropTarget::onDropSignal(void*, const void* data, double x, double y, void* self)
{
    auto* value = static_cast<const GValue*>(data);
    auto* target = static_cast<FileDropTarget*>(self);
    if (!G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
        return FALSE;
    }
    Files files;
    for (GSList* item = static_cast<GSList*>(g_value_get_boxed(value)); item != nullptr; item = item->next) {
        if (char* path = g_file_get_path(G_FILE(item->data))) {
            files.emplace_back(path);
            g_free(path);
        }
    }
    // When no dropped file has a local path, the callback still runs, with an empty list. Without
    // a callback the drop is refused.
    return target->onDrop_ && target->onDrop_(files, x, y) ? TRUE : FALSE;
}

} // namespace tazu
