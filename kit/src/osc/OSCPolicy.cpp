/*
 * Decides from which sender addresses OSC input is accepted. The constructor reads a mode and a
 * list of address ranges from text, and allows then tests one sender against them. Addresses on
 * both sides lose their zone and are compared as raw octets, so IPv4 and IPv6 ranges share one
 * matching routine.
 */
#include "tazu/kit/osc/OSCPolicy.hpp"

#include <algorithm>

#include "tazu/kit/text/IPAddress.hpp"
#include "text/HTTPText.hpp"

namespace tazu {
namespace {

std::vector<std::uint8_t> octets(const IPAddress& address)
{
    return {address.bytes().begin(), address.bytes().end()};
}

// An address with any "%" zone cut off: a zone never decides which sender is heard.
std::optional<IPAddress> withoutZone(std::string_view text)
{
    return IPAddress::parse(text.substr(0, text.find('%')));
}

// Both sides must have the same number of octets. With a prefix of 20, two octets are compared
// whole and the third under the mask 0xF0.
bool leadingBitsMatch(const std::vector<std::uint8_t>& address, const OSCSourcePolicy::Range& range)
{
    auto wholeOctets = static_cast<std::size_t>(range.prefix / 8);
    int bits = range.prefix % 8;
    if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(wholeOctets), range.bytes.begin())) {
        return false;
    }
    // This return is also needed for the bounds: a full prefix of 32 on IPv4 leaves no octet at
    // index 4 to look at.
    if (bits == 0) {
        return true;
    }
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    return (address[wholeOctets] & mask) == (range.bytes[wholeOctets] & mask);
}

} // namespace

std::string_view rawValue(OSCMode mode)
{
    switch (mode) {
    case OSCMode::lan: return "lan";
    case OSCMode::local: return "local";
    case OSCMode::allowlist: return "allowlist";
    }
    return "lan";
}

std::optional<OSCMode> oscModeFromRawValue(std::string_view text)
{
    for (OSCMode mode : {OSCMode::lan, OSCMode::local, OSCMode::allowlist}) {
        if (text == rawValue(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

OSCSourcePolicy::OSCSourcePolicy(std::optional<std::string_view> modeText, std::optional<std::string_view> allowList)
{
    // Missing or unknown text means lan.
    mode = oscModeFromRawValue(httptext::lowered(httptext::trimmed(modeText.value_or("")))).value_or(OSCMode::lan);
    // Entries are separated by ",", " " and ";".
    std::string entries(allowList.value_or(""));
    std::replace_if(
        entries.begin(), entries.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
    for (std::string_view entry : httptext::splitDroppingEmpty(entries, ' ')) {
        if (auto range = parse(entry)) {
            ranges.push_back(std::move(*range));
        } else {
            rejectedEntries.emplace_back(entry);
        }
    }
    // An allowlist without one usable range becomes local, so that loopback is all that gets
    // through. The rejected entries stay available in rejectedEntries.
    if (mode == OSCMode::allowlist && ranges.empty()) {
        mode = OSCMode::local;
    }
}

std::optional<OSCSourcePolicy::Range> OSCSourcePolicy::parse(std::string_view entry)
{
    auto pieces = httptext::splitDroppingEmpty(entry, '/', 1);
    if (pieces.empty()) {
        return std::nullopt;
    }
    const auto address = withoutZone(pieces[0]);
    if (!address) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes = octets(*address);
    auto maxBits = static_cast<std::int64_t>(8 * bytes.size());
    std::optional<std::int64_t> prefix = pieces.size() > 1 ? httptext::decimalInt64(pieces[1]) : maxBits;
    if (!prefix || *prefix < 0 || *prefix > maxBits) {
        return std::nullopt;
    }
    return Range{std::move(bytes), static_cast<int>(*prefix)};
}

bool OSCSourcePolicy::allows(std::string_view address) const
{
    const auto sender = withoutZone(address);
    // Loopback is heard in all modes, so it is tested before the mode. A sender that cannot be
    // parsed passes in lan mode and fails in the other two.
    if (sender && sender->isLoopback()) {
        return true;
    }
    if (mode != OSCMode::allowlist) {
        return mode == OSCMode::lan;
    }
    std::vector<std::vector<std::uint8_t>> candidates;
    if (sender) {
        candidates.push_back(octets(*sender));
        // An IPv4 sender may appear as an IPv6 address such as ::ffff:10.0.0.5. Trying both forms
        // lets it match ranges written either way.
        if (auto v4 = sender->mappedIPv4()) {
            candidates.push_back(octets(*v4));
        }
    }
    for (const auto& candidate : candidates) {
        for (const Range& range : ranges) {
            if (range.bytes.size() == candidate.size() && leadingBitsMatch(candidate, range)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tazu
