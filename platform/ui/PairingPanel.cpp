/*
 * Lays out the pairing widgets once in build() and afterwards updates them in place. Labels that
 * change are kept in members, start empty and are filled by the setters; the QR code is the
 * exception, as setURL() replaces its whole widget. Text shown with styling passes through an
 * escaping step first, while other text is set as plain text. The button handlers get the panel
 * itself as their data and read its current state at the click.
 */
#include "platform/ui/PairingPanel.hpp"

#include <gtk/gtk.h>

#include "platform/ui/QRCode.hpp"

namespace tazu {
namespace {

// Width and height of the QR code widget, in GTK's logical pixels.
constexpr int qrSide = 220;

// Makes a left-aligned, wrapping label. The text is not parsed as markup, so characters such as <
// and & show as they are.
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

// The format is Pango markup with exactly one %s. The text is escaped as it is put in, so a title
// such as "A & B" becomes "A &amp; B" in the markup and shows as written instead of making it
// invalid.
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

// Does the same for a label that already exists, with the same rule of one %s in the format. Only
// the content changes; the widget keeps its place in the layout.
void setMarkup(GtkWidget* widget, const char* format, const std::string& text)
{
    char* escaped = g_markup_printf_escaped(format, text.c_str());
    gtk_label_set_markup(GTK_LABEL(widget), escaped);
    g_free(escaped);
}

} // namespace

// onReset_ is set before build() runs, which reads it to decide whether there is a reset button.
// The texts are copied into the widgets and not kept.
PairingPanel::PairingPanel(Texts texts, std::function<void()> onReset) : onReset_(std::move(onReset))
{
    // A new widget starts with a floating reference, which the first container would take over.
    // Sinking it makes that reference this object's own, so root_ stays valid until the destructor
    // releases it, even when a window lets go of the panel earlier.
    root_ = GTK_WIDGET(g_object_ref_sink(box(GTK_ORIENTATION_VERTICAL, 14)));
    gtk_widget_set_margin_top(root_, 20);
    gtk_widget_set_margin_bottom(root_, 20);
    gtk_widget_set_margin_start(root_, 20);
    gtk_widget_set_margin_end(root_, 20);
    gtk_widget_set_size_request(root_, 660, -1);
    build(texts);
}

PairingPanel::~PairingPanel()
{
    g_object_unref(root_);
}

void PairingPanel::build(const Texts& texts)
{
    // Header: title and network badge.
    GtkWidget* header = box(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_append(GTK_BOX(header), markup("<span size='x-large' weight='bold'>%s</span>", texts.title));
    // An empty box that takes all the spare width, which pushes the badge to the far end of the
    // header.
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
    GtkWidget* column = box(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_hexpand(column, TRUE);
    gtk_box_append(GTK_BOX(column), label(texts.scan, "dim-label"));
    urlLabel_ = markup("<tt>%s</tt>", "");
    gtk_label_set_selectable(GTK_LABEL(urlLabel_), TRUE);
    gtk_label_set_wrap(GTK_LABEL(urlLabel_), TRUE);
    // A URL may be one long word without spaces, so the line may break at any character; word
    // wrapping could find no place to break it.
    gtk_label_set_wrap_mode(GTK_LABEL(urlLabel_), PANGO_WRAP_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(urlLabel_), 60);
    gtk_box_append(GTK_BOX(column), urlLabel_);
    GtkWidget* copyRow = box(GTK_ORIENTATION_HORIZONTAL, 10);
    GtkWidget* copy = gtk_button_new_with_label("Copy URL");
    // The URL shown when the button is clicked, whatever it was when the button was made.
    g_signal_connect(copy, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                         auto* panel = static_cast<PairingPanel*>(data);
                         // Before the first setURL() there is nothing to copy, and a click leaves
                         // the clipboard as it is.
                         if (panel->hasURL_) {
                             gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)), panel->url_.c_str());
                         }
                     }),
                     this);
    gtk_box_append(GTK_BOX(copyRow), copy);
    pairingLine_ = label("", "dim-label");
    gtk_box_append(GTK_BOX(copyRow), pairingLine_);
    gtk_box_append(GTK_BOX(column), copyRow);
    gtk_box_append(GTK_BOX(column), label(texts.encodes, "dim-label"));
    // The button is decided once, here: a panel built without a callback never gets one later.
    if (onReset_) {
        GtkWidget* reset = gtk_button_new_with_label("Reset Pairing\xE2\x80\xA6");
        gtk_widget_add_css_class(reset, "destructive-action");
        gtk_widget_set_tooltip_text(reset, texts.resetHelp.c_str());
        gtk_widget_set_halign(reset, GTK_ALIGN_START);
        g_signal_connect(reset, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             auto* panel = static_cast<PairingPanel*>(data);
                             if (panel->onReset_) {
                                 panel->onReset_();
                             }
                         }),
                         this);
        gtk_box_append(GTK_BOX(column), reset);
    }
    gtk_box_append(GTK_BOX(column), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_box_append(GTK_BOX(column), label(texts.discovers, "dim-label"));
    discoveredName_ = markup("<b>%s</b>", "");
    gtk_box_append(GTK_BOX(column), discoveredName_);
    networkNote_ = label("", "dim-label");
    gtk_box_append(GTK_BOX(column), networkNote_);
    gtk_box_append(GTK_BOX(pairingRow_), column);
    gtk_box_append(GTK_BOX(root_), pairingRow_);

    // The hotspot guide, shown after a wait without a phone.
    guide_ = box(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_append(GTK_BOX(guide_),
                   markup("<b><span foreground='orange'>\xE2\x9A\xA0 %s</span></b>", texts.guideTitle));
    gtk_box_append(GTK_BOX(guide_), markup("<span weight='medium'>%s</span>", texts.guideCause));
    gtk_box_append(GTK_BOX(guide_), label(texts.guideSteps, "dim-label"));
    // GTK 4 widgets are visible from the start, so the guide has to be hidden until
    // setGuideVisible(true).
    gtk_widget_set_visible(guide_, FALSE);
    gtk_box_append(GTK_BOX(root_), guide_);
    gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

    // Has no rows yet; addRow() fills it from the top.
    grid_ = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid_), 12);
    gtk_grid_set_row_spacing(GTK_GRID(grid_), 4);
    gtk_box_append(GTK_BOX(root_), grid_);
}

void PairingPanel::setHotspotIcon(bool hotspot)
{
    gtk_image_set_from_icon_name(GTK_IMAGE(badgeIcon_),
                                 hotspot ? "network-cellular-symbolic" : "network-wireless-symbolic");
}

void PairingPanel::setBadgeTitle(const std::string& title)
{
    setMarkup(badgeTitle_, "<span weight='medium'>%s</span>", title);
}

// Stores the URL for the copy button, then updates the label and the QR code. The code cannot be
// changed in place, because its drawing area owns a fixed matrix, so each call removes the old
// widget and builds a new one, even for the same URL.
void PairingPanel::setURL(const std::string& url)
{
    url_ = url;
    hasURL_ = true;
    setMarkup(urlLabel_, "<tt>%s</tt>", url);
    if (code_ != nullptr) {
        // Removing the widget drops the box's reference and can free it, so the pointer is cleared
        // at once. It then stays null if the new URL cannot be encoded, and the next call does not
        // remove a widget that is gone.
        gtk_box_remove(GTK_BOX(pairingRow_), code_);
        code_ = nullptr;
    }
    if (auto matrix = QRCode::encode(url)) {
        code_ = QRCode::widget(std::move(*matrix), qrSide);
        // Goes in front of the text column, which build() has already put into the row.
        gtk_box_prepend(GTK_BOX(pairingRow_), code_);
    }
}

// The colour comes from the markup and the dimming from a CSS class, so both must change together:
// a connected line that kept the class would show a faded green. Repeating the same state does no
// harm, since adding a class already there, or removing one that is not, changes nothing.
void PairingPanel::setPairingLine(const std::string& text, bool connected)
{
    setMarkup(pairingLine_, connected ? "<span weight='semibold' foreground='green'>%s</span>" : "%s", text);
    if (connected) {
        gtk_widget_remove_css_class(pairingLine_, "dim-label");
    } else {
        gtk_widget_add_css_class(pairingLine_, "dim-label");
    }
}

void PairingPanel::setDiscoveredName(const std::string& name)
{
    setMarkup(discoveredName_, "<b>%s</b>", name);
}

// Set as plain text, so the note needs no escaping and cannot carry styling.
void PairingPanel::setNetworkNote(const std::string& note)
{
    gtk_label_set_text(GTK_LABEL(networkNote_), note.c_str());
}

void PairingPanel::setGuideVisible(bool visible)
{
    gtk_widget_set_visible(guide_, visible);
}

// The number of rows so far is the new row's index, and must be read before the labels are added.
// With two rows present the new one gets index 2, which is both its grid line and the number to
// pass to setRowName() and setRowValue().
void PairingPanel::addRow(const std::string& name, const std::string& value)
{
    const auto row = static_cast<int>(rowNames_.size());
    rowNames_.push_back(markup("<b>%s</b>", name));
    rowValues_.push_back(label(value));
    gtk_grid_attach(GTK_GRID(grid_), rowNames_.back(), 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid_), rowValues_.back(), 1, row, 1, 1);
}

// Rows count from 0 in the order they were added. An index that addRow() has not yet created makes
// at() throw std::out_of_range.
void PairingPanel::setRowName(std::size_t row, const std::string& name)
{
    setMarkup(rowNames_.at(row), "<b>%s</b>", name);
}

// Has the same index rule as setRowName(), but the value is plain text and is not parsed as
// markup.
void PairingPanel::setRowValue(std::size_t row, const std::string& value)
{
    gtk_label_set_text(GTK_LABEL(rowValues_.at(row)), value.c_str());
}

} // namespace tazu
