/*
 * Picks the local IPv4 address to offer from a list of network interfaces. rankCandidates drops
 * the unusable ones and sorts the rest by class, then interface number, then name; selectPrimary
 * takes the first. Class comes from classify, which looks at the address before the name. Names
 * are lowered before prefixes are matched, so case matters only in the final name comparison.
 */
#include "tazu/kit/pairing/LANAddress.hpp"

#include "tazu/kit/text/IPAddress.hpp"
#include "text/HTTPText.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

namespace tazu {

std::string_view rawValue(LANInterfaceKind kind)
{
    // These strings are also what lanInterfaceKind matches against, so changing one changes what
    // can be read back.
    switch (kind) {
    case LANInterfaceKind::wifiOrEthernet: return "wifiOrEthernet";
    case LANInterfaceKind::personalHotspot: return "personalHotspot";
    case LANInterfaceKind::other: return "other";
    }
    return "other";
}

std::optional<LANInterfaceKind> lanInterfaceKind(std::string_view raw)
{
    // A new kind must be added to this list as well, or its raw value will not convert back. The
    // match is exact, including case.
    for (auto kind : {LANInterfaceKind::wifiOrEthernet, LANInterfaceKind::personalHotspot, LANInterfaceKind::other}) {
        if (rawValue(kind) == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

namespace LANAddress {
namespace {

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// The number after "en" or "eth" (en0 -> 0, eth1 -> 1); the largest integer for any other name, so
// numbered interfaces sort before the rest in numeric, not text, order.
std::int64_t interfaceNumber(std::string_view name)
{
    std::string lower = httptext::lowered(name);
    for (std::string_view prefix : {std::string_view("eth"), std::string_view("en")}) {
        if (startsWith(lower, prefix)) {
            // Names such as "enp3s0" have no plain number after the prefix and get the largest
            // value too.
            return httptext::decimalInt64(std::string_view(lower).substr(prefix.size()))
                .value_or(std::numeric_limits<std::int64_t>::max());
        }
    }
    return std::numeric_limits<std::int64_t>::max();
}

int classRank(LANInterfaceKind kind)
{
    switch (kind) {
    case LANInterfaceKind::wifiOrEthernet: return 0;
    case LANInterfaceKind::personalHotspot: return 1;
    case LANInterfaceKind::other: return 2;
    }
    return 2;
}

} // namespace

bool isPrivate(std::string_view ip)
{
    const auto address = IPAddress::parse(ip);
    // Text that does not parse and IPv6 addresses both give false.
    return address && address->isV4() && address->isPrivate();
}

bool isPersonalHotspot(std::string_view ip)
{
    // The closing dot matters: it keeps 172.20.100.x from matching.
    return startsWith(ip, "172.20.10.");
}

bool isSkippedInterface(std::string_view name, bool isPointToPoint)
{
    if (isPointToPoint) {
        return true;
    }
    std::string lower = httptext::lowered(name);
    // Only the name is lowered, so entries in skippedPrefixes must be lower case to match.
    return std::any_of(skippedPrefixes.begin(), skippedPrefixes.end(),
                       [&](std::string_view prefix) { return startsWith(lower, prefix); });
}

bool isWifiOrEthernetName(std::string_view name)
{
    std::string lower = httptext::lowered(name);
    return startsWith(lower, "en") || startsWith(lower, "eth") || startsWith(lower, "wl");
}

LANInterfaceKind classify(const LANInterfaceCandidate& candidate)
{
    // The address decides first, since a hotspot can be reached through an interface named like
    // Wi-Fi, such as en0.
    if (isPersonalHotspot(candidate.ip)) {
        return LANInterfaceKind::personalHotspot;
    }
    return isWifiOrEthernetName(candidate.name) ? LANInterfaceKind::wifiOrEthernet : LANInterfaceKind::other;
}

std::vector<LANInterfaceCandidate> rankCandidates(const std::vector<LANInterfaceCandidate>& candidates)
{
    std::vector<LANInterfaceCandidate> kept;
    for (const auto& c : candidates) {
        if (c.isUp && !c.isLoopback && !isSkippedInterface(c.name, c.isPointToPoint) && isPrivate(c.ip)) {
            kept.push_back(c);
        }
    }
    // With max standing for "no number", en2 gets (0, 2), en10 (0, 10) and wlan0 (0, max), in that
    // order. A hotspot address on en0 gets (1, 0) and comes after all three.
    std::stable_sort(kept.begin(), kept.end(), [](const LANInterfaceCandidate& a, const LANInterfaceCandidate& b) {
        auto key = [](const LANInterfaceCandidate& c) {
            return std::make_tuple(classRank(classify(c)), interfaceNumber(c.name));
        };
        auto ka = key(a), kb = key(b);
        if (ka != kb) {
            return ka < kb;
        }
        return a.name < b.name; // byte order; equal names keep their enumeration order
    });
    return kept;
}

std::optional<LANSelection> selectPrimary(const std::vector<LANInterfaceCandidate>& candidates)
{
    auto ranked = rankCandidates(candidates);
    if (ranked.empty()) {
        return std::nullopt;
    }
    const auto& best = ranked.front();
    return LANSelection{best.ip, best.name, classify(best)};
}

} // namespace LANAddress
} // namespace tazu
