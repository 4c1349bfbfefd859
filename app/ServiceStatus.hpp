#pragma once
// The shell's observable status: what the pairing window, the native information and the state
// report show of the HTTP server, the relay and the network. Written only on the main thread; the
// writer publishes its changes, and the observers (the pairing window) hear of each change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tazu {

struct ServiceStatusFields {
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

    bool operator==(const ServiceStatusFields&) const = default;
};

struct ServiceStatus : ServiceStatusFields {
    using Observer = std::function<void(const ServiceStatus&)>;

    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

    // Tells every observer when a field differs from what was last published; returns whether.
    bool publish()
    {
        if (published_ && *published_ == static_cast<const ServiceStatusFields&>(*this)) {
            return false;
        }
        published_ = static_cast<const ServiceStatusFields&>(*this);
        for (const auto& observer : observers_) {
            observer(*this);
        }
        return true;
    }

private:
    std::vector<Observer> observers_;
    std::optional<ServiceStatusFields> published_;
};

} // namespace tazu
