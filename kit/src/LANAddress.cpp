/*
 * Picks one private IPv4 address, with its interface name and kind, from a list of network
 * interfaces supplied by the caller. Selection takes the front of a ranked list; ranking first
 * filters the candidates, then sorts them by kind, by interface number and by name. The same
 * classification serves the sort and the final answer, so the reported kind is the one that won.
 * Nothing here queries the system or keeps state between calls.
 */
#include "tazu/kit/LANAddress.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>

namespace tazu {

std::string_view rawValue(LANInterfaceKind kind)
{
    switch (kind) {
    case LANInterfaceKind::wifiOrEthernet: return "wifiOrEthernet";
    case LANInterfaceKind::personalHotspot: return "personalHotspot";
    case LANInterfaceKind::other: return "other";
    }
    return "other";
}

// Inverse of rawValue, found by comparing with each kind's own text, so the two can't drift apart.
// The match is exact and case-sensitive.
std::optional<LANInterfaceKind> lanInterfaceKind(std::string_view raw)
{
    for (auto kind : {LANInterfaceKind::wifiOrEthernet, LANInterfaceKind::personalHotspot, LANInterfaceKind::other}) {
        if (rawValue(kind) == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

namespace LANAddress {
namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<std::int64_t> decimal(std::string_view text)
{
    // from_chars reads a minus but not a plus, so the plus is taken off here; without the inner
    // check "+-5" would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit, so the end position is what rejects "1a"; a
    // value past 64 bits comes back as an error.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The number after "en" or "eth" (en0 -> 0, eth1 -> 1); the largest integer for any other name, so
// numbered interfaces sort before the rest in numeric, not text, order.
std::int64_t interfaceNumber(std::string_view name)
{
    std::string lower = lowered(name);
    for (std::string_view prefix : {std::string_view("eth"), std::string_view("en")}) {
        if (startsWith(lower, prefix)) {
            // "enp3s0" leaves "p3s0", which is no integer, so it sorts with the unnumbered names.
            return decimal(std::string_view(lower).substr(prefix.size()))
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
    std::vector<std::int64_t> parts;
    std::size_t start = 0;
    // After a trailing dot `start` equals the size; that last piece is empty and the loop ends.
    while (start <= ip.size()) {
        std::size_t dot = ip.find('.', start);
        std::string_view piece = ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!piece.empty()) {
            if (auto value = decimal(piece)) {
                parts.push_back(*value);
            }
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 4) {
        return false;
    }
    for (auto part : parts) {
        if (part < 0 || part > 255) {
            return false;
        }
    }
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

// These addresses lie inside 172.16 to 172.31, so they also pass isPrivate.
bool isPersonalHotspot(std::string_view ip)
{
    return startsWith(ip, "172.20.10.");
}

bool isSkippedInterface(std::string_view name, bool isPointToPoint)
{
    if (isPointToPoint) {
        return true;
    }
    std::string lower = lowered(name);
    // Only the name is lowered, so a prefix containing capitals would never match.
    return std::any_of(skippedPrefixes.begin(), skippedPrefixes.end(),
                       [&](std::string_view prefix) { return startsWith(lower, prefix); });
}

bool isWifiOrEthernetName(std::string_view name)
{
    std::string lower = lowered(name);
    return startsWith(lower, "en") || startsWith(lower, "eth") || startsWith(lower, "wl");
}

LANInterfaceKind classify(const LANInterfaceCandidate& candidate)
{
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
    std::stable_sort(kept.begin(), kept.end(), [](const LANInterfaceCandidate& a, const LANInterfaceCandidate& b) {
        auto key = [](const LANInterfaceCandidate& c) {
            // Kind decides first, then the number: en0, en2, en10 stay in that order, and wlan0
            // follows them. en1 and eth1 tie, and the name comparison puts en1 first.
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
