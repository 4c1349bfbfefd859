#pragma once
// The pairing window's content: the QR code and URL of the pairing, the network, whether a phone
// is connected, the hotspot guide and the services' states, laid out from a RemoteViewModel on a
// PairingPanel. Each status change updates only the panel's parts whose text or state changed (the
// QR code only when the URL does), so a selection, the focus or a click in the window survives the
// status refreshes. Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "app/ServiceStatus.hpp"
#include "app/shell/RemoteViewModel.hpp"
#include "platform/ui/PairingPanel.hpp"

namespace tazu {

class RemoteView {
public:
    // Called by the Reset Pairing button; without it the button is not shown.
    explicit RemoteView(std::function<void()> onResetPairing);
    RemoteView(const RemoteView&) = delete;
    RemoteView& operator=(const RemoteView&) = delete;

    void show(const ServiceStatus& status);
    GtkWidget* widget() const { return panel_.widget(); }

private:
    void apply(const RemoteViewModel& model);

    const bool hasReset_;
    PairingPanel panel_;
    std::optional<RemoteViewModel> shown_; // what the panel shows now
};

} // namespace tazu
