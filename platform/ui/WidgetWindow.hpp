#pragma once
// The window a widget sits in, as the test endpoints report it. Main thread only.
#include <string>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu::WidgetWindow {

// Whether the widget sits in a window (it has a root); false for no widget.
bool has(GtkWidget* widget);
// The type name of the widget's window ("GtkWindow", "GtkApplicationWindow", ...); empty without one.
std::string typeName(GtkWidget* widget);

} // namespace tazu::WidgetWindow
