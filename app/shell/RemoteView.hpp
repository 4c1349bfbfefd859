#pragma once
// The pairing window's content: the QR code and URL of the pairing, the network, whether a phone
// is connected, the hotspot guide and the services' states, laid out from a RemoteViewModel and
// rebuilt whenever the status changes. Main thread only.
#include <functional>
#include <memory>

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
    void rebuild(const RemoteViewModel& model);

    std::function<void()> onResetPairing_;
    GtkWidget* root_ = nullptr; // one strong reference
};

} // namespace tazu
