/*
 * Checks how one local address is chosen for a remote to connect to. A candidate must be up, have
 * a private IPv4 address and not sit on a loopback, tunnel or virtual interface. Those left are
 * classified by address and name, ranked by kind and then by name, and the first is selected. The
 * early tests cover each of these steps alone, and the selection and ranking tests cover them
 * together.
 */
#include <gtest/gtest.h>

#include "tazu/kit/pairing/LANAddress.hpp"

using namespace tazu;

namespace {

// Makes a candidate that passes the flag checks: up, and neither loopback nor point-to-point.
// Tests that need another state change a single flag afterwards, so that flag alone explains the
// result.
LANInterfaceCandidate up(std::string name, std::string ip)
{
    return {std::move(name), std::move(ip), true, false, false};
}

TEST(LANAddress, PrivateRanges)
{
    struct Case {
        const char* ip;
        bool isPrivate;
    };
    // The 172 block runs from 172.16 to 172.31, so 172.15 and 172.32 are the nearest misses.
    // Shared (100.64) and link-local (169.254) addresses don't count as private. The text must be
    // four plain decimal parts from 0 to 255: a sign, a leading zero as in "010", an empty part, a
    // fifth part or an IPv6 form is refused.
    const Case cases[] = {
        {"10.0.0.1", true},    {"10.255.255.255", true}, {"172.16.0.1", true},       {"172.31.255.255", true},
        {"192.168.0.1", true}, {"172.15.0.1", false},    {"172.32.0.1", false},      {"192.169.0.1", false},
        {"100.64.0.1", false}, {"169.254.1.1", false},   {"192.168.1", false},       {"8.8.8.8", false},
        {"127.0.0.1", false},  {"10.0.0.256", false},    {"10.0.0.1.5", false},      {"", false},
        {"10..0.0.1", false},  {"+10.0.0.1", false},     {"10.0.0.-1", false},       {"10.a.0.0.1", false},
        {"010.0.0.1", false},  {"fd00::1", false},       {"::ffff:10.0.0.1", false}, {"192.168.1.x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LANAddress::isPrivate(c.ip), c.isPrivate) << c.ip;
    }
}

TEST(LANAddress, SkippedInterfaces)
{
    struct Case {
        const char* name;
        bool pointToPoint;
        bool skipped;
    };
    // Names are matched by how they begin, whatever their case, so "Docker0" is skipped too. Near
    // neighbours show where the prefixes end: "br-4f2a9c" is skipped but "br0" and "bridge100" are
    // not, and "vmenet0" is skipped but "vmnet8" is not. The point-to-point flag is enough by
    // itself, even for eth0.
    const Case cases[] = {
        {"lo", false, true},        {"lo0", false, true},      {"utun3", false, true},      {"tun0", false, true},
        {"tap1", false, true},      {"ppp0", false, true},     {"wg0", false, true},        {"tailscale0", false, true},
        {"awdl0", false, true},     {"llw0", false, true},     {"ap1", false, true},        {"apple0", false, true},
        {"vmenet0", false, true},   {"docker0", false, true},  {"veth1a2b3c", false, true}, {"virbr0", false, true},
        {"br-4f2a9c", false, true}, {"lxcbr0", false, true},   {"lxdbr0", false, true},     {"cni0", false, true},
        {"flannel.1", false, true}, {"cali12ab", false, true}, {"podman0", false, true},    {"vboxnet0", false, true},
        {"Docker0", false, true},   {"eth0", true, true},      {"eth0", false, false},      {"enp3s0", false, false},
        {"wlp2s0", false, false},   {"wlan0", false, false},   {"bridge100", false, false}, {"vmnet8", false, false},
        {"br0", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LANAddress::isSkippedInterface(c.name, c.pointToPoint), c.skipped) << c.name;
    }
}

TEST(LANAddress, Classification)
{
    struct Case {
        const char* name;
        const char* ip;
        LANInterfaceKind kind;
    };
    // The address is looked at before the name: en0 and wlan0 would otherwise be Wi-Fi or
    // Ethernet, but 172.20.10.x makes them a hotspot. Beyond that, names beginning with en, eth or
    // wl count as Wi-Fi or Ethernet in either case, and bridges fall into other.
    const Case cases[] = {
        {"en0", "192.168.1.5", LANInterfaceKind::wifiOrEthernet},
        {"EN0", "192.168.1.5", LANInterfaceKind::wifiOrEthernet},
        {"eth0", "192.168.1.5", LANInterfaceKind::wifiOrEthernet},
        {"enp3s0", "10.0.0.2", LANInterfaceKind::wifiOrEthernet},
        {"wlp2s0", "10.0.0.2", LANInterfaceKind::wifiOrEthernet},
        {"en0", "172.20.10.2", LANInterfaceKind::personalHotspot},
        {"wlan0", "172.20.10.4", LANInterfaceKind::personalHotspot},
        {"bridge100", "192.168.2.1", LANInterfaceKind::other},
        {"br0", "192.168.2.1", LANInterfaceKind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LANAddress::classify(up(c.name, c.ip)), c.kind) << c.name << " " << c.ip;
    }
}

TEST(LANAddress, KindRawValues)
{
    // Each kind must survive being turned into text and back. The reverse lookup is exact, so a
    // capital first letter finds nothing.
    for (auto kind : {LANInterfaceKind::wifiOrEthernet, LANInterfaceKind::personalHotspot, LANInterfaceKind::other}) {
        EXPECT_EQ(lanInterfaceKind(rawValue(kind)), kind);
    }
    EXPECT_EQ(lanInterfaceKind("WifiOrEthernet"), std::nullopt);
    EXPECT_EQ(lanInterfaceKind(""), std::nullopt);
}

TEST(LANAddress, SelectionTable)
{
    struct Case {
        const char* what;
        std::vector<LANInterfaceCandidate> candidates;
        std::optional<LANSelection> expected;
    };
    using K = LANInterfaceKind;
    // This would win on both name and address if it were up, so a selection from it would mean the
    // flag was ignored.
    LANInterfaceCandidate down = up("en0", "192.168.1.5");
    down.isUp = false;
    LANInterfaceCandidate p2p = up("en5", "10.0.0.7");
    p2p.isPointToPoint = true;
    LANInterfaceCandidate loop = up("en9", "10.0.0.8");
    loop.isLoopback = true;
    // Kind comes first, so en7 on Ethernet beats en0 on a hotspot. Within Wi-Fi and Ethernet,
    // numbered names go by number: en2 comes before en10, though text order would put en10 first.
    // Names such as enp3s0 come after the numbered ones, in text order. Bridges go by text alone,
    // so bridge100 beats vmnet8 despite the larger number. Case is ignored for ranking, but the
    // result keeps the name as given, as in "EN0".
    const Case cases[] = {
        {"en number",
         {up("en1", "10.0.0.3"), up("en0", "192.168.1.5")},
         LANSelection{"192.168.1.5", "en0", K::wifiOrEthernet}},
        {"numeric not text order",
         {up("en10", "10.0.0.10"), up("en2", "10.0.0.2")},
         LANSelection{"10.0.0.2", "en2", K::wifiOrEthernet}},
        {"ethernet beats hotspot",
         {up("en0", "172.20.10.2"), up("en7", "192.168.1.9")},
         LANSelection{"192.168.1.9", "en7", K::wifiOrEthernet}},
        {"hotspot beats bridge",
         {up("bridge100", "192.168.2.1"), up("en0", "172.20.10.2")},
         LANSelection{"172.20.10.2", "en0", K::personalHotspot}},
        {"first address of an interface",
         {up("en0", "192.168.1.5"), up("en0", "10.0.0.5")},
         LANSelection{"192.168.1.5", "en0", K::wifiOrEthernet}},
        {"tunnels and links never chosen",
         {up("utun3", "10.8.0.2"), up("awdl0", "10.0.0.1"), up("llw0", "10.0.0.1"), up("ap1", "10.0.0.1"),
          up("lo0", "10.0.0.1"), up("vmenet0", "10.0.0.1"), p2p, loop},
         std::nullopt},
        {"bridges eligible as other",
         {up("vmnet8", "192.168.56.1"), up("bridge100", "192.168.2.1")},
         LANSelection{"192.168.2.1", "bridge100", K::other}},
        {"interface down", {down}, std::nullopt},
        {"loopback and public only", {up("lo", "127.0.0.1"), up("eth0", "203.0.113.5")}, std::nullopt},
        {"capitals keep their case",
         {up("en1", "10.0.0.3"), up("EN0", "10.0.0.4")},
         LANSelection{"10.0.0.4", "EN0", K::wifiOrEthernet}},
        {"docker bridge never wins",
         {up("docker0", "172.17.0.1"), up("eth0", "192.168.1.20")},
         LANSelection{"192.168.1.20", "eth0", K::wifiOrEthernet}},
        {"docker alone gives nothing",
         {up("docker0", "172.17.0.1"), up("br-4f2a9c", "172.18.0.1"), up("veth12ab", "10.0.0.1")},
         std::nullopt},
        {"libvirt and vbox bridges skipped",
         {up("virbr0", "192.168.122.1"), up("vboxnet0", "192.168.56.1"), up("wlp2s0", "10.1.1.4")},
         LANSelection{"10.1.1.4", "wlp2s0", K::wifiOrEthernet}},
        {"eth numbered before predictable names",
         {up("wlp2s0", "10.1.1.4"), up("enp3s0", "10.1.1.5"), up("eth1", "10.1.1.6")},
         LANSelection{"10.1.1.6", "eth1", K::wifiOrEthernet}},
        {"predictable names by text order",
         {up("wlp2s0", "10.1.1.4"), up("enp3s0", "10.1.1.5")},
         LANSelection{"10.1.1.5", "enp3s0", K::wifiOrEthernet}},
        {"VPN on wg skipped",
         {up("wg0", "10.66.0.2"), up("br0", "192.168.1.2")},
         LANSelection{"192.168.1.2", "br0", K::other}},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The description in the first column tells which row failed, as the candidates themselves
        // are not printed.
        EXPECT_EQ(LANAddress::selectPrimary(c.candidates), c.expected) << c.what;
    }
}

TEST(LANAddress, RankingIsStableAndComplete)
{
    // The two addresses on en1 must come out in the order they went in, since selection takes the
    // first address of an interface. bridge0 goes in first and comes out last, which shows that
    // kind outweighs position. docker0 is dropped, so seven candidates give six results.
    std::vector<LANInterfaceCandidate> in = {up("bridge0", "10.0.0.9"),  up("en1", "10.0.0.1"), up("en1", "10.0.0.2"),
                                             up("en0", "172.20.10.3"),   up("Ab", "10.0.0.4"),  up("ab", "10.0.0.5"),
                                             up("docker0", "172.17.0.1")};
    std::vector<std::string> order;
    for (const auto& c : LANAddress::rankCandidates(in)) {
        order.push_back(c.name + "/" + c.ip);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"en1/10.0.0.1", "en1/10.0.0.2", "en0/172.20.10.3", "Ab/10.0.0.4",
                                               "ab/10.0.0.5", "bridge0/10.0.0.9"}));
}

} // namespace
