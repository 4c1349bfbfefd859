#pragma once
// One view of the network, as the pairing window and the pages see it.
#include <optional>
#include <string>

namespace tazu {

struct NetworkSnapshot {
    std::string ip = "127.0.0.1";    // the chosen LAN address, "127.0.0.1" when there is none
    std::string interfaceName;       // empty when there is none
    std::optional<std::string> ssid; // the Wi-Fi network name, trimmed; absent when unknown or not Wi-Fi
    bool isHotspot = false;
    std::string networkLabel = "127.0.0.1";
    bool pathSatisfied = false;

    // All six fields; an absent ssid equals only an absent one.
    bool operator==(const NetworkSnapshot&) const = default;
};

} // namespace tazu
