// The pairing window's content under a virtual display: a status refresh keeps every widget, and a
// changed field changes only its own widget, so the focus, a selection and a click survive it.
#include "app/shell/RemoteView.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "support/TestDisplay.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// Every widget below the root, the root first, depth first.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out)
{
    // The order is fixed by the tree, so two lists taken before and after a refresh can be
    // compared position by position. Hidden widgets are collected as well.
    out.push_back(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        collect(child, out);
    }
}

std::vector<GtkWidget*> widgetsOf(GtkWidget* root)
{
    std::vector<GtkWidget*> out;
    collect(root, out);
    return out;
}

// Texts come in the same tree order as the widgets, so a label that keeps its place keeps its
// index.
std::vector<std::string> labelTexts(GtkWidget* root)
{
    std::vector<std::string> texts;
    for (GtkWidget* widget : widgetsOf(root)) {
        if (GTK_IS_LABEL(widget)) {
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
        }
    }
    return texts;
}

// The whole text must match, and the first match in tree order wins. Returns nullptr when no label
// reads so.
GtkWidget* labelReading(GtkWidget* root, const std::string& text)
{
    for (GtkWidget* widget : widgetsOf(root)) {
        if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) {
            return widget;
        }
    }
    return nullptr;
}

// A button's caption is a label inside it, so the search finds the label and climbs through the
// parents to the button. It gives nullptr when the text is missing or stands outside a button.
GtkWidget* buttonReading(GtkWidget* root, const std::string& text)
{
    GtkWidget* found = labelReading(root, text);
    while (found && !GTK_IS_BUTTON(found)) {
        found = gtk_widget_get_parent(found);
    }
    return found;
}

// GTK reads the clipboard asynchronously, so the main loop is run here until the callback has set
// done. A failed read also sets done and leaves the result as nullopt.
std::optional<std::string> clipboardText(GtkWidget* widget)
{
    std::optional<std::string> text;
    bool done = false;
    // The callback is a plain function pointer and cannot capture, so it gets pointers to both
    // locals through its data argument.
    auto state = std::make_pair(&text, &done);
    gdk_clipboard_read_text_async(
        gtk_widget_get_clipboard(widget), nullptr,
        [](GObject* clipboard, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::pair<std::optional<std::string>*, bool*>*>(data);
            // The finish call hands over a newly allocated string, or null on failure. It is
            // copied into the result first and then released with g_free.
            if (char* read = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr)) {
                *out->first = read;
                g_free(read);
            }
            *out->second = true;
        },
        &state);
    test::iterateUntil([&] { return done; });
    return text;
}

// A status before any phone has joined: three seconds into the wait, with the hotspot guide left
// unset. The texts here are the "before" texts of the cases below, so the two must be changed
// together.
ServiceStatus waitingStatus()
{
    ServiceStatus status;
    status.remoteURL = "http://192.168.1.20:5300/remote?relay=5301&token=first";
    status.lanIP = "192.168.1.20";
    status.interfaceName = "wlan0";
    status.ssid = "Venue";
    status.networkLabel = "Venue";
    status.pairingElapsedSeconds = 3;
    status.bonjourName = "TAZU on stage";
    status.http = "listening on http://0.0.0.0:5300";
    status.relay = "listening on ws://0.0.0.0:5301";
    status.osc = "off (oscPort 0)";
    status.bonjour = "advertised";
    status.exportDir = "~/Videos/TAZU";
    return status;
}

} // namespace

// One view, window and status serve the whole run. The changes add up from case to case, and each
// comparison is made against the state that the case before it left behind.
TEST(RemoteView, ARefreshKeepsTheWidgetsAndChangesOnlyTheWidgetOfAChangedField)
{
    ASSERT_TRUE(test::gtkOnTestDisplay()) << "Xvfb or GTK did not start (scripts/setup installs xvfb)";
    auto status = waitingStatus();
    RemoteView view([] {});
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), view.widget());
    view.show(status);
    gtk_window_present(GTK_WINDOW(window));
    // The focus and the selection are set only after the window is really on the display.
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_get_mapped(view.widget()); }));

    // Both pointers are taken once, before the first refresh. Finding the focus and the selection
    // on them later shows that the same widgets are still in use, not equal-looking new ones.
    GtkWidget* copy = buttonReading(view.widget(), "Copy URL");
    GtkWidget* url = labelReading(view.widget(), status.remoteURL);
    // Finding the title is not enough, since hidden widgets are in the list too.
    // gtk_widget_is_visible also takes the parents into account, so a title inside a hidden box
    // counts as not shown.
    auto guideShown = [&] {
        GtkWidget* title = labelReading(view.widget(), std::string("\xE2\x9A\xA0 ") + RemoteViewModel::guideTitle);
        return title != nullptr && gtk_widget_is_visible(title);
    };
    ASSERT_TRUE(copy && url);
    EXPECT_FALSE(guideShown());
    gtk_widget_grab_focus(copy);
    gtk_label_select_region(GTK_LABEL(url), 7, 19);

    struct Case {
        const char* what;
        std::function<void(ServiceStatus&)> change;
        std::vector<std::pair<std::string, std::string>> texts; // (before, after) of each changed label
        bool newCode;                                           // the QR code is drawn anew
    };
    // The guide case expects no changed text and no new widget, because the guide is already in
    // the tree and only becomes visible. The URL case is the one that may replace a widget.
    const Case cases[] = {
        {"nothing", [](ServiceStatus&) {}, {}, false},
        {"the wait",
         [](ServiceStatus& s) { s.pairingElapsedSeconds = 5; },
         {{"Waiting for phone (3s)", "Waiting for phone (5s)"}},
         false},
        {"a service",
         [](ServiceStatus& s) { s.osc = "listening on udp 0.0.0.0:5302"; },
         {{"off (oscPort 0)", "listening on udp 0.0.0.0:5302"}},
         false},
        {"the guide", [](ServiceStatus& s) { s.showHotspotGuide = true; }, {}, false},
        {"the URL",
         [](ServiceStatus& s) { s.remoteURL = "http://192.168.1.20:5300/remote?relay=5301&token=second"; },
         {{"http://192.168.1.20:5300/remote?relay=5301&token=first",
           "http://192.168.1.20:5300/remote?relay=5301&token=second"}},
         true},
    };
    for (const auto& c : cases) {
        auto widgetsBefore = widgetsOf(view.widget());
        auto textsBefore = labelTexts(view.widget());
        c.change(status);
        view.show(status);
        // The condition never holds, so this runs the main loop for the full 50 ms and lets work
        // queued by show() take effect before the comparison.
        test::iterateUntil([] { return false; }, 50ms);

        auto widgetsAfter = widgetsOf(view.widget());
        EXPECT_EQ(widgetsAfter.size(), widgetsBefore.size()) << c.what;
        // A difference in size has been reported by now; cutting to the shorter length keeps the
        // loop below inside both lists.
        widgetsAfter.resize(std::min(widgetsAfter.size(), widgetsBefore.size()));
        std::vector<GtkWidget*> replaced;
        for (std::size_t i = 0; i < widgetsAfter.size(); ++i) {
            // Pointers are compared, not contents: a widget built again with the same text still
            // counts as replaced.
            if (widgetsAfter[i] != widgetsBefore[i]) {
                replaced.push_back(widgetsAfter[i]);
            }
        }
        EXPECT_EQ(replaced.size(), c.newCode ? 1u : 0u) << c.what;
        if (c.newCode && replaced.size() == 1) {
            EXPECT_TRUE(GTK_IS_DRAWING_AREA(replaced[0])) << c.what;
        }
        auto textsAfter = labelTexts(view.widget());
        EXPECT_EQ(textsAfter.size(), textsBefore.size()) << c.what;
        textsAfter.resize(std::min(textsAfter.size(), textsBefore.size()));
        std::vector<std::pair<std::string, std::string>> changed;
        for (std::size_t i = 0; i < textsAfter.size(); ++i) {
            if (textsAfter[i] != textsBefore[i]) {
                changed.emplace_back(textsBefore[i], textsAfter[i]);
            }
        }
        // The full list is compared, so an unexpected change in another label fails as well as a
        // missing one.
        EXPECT_EQ(changed, c.texts) << c.what;
        EXPECT_EQ(gtk_root_get_focus(GTK_ROOT(window)), copy) << c.what;
        // In the URL case the label gets a new text, so the old selection is not expected to
        // remain.
        if (!c.newCode) {
            int start = 0, end = 0;
            EXPECT_TRUE(gtk_label_get_selection_bounds(GTK_LABEL(url), &start, &end)) << c.what;
            EXPECT_EQ(std::make_pair(start, end), std::make_pair(7, 19)) << c.what;
        }
    }
    // The guide was switched on two cases earlier in the same status and must still be up after
    // the URL refresh.
    EXPECT_TRUE(guideShown());

    // The button copies the URL shown now.
    g_signal_emit_by_name(copy, "clicked");
    // The status now holds the second URL, while the button dates from the first. The click must
    // therefore use the latest URL and not the one the button was made with.
    EXPECT_EQ(clipboardText(copy), status.remoteURL);
    gtk_window_destroy(GTK_WINDOW(window));
}
