#pragma once
// Which UDP senders the OSC listener hears: every sender ("lan"), loopback only ("local"), or
// loopback and the networks of an allow list ("allowlist"). Loopback senders are always heard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

enum class OSCMode { lan, local, allowlist };

// The mode's text: "lan", "local" or "allowlist".
std::string_view rawValue(OSCMode mode);
// Exactly one of the three texts (case-sensitive), else nothing.
std::optional<OSCMode> oscModeFromRawValue(std::string_view text);

struct OSCSourcePolicy {
    // One allow-list entry: 4 octets (IPv4) or 16 (IPv6) in network order, as written (host bits
    // included; they are masked only when compared), and how many leading bits must match.
    struct Range {
        std::vector<std::uint8_t> bytes;
        int prefix = 0;
        bool operator==(const Range&) const = default;
    };

    OSCMode mode = OSCMode::lan;              // the effective mode
    std::vector<Range> ranges;                // parsed entries, in the order given
    std::vector<std::string> rejectedEntries; // entries that did not parse, in the order given

    // mode: trimmed and case-folded; anything but the three mode texts means "lan". allowList:
    // entries separated by ",", " " or ";". "allowlist" without a valid entry becomes "local".
    OSCSourcePolicy(std::optional<std::string_view> mode, std::optional<std::string_view> allowList);

    // "10.0.0.0/8", "192.168.1.5", "fd00::/8", …; nothing for names and bad prefixes.
    static std::optional<Range> parse(std::string_view entry);

    // Whether a sender (an address without port; an IPv6 zone is ignored) may deliver OSC.
    bool allows(std::string_view address) const;

    bool bindLoopbackOnly() const { return mode == OSCMode::local; }

    bool operator==(const OSCSourcePolicy&) const = default;
};

} // namespace tazu
