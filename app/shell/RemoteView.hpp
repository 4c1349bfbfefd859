#pragma once
// The pairing window's content: the QR code and URL of the pairing, the network, whether a phone
// is connected, the hotspot guide and the services' states, laid out from a RemoteViewModel. The
// widgets are made once; each status change updates only the widgets whose text or state changed
// (the QR code only when the URL does), so a selection, the focus or a click in the window
// survives the status refreshes. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ServiceStatus.hpp"
#include "app/shell/RemoteViewModel.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tazu {

class RemoteView {
public:
    // Called by the Reset Pairing button; without it the button is not shown.
    explicit RemoteView(std::function<void()> onResetPairing);
    ~RemoteView();
    RemoteView(const RemoteView&) = delete;
    RemoteView& operator=(const RemoteView&) = delete;

    void show(const ServiceStatus& status);
    GtkWidget* widget() const { return root_; }

private:
    void build();
    void apply(const RemoteViewModel& model);
    void showCode(const std::string& url);

    std::function<void()> onResetPairing_;
    GtkWidget* root_ = nullptr; // one strong reference
    // The widgets that change with the status; the box, grid and texts around them stay as built.
    GtkWidget* badgeIcon_ = nullptr;
    GtkWidget* badgeTitle_ = nullptr;
    GtkWidget* pairingRow_ = nullptr;
    GtkWidget* code_ = nullptr; // the QR code; none while the URL has no code
    GtkWidget* url_ = nullptr;
    GtkWidget* pairingLine_ = nullptr;
    GtkWidget* bonjourName_ = nullptr;
    GtkWidget* networkNote_ = nullptr;
    GtkWidget* guide_ = nullptr;
    GtkWidget* grid_ = nullptr;
    std::vector<GtkWidget*> rowNames_, rowValues_;
    std::optional<RemoteViewModel> shown_; // what the widgets show now
};

} // namespace tazu
