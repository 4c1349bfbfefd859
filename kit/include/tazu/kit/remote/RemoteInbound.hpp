#pragma once
// The companion side's reader of the relay's text messages to a phone remote: one text becomes one
// RemoteInbound case, or nothing when the remote does not understand it. Wrong kinds of value read as
// absent and take their defaults. Pure values; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tazu/kit/remote/RemoteState.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {

struct RemoteSessionInfo {
    std::string cid;
    std::string tier = "secondary";
    std::string kind = "ios";
    std::string preset = "Co-VJ";
    bool enabled = true;
    bool muted = false;
    bool lockLeadOnly = false;
    bool remotesEnabled = true;
    double gain = 1.0;
    std::vector<std::string> caps;
    std::optional<std::string> leadCid;
    std::optional<std::string> blocked;
    std::optional<std::int64_t> protocolVersion;
    std::optional<AppReleaseVersion> release;

    bool isLead() const { return tier == "lead"; }
    bool can(std::string_view capability) const;
    std::optional<std::string> blockedText() const;
    bool operator==(const RemoteSessionInfo&) const = default;
};

struct RemoteClientRow {
    std::string cid;
    std::string name;
    std::string kind;
    std::string tier;
    std::string preset;
    std::int64_t conns = 1;
    bool enabled = true;
    bool muted = false;
    double gain = 1.0;
    std::vector<std::string> caps;
    bool operator==(const RemoteClientRow&) const = default;
};

struct CrowdPolicyInfo {
    bool draw = true;
    bool twirl = true;
    bool looks = true;
    bool nudge = true;
    bool glow = true;
    bool warp = true;
    bool width = true;
    bool fade = true;
    double gain = 0.35;
    double maxGain = 0.5;
    bool operator==(const CrowdPolicyInfo&) const = default;
};

struct RemoteClientList {
    std::optional<std::string> leadCid;
    bool leadConnected = false;
    bool lockLeadOnly = false;
    bool remotesEnabled = true;
    std::vector<std::string> presets = {"Touch Only", "Touch + Look", "Co-VJ", "Crowd Safe", "Full"};
    std::vector<RemoteClientRow> clients;
    CrowdPolicyInfo crowd;
    bool operator==(const RemoteClientList&) const = default;
};

struct CrowdStatus {
    bool enabled = false;
    bool overlay = false;
    bool qrForced = false;
    std::string url;
    std::string qrCode;
    std::int64_t clients = 0;

    // The PNG bytes of the "data:...;base64," code, or nothing.
    std::optional<std::string> qrPNG() const;
    bool operator==(const CrowdStatus&) const = default;
};

struct RemoteResetInfo {
    std::optional<std::string> cid;
    double warp = 1.0;
    double glow = 1.0;
    bool inject = true;
    std::optional<double> width;
    std::optional<double> fade;
    std::optional<std::string> color;
    bool operator==(const RemoteResetInfo&) const = default;
};

struct RemoteAdminDenied {
    std::string op;
    bool operator==(const RemoteAdminDenied&) const = default;
};

// The cases in order: state, welcome, clients, reset, denied, crowd.
struct RemoteInbound {
    using Payload =
        std::variant<RemoteState, RemoteSessionInfo, RemoteClientList, RemoteResetInfo, RemoteAdminDenied, CrowdStatus>;
    Payload value;

    static std::optional<RemoteInbound> parse(std::string_view text);

    // "state", "welcome", "clients", "reset", "denied" or "crowd".
    std::string_view caseName() const;
    bool operator==(const RemoteInbound&) const = default;
};

} // namespace tazu
