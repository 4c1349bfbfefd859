/*
 * Derives the pairing window's texts and flags from one status, keeping nothing between calls, so
 * equal inputs give equal models that RemoteView can compare field by field.
 */
#include "app/shell/RemoteViewModel.hpp"

namespace tazu {

RemoteViewModel RemoteViewModel::make(const ServiceStatus& status, bool hasResetAction)
{
    RemoteViewModel model;
    // The address stands in for an empty label, in both the badge and the Network row.
    const auto network = status.networkLabel.empty() ? status.lanIP : status.networkLabel;
    model.badgeTitle = network;
    model.hotspot = status.isHotspot;
    model.badgeSymbol = status.isHotspot ? "personalhotspot" : "wifi";
    model.url = status.remoteURL;
    model.connected = status.remotes != 0;
    model.pairingLine = model.connected ? std::to_string(status.remotes) + " remote connected"
                                        : "Waiting for phone (" + std::to_string(status.pairingElapsedSeconds) + "s)";
    model.showReset = hasResetAction;
    model.bonjourName = status.bonjourName;
    // The interface is named only when the SSID is unknown and an interface name exists; otherwise
    // the general requirement is shown.
    model.networkNote = !status.ssid && !status.interfaceName.empty()
                            ? "Network shown by interface (" + status.interfaceName +
                                  ") and IP \xE2\x80\x94 Location permission is not required."
                            : "Same Wi-Fi or iPhone Personal Hotspot required.";
    model.showHotspotGuide = status.showHotspotGuide;
    // The rows and their order are fixed, even when a value is empty, and RemoteView's comparison
    // by position depends on that.
    model.rows = {
        {"Network", network},
        {"Engine (HTTP)", status.http},
        {"Relay (WebSocket)", status.relay},
        {"OSC (UDP)", status.osc},
        {"Bonjour", status.bonjour},
        {"Connected", std::to_string(status.displays) + " display(s), " + std::to_string(status.remotes) +
                          " remote(s), " + std::to_string(status.crowd) + " crowd"},
        {"Exports", status.exportDir},
    };
    return model;
}

} // namespace tazu
