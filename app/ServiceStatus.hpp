#pragma once
// The shell's observable status: what the pairing window, the native information and the state
// report show of the HTTP server, the relay and the network. Written only on the main thread.
#include <cstdint>
#include <optional>
#include <string>

namespace tazu {

struct ServiceStatus {
    std::string remoteURL;
    std::string lanIP;
    std::string interfaceName;
    std::optional<std::string> ssid;
    bool isHotspot = false;
    std::string networkLabel;
    std::string pairingToken;
    std::int64_t pairingElapsedSeconds = 0;
    bool showHotspotGuide = false;
    std::string bonjourName;
    std::string http = "starting";
    std::string relay = "starting";
    std::string osc = "starting";
    std::string bonjour = "starting";
    std::int64_t displays = 0;
    std::int64_t remotes = 0;
    std::int64_t crowd = 0;
    std::string exportDir;
};

} // namespace tazu
