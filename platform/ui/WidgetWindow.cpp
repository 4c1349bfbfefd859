/*
 * Asks GTK for the widget's root on each call, so the answers follow a widget that moves between
 * windows.
 */
#include "platform/ui/WidgetWindow.hpp"

#include <gtk/gtk.h>

namespace tazu::WidgetWindow {

bool has(GtkWidget* widget)
{
    return widget != nullptr && gtk_widget_get_root(widget) != nullptr;
}

std::string typeName(GtkWidget* widget)
{
    GtkRoot* root = widget != nullptr ? gtk_widget_get_root(widget) : nullptr;
    return root != nullptr ? G_OBJECT_TYPE_NAME(root) : "";
}

} // namespace tazu::WidgetWindow
