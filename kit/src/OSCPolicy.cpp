/*
 * Decides whether a sender's address may be heard, from a mode and a list of address ranges. The
 * constructor reads both texts once, and `allows` then tests each address against the stored
 * result without changing it. Addresses and ranges are compared as network-order bytes, 4 for IPv4
 * and 16 for IPv6, and that length is what tells the families apart. Loopback passes in every
 * mode.
 */
#include "tazu/kit/OSCPolicy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tazu {
namespace {

std::optional<std::vector<std::uint8_t>> ipv4Bytes(std::string_view text)
{
    std::array<std::uint8_t, 4> bytes{};
    // inet_pton wants a terminated string, hence the copy, and takes only the full four-number
    // form, so "127.1" is refused.
    if (inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A "%" zone is cut off first.
std::optional<std::vector<std::uint8_t>> ipv6Bytes(std::string_view text)
{
    // Leading "%" signs are skipped before the zone is cut, so "%fe80::1%eth0" gives "fe80::1".
    // Text made only of "%" becomes empty and fails to parse.
    std::size_t start = text.find_first_not_of('%');
    if (start == std::string_view::npos) {
        start = 0;
    }
    std::string_view address = text.substr(start);
    address = address.substr(0, address.find('%'));
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(address).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool isIPv4Mapped(const std::vector<std::uint8_t>& v6)
{
    return std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; }) && v6[10] == 255 &&
           v6[11] == 255;
}

// Covers the exact name "localhost", all of 127.x.x.x, ::1, and 127.x.x.x written as a mapped IPv6
// address.
bool isLoopbackHost(std::string_view host)
{
    if (host == "localhost") {
        return true;
    }
    if (auto v4 = ipv4Bytes(host)) {
        return (*v4)[0] == 127;
    }
    if (auto v6 = ipv6Bytes(host)) {
        bool isOne =
            std::all_of(v6->begin(), v6->begin() + 15, [](std::uint8_t b) { return b == 0; }) && (*v6)[15] == 1;
        return isOne || (isIPv4Mapped(*v6) && (*v6)[12] == 127);
    }
    return false;
}

std::string_view trimmedSpacesAndTabs(std::string_view text)
{
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string asciiLowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Pieces of text between separators, empty pieces dropped. With maxSplits, after that many pieces
// the rest (separators included) is the last piece.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, std::string_view separators,
                                                 std::size_t maxSplits = std::string_view::npos)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (separators.find(text[i]) == std::string_view::npos) {
            continue;
        }
        if (i > start) {
            pieces.push_back(text.substr(start, i - start));
        }
        start = i + 1;
        if (pieces.size() == maxSplits) {
            break;
        }
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

// A decimal integer with an optional "+" or "-", and nothing else.
std::optional<long long> signedDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second sign is refused here, since from_chars would accept "-5" and "--5" would end up as
    // 5.
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return std::nullopt;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool leadingBitsMatch(const std::vector<std::uint8_t>& address, const OSCSourcePolicy::Range& range)
{
    auto wholeOctets = static_cast<std::size_t>(range.prefix / 8);
    int bits = range.prefix % 8;
    if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(wholeOctets), range.bytes.begin())) {
        return false;
    }
    // Needed for a full-length prefix: with /32, `wholeOctets` is 4 and the masked comparison
    // would read past the last byte.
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
    std::string folded = asciiLowercased(trimmedSpacesAndTabs(modeText.value_or("")));
    // Missing or unknown mode text counts as lan.
    mode = oscModeFromRawValue(folded).value_or(OSCMode::lan);
    for (std::string_view entry : splitDroppingEmpty(allowList.value_or(""), ", ;")) {
        if (auto range = parse(entry)) {
            ranges.push_back(std::move(*range));
        } else {
            rejectedEntries.emplace_back(entry);
        }
    }
    // Must follow the loop, which fills `ranges`. An allowlist without one readable entry narrows
    // to loopback only.
    if (mode == OSCMode::allowlist && ranges.empty()) {
        mode = OSCMode::local;
    }
}

std::optional<OSCSourcePolicy::Range> OSCSourcePolicy::parse(std::string_view entry)
{
    auto pieces = splitDroppingEmpty(entry, "/", 1);
    if (pieces.empty()) {
        return std::nullopt;
    }
    auto octets = ipv4Bytes(pieces[0]);
    if (!octets) {
        octets = ipv6Bytes(pieces[0]);
    }
    if (!octets) {
        return std::nullopt;
    }
    // 32 for IPv4, 128 for IPv6. An entry without a prefix gets this full length and so matches a
    // single address.
    long long maxBits = 8 * static_cast<long long>(octets->size());
    std::optional<long long> prefix = pieces.size() > 1 ? signedDecimal(pieces[1]) : maxBits;
    if (!prefix || *prefix < 0 || *prefix > maxBits) {
        return std::nullopt;
    }
    return Range{std::move(*octets), static_cast<int>(*prefix)};
}

bool OSCSourcePolicy::allows(std::string_view address) const
{
    std::string_view host = address.substr(0, address.find('%'));
    if (isLoopbackHost(host)) {
        return true;
    }
    // For other than loopback addresses, lan admits everything and local nothing; the ranges count
    // only in allowlist mode.
    if (mode != OSCMode::allowlist) {
        return mode == OSCMode::lan;
    }
    std::vector<std::vector<std::uint8_t>> candidates;
    if (auto v4 = ipv4Bytes(host)) {
        candidates.push_back(std::move(*v4));
    }
    if (auto v6 = ipv6Bytes(host)) {
        candidates.push_back(*v6);
        if (isIPv4Mapped(*v6)) {
            candidates.emplace_back(v6->begin() + 12, v6->end());
        }
    }
    for (const auto& candidate : candidates) {
        for (const Range& range : ranges) {
            // The size test comes first because leadingBitsMatch indexes both byte lists by the
            // range's prefix.
            if (range.bytes.size() == candidate.size() && leadingBitsMatch(candidate, range)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace tazu
