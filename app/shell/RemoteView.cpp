#include "app/shell/RemoteView.hpp"

#include <gtk/gtk.h>

#include "platform/ui/QRCode.hpp"

namespace tazu {
namespace {

constexpr int qrSide = 220;

GtkWidget* label(const std::string& text, const char* cssClass = nullptr)
{
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
    if (cssClass != nullptr) {
        gtk_widget_add_css_class(widget, cssClass);
    }
    return widget;
}

GtkWidget* markup(const std::string& format, const std::string& text)
{
    GtkWidget* widget = gtk_label_new(nullptr);
    char* escaped = g_markup_printf_escaped(format.c_str(), text.c_str());
    gtk_label_set_markup(GTK_LABEL(widget), escaped);
    g_free(escaped);
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    return widget;
}

GtkWidget* box(GtkOrientation orientation, int spacing)
{
    return gtk_box_new(orientation, spacing);
}

void copyText(GtkButton* button, gpointer data)
{
    gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)), static_cast<const char*>(data));
}

} // namespace

RemoteView::RemoteView(std::function<void()> onResetPairing) : onResetPairing_(std::move(onResetPairing))
{
    root_ = GTK_WIDGET(g_object_ref_sink(box(GTK_ORIENTATION_VERTICAL, 14)));
    gtk_widget_set_margin_top(root_, 20);
    gtk_widget_set_margin_bottom(root_, 20);
    gtk_widget_set_margin_start(root_, 20);
    gtk_widget_set_margin_end(root_, 20);
    gtk_widget_set_size_request(root_, 660, -1);
}

RemoteView::~RemoteView()
{
    g_object_unref(root_);
}

void RemoteView::show(const ServiceStatus& status)
{
    rebuild(RemoteViewModel::make(status, static_cast<bool>(onResetPairing_)));
}

void RemoteView::rebuild(const RemoteViewModel& model)
{
    // The focus may sit in a widget about to go: the window must not keep pointing at it.
    if (GtkRoot* window = gtk_widget_get_root(root_)) {
        gtk_root_set_focus(window, nullptr);
    }
    while (GtkWidget* child = gtk_widget_get_first_child(root_)) {
        gtk_box_remove(GTK_BOX(root_), child);
    }

    // Header: title and network badge.
    GtkWidget* header = box(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_append(GTK_BOX(header), markup("<span size='x-large' weight='bold'>%s</span>", "TAZU Remote"));
    GtkWidget* spacer = box(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(header), spacer);
    GtkWidget* badge = box(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_box_append(GTK_BOX(badge), gtk_image_new_from_icon_name(model.hotspot ? "network-cellular-symbolic"
                                                                              : "network-wireless-symbolic"));
    gtk_box_append(GTK_BOX(badge), markup("<span weight='medium'>%s</span>", model.badgeTitle));
    gtk_box_append(GTK_BOX(header), badge);
    gtk_box_append(GTK_BOX(root_), header);

    // Pairing row: the code and its texts.
    GtkWidget* pairing = box(GTK_ORIENTATION_HORIZONTAL, 18);
    if (auto matrix = QRCode::encode(model.url)) {
        gtk_box_append(GTK_BOX(pairing), QRCode::widget(std::move(*matrix), qrSide));
    }
    GtkWidget* texts = box(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_box_append(GTK_BOX(texts), label(RemoteViewModel::scanText, "dim-label"));
    GtkWidget* url = markup("<tt>%s</tt>", model.url);
    gtk_label_set_selectable(GTK_LABEL(url), TRUE);
    gtk_label_set_wrap(GTK_LABEL(url), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(url), PANGO_WRAP_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(url), 60);
    gtk_box_append(GTK_BOX(texts), url);
    GtkWidget* copyRow = box(GTK_ORIENTATION_HORIZONTAL, 10);
    GtkWidget* copy = gtk_button_new_with_label("Copy URL");
    g_signal_connect_data(
        copy, "clicked", G_CALLBACK(copyText), g_strdup(model.url.c_str()),
        [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
    gtk_box_append(GTK_BOX(copyRow), copy);
    gtk_box_append(GTK_BOX(copyRow),
                   model.connected ? markup("<span weight='semibold' foreground='green'>%s</span>", model.pairingLine)
                                   : label(model.pairingLine, "dim-label"));
    gtk_box_append(GTK_BOX(texts), copyRow);
    gtk_box_append(GTK_BOX(texts), label(RemoteViewModel::encodesText, "dim-label"));
    if (model.showReset) {
        GtkWidget* reset = gtk_button_new_with_label("Reset Pairing\xE2\x80\xA6");
        gtk_widget_add_css_class(reset, "destructive-action");
        gtk_widget_set_tooltip_text(reset, RemoteViewModel::resetHelp);
        gtk_widget_set_halign(reset, GTK_ALIGN_START);
        g_signal_connect(reset, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             auto* view = static_cast<RemoteView*>(data);
                             if (view->onResetPairing_) {
                                 view->onResetPairing_();
                             }
                         }),
                         this);
        gtk_box_append(GTK_BOX(texts), reset);
    }
    gtk_box_append(GTK_BOX(texts), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_box_append(GTK_BOX(texts), label(RemoteViewModel::discoversText, "dim-label"));
    gtk_box_append(GTK_BOX(texts), markup("<b>%s</b>", model.bonjourName));
    gtk_box_append(GTK_BOX(texts), label(model.networkNote, "dim-label"));
    gtk_box_append(GTK_BOX(pairing), texts);
    gtk_box_append(GTK_BOX(root_), pairing);

    if (model.showHotspotGuide) {
        GtkWidget* guide = box(GTK_ORIENTATION_VERTICAL, 6);
        gtk_box_append(GTK_BOX(guide),
                       markup("<b><span foreground='orange'>\xE2\x9A\xA0 %s</span></b>", RemoteViewModel::guideTitle));
        gtk_box_append(GTK_BOX(guide), markup("<span weight='medium'>%s</span>", RemoteViewModel::guideCause));
        gtk_box_append(GTK_BOX(guide), label(RemoteViewModel::guideSteps, "dim-label"));
        gtk_box_append(GTK_BOX(root_), guide);
    }
    gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    int row = 0;
    for (const auto& [name, value] : model.rows) {
        gtk_grid_attach(GTK_GRID(grid), markup("<b>%s</b>", name), 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), label(value), 1, row, 1, 1);
        ++row;
    }
    gtk_box_append(GTK_BOX(root_), grid);
}

} // namespace tazu
