#pragma once
// The pairing window's widgets: a title with the network badge; the QR code and URL of the pairing
// with a Copy URL button, the pairing line and an optional reset button; the name the phone
// discovers and a network note; the hotspot guide (hidden until asked for); a two-column status
// grid. Built once. Each setter changes only its own widgets, so the focus, a selection or a click
// in the window survive updates. Texts that never change come with the construction. Main thread only.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu {

class PairingPanel {
public:
    struct Texts {
        std::string title;
        std::string scan;       // above the URL
        std::string encodes;    // below the Copy URL row
        std::string resetHelp;  // the reset button's tooltip
        std::string discovers;  // above the discovered name
        std::string guideTitle; // the hotspot guide's three lines
        std::string guideCause;
        std::string guideSteps;
    };

    // Called by the reset button; without it the button is not shown.
    PairingPanel(Texts texts, std::function<void()> onReset);
    ~PairingPanel();
    PairingPanel(const PairingPanel&) = delete;
    PairingPanel& operator=(const PairingPanel&) = delete;

    GtkWidget* widget() const { return root_; }

    void setHotspotIcon(bool hotspot); // the badge's icon: a hotspot, else Wi-Fi
    void setBadgeTitle(const std::string& title);
    // The URL's text and its QR code (none when the URL makes no code); Copy URL copies it.
    void setURL(const std::string& url);
    void setPairingLine(const std::string& text, bool connected); // green while connected, else dimmed
    void setDiscoveredName(const std::string& name);
    void setNetworkNote(const std::string& note);
    void setGuideVisible(bool visible);

    std::size_t rowCount() const { return rowNames_.size(); }
    void addRow(const std::string& name, const std::string& value);
    void setRowName(std::size_t row, const std::string& name);
    void setRowValue(std::size_t row, const std::string& value);

private:
    void build(const Texts& texts);

    std::function<void()> onReset_;
    std::string url_;
    bool hasURL_ = false;
    GtkWidget* root_ = nullptr; // one strong reference
    // The widgets that change; the boxes, grid and fixed texts around them stay as built.
    GtkWidget* badgeIcon_ = nullptr;
    GtkWidget* badgeTitle_ = nullptr;
    GtkWidget* pairingRow_ = nullptr;
    GtkWidget* code_ = nullptr; // the QR code; none while the URL has no code
    GtkWidget* urlLabel_ = nullptr;
    GtkWidget* pairingLine_ = nullptr;
    GtkWidget* discoveredName_ = nullptr;
    GtkWidget* networkNote_ = nullptr;
    GtkWidget* guide_ = nullptr;
    GtkWidget* grid_ = nullptr;
    std::vector<GtkWidget*> rowNames_, rowValues_;
};

} // namespace tazu
