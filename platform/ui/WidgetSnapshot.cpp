/*
 * Records the widget's drawing as a render node, replays it into a Cairo image and collects the
 * PNG bytes in a string. Each GTK and Cairo object is released as soon as the next step no longer
 * needs it.
 */
#include "platform/ui/WidgetSnapshot.hpp"

#include <gtk/gtk.h>

namespace tazu::WidgetSnapshot {

std::optional<Image> png(GtkWidget* widget)
{
    if (widget == nullptr || !gtk_widget_get_mapped(widget)) {
        return std::nullopt;
    }
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    // A widget that draws nothing leaves the snapshot without a node.
    if (node == nullptr) {
        return std::nullopt;
    }
    // Drawn in software: the window's GL renderer cannot always read back (Xvfb).
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gsk_render_node_draw(node, cr);
    cairo_destroy(cr);
    gsk_render_node_unref(node);
    std::string png;
    // Cairo may deliver the file in several chunks, so the bytes are appended. An image surface
    // that could not be created reports its error here too, and this one status check covers both.
    auto status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    return Image{std::move(png), width, height};
}

} // namespace tazu::WidgetSnapshot
