#pragma once
// A PNG of what a shown widget draws, rendered by its window's renderer. Main thread only.
#include <optional>
#include <string>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu::WidgetSnapshot {

struct Image {
    std::string png;
    int width = 0;
    int height = 0;
};

// Nothing when the widget is not shown or has no size.
std::optional<Image> png(GtkWidget* widget);

} // namespace tazu::WidgetSnapshot
