#pragma once
// Choice of the one IPv4 address under which a phone on the same network reaches this machine.
// Pure ranking over interface records; the platform layer (platform/net/LANInterfaces.hpp) supplies
// the records from getifaddrs.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

struct LANInterfaceCandidate {
    std::string name; // as the system reports it (eth0, wlp2s0, ...)
    std::string ip;   // dotted decimal
    bool isUp = false;
    bool isLoopback = false;
    bool isPointToPoint = false;

    bool operator==(const LANInterfaceCandidate&) const = default;
};

enum class LANInterfaceKind { wifiOrEthernet, personalHotspot, other };

std::string_view rawValue(LANInterfaceKind kind);
std::optional<LANInterfaceKind> lanInterfaceKind(std::string_view raw);

struct LANSelection {
    std::string ip;
    std::string interfaceName;
    LANInterfaceKind kind = LANInterfaceKind::other;

    bool operator==(const LANSelection&) const = default;
};

namespace LANAddress {

// Interface-name prefixes never used for pairing, compared with the lower-cased name: tunnels, VPNs,
// peer-to-peer links, and the container and virtual-machine bridges a phone cannot reach.
inline constexpr std::array<std::string_view, 28> skippedPrefixes = {
    "lo",  "utun",  "tun",   "tap", "ppp",     "ipsec",  "wg",     "tailscale", "zt",   "awdl",
    "llw", "anpi",  "ap",    "gif", "stf",     "vmenet", "xhc",    "docker",    "veth", "virbr",
    "br-", "lxcbr", "lxdbr", "cni", "flannel", "cali",   "podman", "vboxnet"};

// An IPv4 address in 10/8, 172.16/12 or 192.168/16, written in its standard dotted form.
bool isPrivate(std::string_view ip);
bool isPersonalHotspot(std::string_view ip);
bool isSkippedInterface(std::string_view name, bool isPointToPoint);

// Wi-Fi and Ethernet interface names: "en…" (also the Linux enp3s0, eno1, ...), "eth…" and "wl…".
bool isWifiOrEthernetName(std::string_view name);

LANInterfaceKind classify(const LANInterfaceCandidate& candidate);

// The usable candidates, best first.
std::vector<LANInterfaceCandidate> rankCandidates(const std::vector<LANInterfaceCandidate>& candidates);

std::optional<LANSelection> selectPrimary(const std::vector<LANInterfaceCandidate>& candidates);

} // namespace LANAddress
} // namespace tazu
