/*
 * Turns GDK's live monitor list into plain values, so that callers keep a name and a rectangle and
 * no GDK object. list() builds a new vector on each call, and mainIndex() works on such a vector
 * rather than asking GDK again.
 */
#include "platform/ui/Screens.hpp"

#include <gtk/gtk.h>

namespace tazu::Screens {

std::vector<Screen> list()
{
    std::vector<Screen> screens;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return screens;
    }
    GListModel* monitors = gdk_display_get_monitors(display);
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
        auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
        GdkRectangle r{};
        gdk_monitor_get_geometry(monitor, &r);
        const char* name = gdk_monitor_get_model(monitor);
        if (name == nullptr) {
            name = gdk_monitor_get_connector(monitor);
        }
        screens.push_back({name != nullptr ? name : "Screen " + std::to_string(i + 1), r.x, r.y, r.width, r.height});
        // g_list_model_get_item hands over a reference, so each turn gives it back once the name
        // has been copied.
        g_object_unref(monitor);
    }
    return screens;
}

std::optional<std::size_t> mainIndex(const std::vector<Screen>& screens)
{
    return screens.empty() ? std::nullopt : std::optional<std::size_t>(0);
}

std::string frameText(int x, int y, int width, int height)
{
    return "{{" + std::to_string(x) + ", " + std::to_string(y) + "}, {" + std::to_string(width) + ", " +
           std::to_string(height) + "}}";
}

} // namespace tazu::Screens
