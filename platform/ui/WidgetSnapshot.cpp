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
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native != nullptr ? gtk_native_get_surface(native) : nullptr;
    if (width <= 0 || height <= 0 || surface == nullptr) {
        return std::nullopt;
    }
    // A software renderer of our own: the window's GL renderer cannot always read back (Xvfb).
    GskRenderer* renderer = gsk_cairo_renderer_new();
    if (!gsk_renderer_realize(renderer, surface, nullptr)) {
        g_object_unref(renderer);
        return std::nullopt;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (node == nullptr) {
        gsk_renderer_unrealize(renderer);
        g_object_unref(renderer);
        return std::nullopt;
    }
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    gsk_renderer_unrealize(renderer);
    g_object_unref(renderer);
    if (texture == nullptr) {
        return std::nullopt;
    }
    Image image;
    GBytes* bytes = gdk_texture_save_to_png_bytes(texture);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    image.png.assign(data, size);
    image.width = gdk_texture_get_width(texture);
    image.height = gdk_texture_get_height(texture);
    g_bytes_unref(bytes);
    g_object_unref(texture);
    return image;
}

} // namespace tazu::WidgetSnapshot
