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

void setMarkup(GtkWidget* widget, const char* format, const std::string& text)
{
    char* escaped = g_markup_printf_escaped(format, text.c_str());
    gtk_label_set_markup(GTK_LABEL(widget), escaped);
    g_free(escaped);
}

void setPairingLine(GtkWidget* widget, const RemoteViewModel& model)
{
    setMarkup(widget, model.connected ? "<span weight='semibold' foreground='green'>%s</span>" : "%s",
              model.pairingLine);
    if (model.connected) {
        gtk_widget_remove_css_class(widget, "dim-label");
    } else {
        gtk_widget_add_css_class(widget, "dim-label");
    }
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
    build();
}

RemoteView::~RemoteView()
{
    g_object_unref(root_);
}

void RemoteView::show(const ServiceStatus& status)
{
    apply(RemoteViewModel::make(status, static_cast<bool>(onResetPairing_)));
}

void RemoteView::build()
{
    // Header: title and network badge.
    GtkWidget* header = box(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_append(GTK_BOX(header), markup("<span size='x-large' weight='bold'>%s</span>", "TAZU Remote"));
    GtkWidget* spacer = box(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(header), spacer);
    GtkWidget* badge = box(GTK_ORIENTATION_HORIZONTAL, 4);
    badgeIcon_ = gtk_image_new_from_icon_name("network-wireless-symbolic");
    gtk_box_append(GTK_BOX(badge), badgeIcon_);
    badgeTitle_ = markup("<span weight='medium'>%s</span>", "");
    gtk_box_append(GTK_BOX(badge), badgeTitle_);
    gtk_box_append(GTK_BOX(header), badge);
    gtk_box_append(GTK_BOX(root_), header);

    // Pairing row: the code (added with the first URL) and its texts.
    pairingRow_ = box(GTK_ORIENTATION_HORIZONTAL, 18);
    GtkWidget* texts = box(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_box_append(GTK_BOX(texts), label(RemoteViewModel::scanText, "dim-label"));
    url_ = markup("<tt>%s</tt>", "");
    gtk_label_set_selectable(GTK_LABEL(url_), TRUE);
    gtk_label_set_wrap(GTK_LABEL(url_), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(url_), PANGO_WRAP_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(url_), 60);
    gtk_box_append(GTK_BOX(texts), url_);
    GtkWidget* copyRow = box(GTK_ORIENTATION_HORIZONTAL, 10);
    GtkWidget* copy = gtk_button_new_with_label("Copy URL");
    // The URL shown when the button is clicked, whatever it was when the button was made.
    g_signal_connect(copy, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                         auto* view = static_cast<RemoteView*>(data);
                         if (view->shown_) {
                             gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)),
                                                    view->shown_->url.c_str());
                         }
                     }),
                     this);
    gtk_box_append(GTK_BOX(copyRow), copy);
    pairingLine_ = label("", "dim-label");
    gtk_box_append(GTK_BOX(copyRow), pairingLine_);
    gtk_box_append(GTK_BOX(texts), copyRow);
    gtk_box_append(GTK_BOX(texts), label(RemoteViewModel::encodesText, "dim-label"));
    if (onResetPairing_) {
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
    bonjourName_ = markup("<b>%s</b>", "");
    gtk_box_append(GTK_BOX(texts), bonjourName_);
    networkNote_ = label("", "dim-label");
    gtk_box_append(GTK_BOX(texts), networkNote_);
    gtk_box_append(GTK_BOX(pairingRow_), texts);
    gtk_box_append(GTK_BOX(root_), pairingRow_);

    // The hotspot guide, shown after a wait without a phone.
    guide_ = box(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_append(GTK_BOX(guide_),
                   markup("<b><span foreground='orange'>\xE2\x9A\xA0 %s</span></b>", RemoteViewModel::guideTitle));
    gtk_box_append(GTK_BOX(guide_), markup("<span weight='medium'>%s</span>", RemoteViewModel::guideCause));
    gtk_box_append(GTK_BOX(guide_), label(RemoteViewModel::guideSteps, "dim-label"));
    gtk_widget_set_visible(guide_, FALSE);
    gtk_box_append(GTK_BOX(root_), guide_);
    gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    grid_ = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid_), 12);
    gtk_grid_set_row_spacing(GTK_GRID(grid_), 4);
    gtk_box_append(GTK_BOX(root_), grid_);
}

void RemoteView::apply(const RemoteViewModel& model)
{
    const RemoteViewModel* was = shown_ ? &*shown_ : nullptr;
    auto changed = [was](auto field) { return was == nullptr || field(*was); };
    if (changed([&](const RemoteViewModel& w) { return w.hotspot != model.hotspot; })) {
        gtk_image_set_from_icon_name(GTK_IMAGE(badgeIcon_),
                                     model.hotspot ? "network-cellular-symbolic" : "network-wireless-symbolic");
    }
    if (changed([&](const RemoteViewModel& w) { return w.badgeTitle != model.badgeTitle; })) {
        setMarkup(badgeTitle_, "<span weight='medium'>%s</span>", model.badgeTitle);
    }
    if (changed([&](const RemoteViewModel& w) { return w.url != model.url; })) {
        setMarkup(url_, "<tt>%s</tt>", model.url);
        showCode(model.url);
    }
    if (changed([&](const RemoteViewModel& w) {
            return w.pairingLine != model.pairingLine || w.connected != model.connected;
        })) {
        setPairingLine(pairingLine_, model);
    }
    if (changed([&](const RemoteViewModel& w) { return w.bonjourName != model.bonjourName; })) {
        setMarkup(bonjourName_, "<b>%s</b>", model.bonjourName);
    }
    if (changed([&](const RemoteViewModel& w) { return w.networkNote != model.networkNote; })) {
        gtk_label_set_text(GTK_LABEL(networkNote_), model.networkNote.c_str());
    }
    gtk_widget_set_visible(guide_, model.showHotspotGuide);
    for (std::size_t row = 0; row < model.rows.size(); ++row) {
        const auto& [name, value] = model.rows[row];
        if (row == rowNames_.size()) {
            rowNames_.push_back(markup("<b>%s</b>", name));
            rowValues_.push_back(label(value));
            gtk_grid_attach(GTK_GRID(grid_), rowNames_.back(), 0, static_cast<int>(row), 1, 1);
            gtk_grid_attach(GTK_GRID(grid_), rowValues_.back(), 1, static_cast<int>(row), 1, 1);
            continue;
        }
        if (was->rows[row].first != name) {
            setMarkup(rowNames_[row], "<b>%s</b>", name);
        }
        if (was->rows[row].second != value) {
            gtk_label_set_text(GTK_LABEL(rowValues_[row]), value.c_str());
        }
    }
    shown_ = model;
}

void RemoteView::showCode(const std::string& url)
{
    if (code_ != nullptr) {
        gtk_box_remove(GTK_BOX(pairingRow_), code_);
        code_ = nullptr;
    }
    if (auto matrix = QRCode::encode(url)) {
        code_ = QRCode::widget(std::move(*matrix), qrSide);
        gtk_box_prepend(GTK_BOX(pairingRow_), code_);
    }
}

} // namespace tazu
