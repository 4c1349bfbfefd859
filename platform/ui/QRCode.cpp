/*
 * Encodes text as a QR code and shows it in a GTK drawing area. encode() copies the library's
 * result into a Matrix of dark and light modules; widget() hands such a matrix to a drawing area,
 * which keeps it and passes it to draw() at each repaint.
 */
#include "platform/ui/QRCode.hpp"

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include <gtk/gtk.h>

namespace tazu::QRCode {

std::optional<Matrix> encode(const std::string& text)
{
    // Version 0 lets the library pick the smallest code that holds the bytes. It returns null on
    // failure, for example when the text is empty or too long for a QR code.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) {
        return std::nullopt;
    }
    Matrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
        // The lowest bit of each byte tells dark from light; the other bits describe the module's
        // role and are dropped.
        matrix.dark[i] = code->data[i] & 1;
    }
    return matrix;
}

namespace {

// Light margin on each side, counted in modules, that scanners need to find the code.
constexpr int quietZone = 4;

void draw(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer data)
{
    const auto* matrix = static_cast<const Matrix*>(data);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const int side = std::min(width, height);
    // Whole pixels per module, rounded down so that all modules are equally large. For 25 modules
    // on a side of 220, 220 / (25 + 8) gives 6; the code is 150 wide and starts at (220 - 150) / 2
    // = 35. The minimum of 1 keeps a very small area from giving modules of size 0.
    const int module = std::max(1, side / (matrix->size + 2 * quietZone));
    const int x0 = (width - module * matrix->size) / 2;
    const int y0 = (height - module * matrix->size) / 2;
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int y = 0; y < matrix->size; ++y) {
        for (int x = 0; x < matrix->size; ++x) {
            if (matrix->isDark(x, y)) {
                cairo_rectangle(cr, x0 + x * module, y0 + y * module, module, module);
            }
        }
    }
    // The rectangles were only collected in the path; this one call paints them all.
    cairo_fill(cr);
}

} // namespace

GtkWidget* widget(Matrix matrix, int side)
{
    GtkWidget* area = gtk_drawing_area_new();
    gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(area), side);
    gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(area), side);
    gtk_widget_set_size_request(area, side, side);
    // Start alignment keeps a larger parent from stretching the area beyond its requested size.
    gtk_widget_set_halign(area, GTK_ALIGN_START);
    gtk_widget_set_valign(area, GTK_ALIGN_START);
    // Owned by the drawing area, freed with it.
    auto held = std::make_unique<Matrix>(std::move(matrix));
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, held.release(),
                                   [](gpointer data) { std::unique_ptr<Matrix>(static_cast<Matrix*>(data)); });
    return area;
}

} // namespace tazu::QRCode
