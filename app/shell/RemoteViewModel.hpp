#pragma once
// What the pairing window shows, read from the shell's status: plain texts and flags, so that the
// window's GTK code only lays them out.
#include <string>
#include <utility>
#include <vector>

#include "app/ServiceStatus.hpp"

namespace tazu {

struct RemoteViewModel {
    std::string badgeTitle;  // the network label, else the LAN address
    std::string badgeSymbol; // "personalhotspot" or "wifi"
    bool hotspot = false;
    std::string url;
    std::string pairingLine; // "Waiting for phone (Ns)" or "N remote connected"
    bool connected = false;
    bool showReset = false;
    std::string bonjourName;
    std::string networkNote;
    bool showHotspotGuide = false;
    std::vector<std::pair<std::string, std::string>> rows; // the status grid

    static RemoteViewModel make(const ServiceStatus& status, bool hasResetAction);

    static constexpr const char* scanText = "Scan with the phone camera, or open direct LAN URL:";
    static constexpr const char* encodesText =
        "Encodes LAN IP, ports and this Mac's pairing code (no .local required). Auto-refreshes if your network "
        "changes. TAZU Remote stays paired across restarts.";
    static constexpr const char* resetHelp =
        "Make a new pairing code. Every paired phone is disconnected and must scan the new QR code.";
    static constexpr const char* discoversText = "TAZU Remote app (iPhone / iPad) also discovers:";
    static constexpr const char* guideTitle = "No remote connected after 20s \xE2\x80\x94 try iPhone Personal Hotspot";
    static constexpr const char* guideCause =
        "Likely cause: venue or guest Wi-Fi client isolation is blocking phone-to-Mac traffic.";
    static constexpr const char* guideSteps =
        "1. Turn on Personal Hotspot on your iPhone.\n2. Join this Mac to your iPhone's hotspot Wi-Fi "
        "(172.20.10.x).\n3. The QR code above refreshes automatically to the new IP \xE2\x80\x94 scan it again.";
};

} // namespace tazu
