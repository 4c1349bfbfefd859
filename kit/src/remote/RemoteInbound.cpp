/*
 * Turns one relay text message into a typed RemoteInbound value. parse() chooses a reader by
 * "type", and the reader takes its fields from "data" through small shared helpers. Those treat a
 * value of the wrong kind as absent, so a bad field usually falls back to a default instead of
 * failing the message. The exceptions are integers outside the 64-bit range, which drop a client
 * row or a whole crowd status, and a state that RemoteState::fromMessage() refuses.
 */
#include "tazu/kit/remote/RemoteInbound.hpp"

#include <algorithm>
#include <array>

#include "tazu/kit/relay/RemoteProtocolVersion.hpp"
#include "tazu/kit/text/Base64.hpp"

namespace tazu {
namespace {

// The reading rules shared by every table: a value of the wrong kind is absent.
std::optional<std::string> text(const Json& o, std::string_view key)
{
    return JSON::stringMember(o, key);
}

std::optional<double> number(const Json& o, std::string_view key)
{
    const Json* v = JSON::member(o, key);
    if (v == nullptr) {
        return std::nullopt;
    }
    // Booleans count as numbers here, so a "gain" of true reads as 1.0.
    if (v->is_boolean()) {
        return v->get<bool>() ? 1.0 : 0.0;
    }
    return JSON::toDouble(*v);
}

// Besides booleans, exactly 0 and 1 are accepted. A 2 or a text "true" counts as absent, so the
// caller's default applies.
std::optional<bool> flag(const Json& o, std::string_view key)
{
    const Json* v = JSON::member(o, key);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_boolean()) {
        return v->get<bool>();
    }
    if (v->is_number()) {
        auto d = JSON::toDouble(*v);
        if (d == 0.0) {
            return false;
        }
        if (d == 1.0) {
            return true;
        }
    }
    return std::nullopt;
}

// Truncated toward zero; a value outside the 64-bit range counts as out of range (not as absent).
struct IntegerRead {
    // Empty with outOfRange false means the field was absent, which callers replace with a
    // default; empty with outOfRange true makes them reject the record.
    std::optional<std::int64_t> value;
    bool outOfRange = false;
};

IntegerRead integer(const Json& o, std::string_view key)
{
    auto d = number(o, key);
    if (!d) {
        return {};
    }
    // number() has already found a value under this key, so the pointer is not null. The
    // conversion starts from the JSON value again because a double cannot hold every 64-bit
    // integer exactly.
    const Json* v = JSON::member(o, key);
    auto i = v->is_boolean() ? std::optional<std::int64_t>(static_cast<std::int64_t>(*d)) : JSON::toInt64(*v);
    return i ? IntegerRead{i, false} : IntegerRead{std::nullopt, true};
}

// One item that is not a string makes the whole list absent. An empty array is a present, empty
// list, so it replaces a default where an absent one would not.
std::optional<std::vector<std::string>> textList(const Json& o, std::string_view key)
{
    const Json* v = JSON::member(o, key);
    if (v == nullptr || !v->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

const Json& emptyObject()
{
    static const Json empty = Json::object();
    return empty;
}

// Returns a reference into o or to the shared empty object, so the result must not outlive o.
const Json& object(const Json& o, std::string_view key)
{
    const Json* v = JSON::member(o, key);
    return v != nullptr && v->is_object() ? *v : emptyObject();
}

RemoteSessionInfo readWelcome(const Json& data)
{
    RemoteSessionInfo s;
    // Passing the field's own value as the fallback keeps the default that RemoteSessionInfo
    // starts with, so those defaults are not repeated here.
    s.cid = text(data, "cid").value_or(s.cid);
    s.tier = text(data, "tier").value_or(s.tier);
    s.kind = text(data, "kind").value_or(s.kind);
    s.preset = text(data, "preset").value_or(s.preset);
    s.enabled = flag(data, "enabled").value_or(s.enabled);
    s.muted = flag(data, "muted").value_or(s.muted);
    s.lockLeadOnly = flag(data, "lockLeadOnly").value_or(s.lockLeadOnly);
    s.remotesEnabled = flag(data, "remotesEnabled").value_or(s.remotesEnabled);
    s.gain = number(data, "gain").value_or(s.gain);
    s.caps = textList(data, "caps").value_or(s.caps);
    s.leadCid = text(data, "leadCid");
    s.blocked = text(data, "blocked");
    s.protocolVersion = RemoteProtocolVersion::parse(JSON::member(data, "protocolVersion"));
    s.release = AppReleaseVersion::parse(&data);
    return s;
}

// A row without a text "cid", or with "conns" outside the 64-bit range, is skipped.
std::optional<RemoteClientRow> readRow(const Json& o)
{
    auto cid = text(o, "cid");
    auto conns = integer(o, "conns");
    if (!cid || conns.outOfRange) {
        return std::nullopt;
    }
    RemoteClientRow row;
    row.cid = *cid;
    // A row without a name shows its cid instead, and a missing "conns" below counts as one
    // connection.
    row.name = text(o, "name").value_or(*cid);
    row.kind = text(o, "kind").value_or("web");
    row.tier = text(o, "tier").value_or("secondary");
    row.preset = text(o, "preset").value_or("");
    row.conns = conns.value.value_or(1);
    row.enabled = flag(o, "enabled").value_or(true);
    row.muted = flag(o, "muted").value_or(false);
    row.gain = number(o, "gain").value_or(1.0);
    row.caps = textList(o, "caps").value_or(std::vector<std::string>{});
    return row;
}

CrowdPolicyInfo readCrowdPolicy(const Json& crowd)
{
    const Json* controlsValue = JSON::member(crowd, "controls");
    // The glow, warp, width and fade flags come from "controls" if that is an object, otherwise
    // from the crowd object itself. The two are not mixed: with {"glow": false, "controls": {}}
    // glow reads as true.
    const Json& controls = controlsValue != nullptr && controlsValue->is_object() ? *controlsValue : crowd;
    CrowdPolicyInfo p;
    p.draw = flag(crowd, "draw").value_or(true);
    p.twirl = flag(crowd, "twirl").value_or(true);
    p.looks = flag(crowd, "looks").value_or(true);
    p.nudge = flag(crowd, "nudge").value_or(true);
    p.glow = flag(controls, "glow").value_or(true);
    p.warp = flag(controls, "warp").value_or(true);
    p.width = flag(controls, "width").value_or(true);
    p.fade = flag(controls, "fade").value_or(true);
    p.gain = number(crowd, "gain").value_or(0.35);
    p.maxGain = number(crowd, "maxGain").value_or(0.5);
    return p;
}

RemoteClientList readClientList(const Json& data)
{
    RemoteClientList list;
    list.leadCid = text(data, "leadCid");
    list.leadConnected = flag(data, "leadConnected").value_or(false);
    list.lockLeadOnly = flag(data, "lockLeadOnly").value_or(false);
    list.remotesEnabled = flag(data, "remotesEnabled").value_or(true);
    // A missing or empty preset list leaves the default of RemoteClientList in place.
    if (auto presets = textList(data, "presets"); presets && !presets->empty()) {
        list.presets = std::move(*presets);
    }
    const Json* clients = JSON::member(data, "clients");
    // One row that is not an object drops all clients, whereas an object that readRow() refuses is
    // skipped by itself.
    if (clients != nullptr && clients->is_array() &&
        std::all_of(clients->begin(), clients->end(), [](const Json& row) { return row.is_object(); })) {
        for (const auto& item : *clients) {
            if (auto row = readRow(item)) {
                list.clients.push_back(std::move(*row));
            }
        }
    }
    if (const Json* crowd = JSON::member(data, "crowd"); crowd != nullptr && crowd->is_object()) {
        list.crowd = readCrowdPolicy(*crowd);
    }
    return list;
}

std::optional<CrowdStatus> readCrowdStatus(const Json& data)
{
    auto clients = integer(data, "clients");
    // A client count beyond 64 bits rejects the whole status; a missing count becomes 0.
    if (clients.outOfRange) {
        return std::nullopt;
    }
    CrowdStatus s;
    s.enabled = flag(data, "enabled").value_or(false);
    s.overlay = flag(data, "overlay").value_or(false);
    s.qrForced = flag(data, "qrForced").value_or(false);
    s.url = text(data, "url").value_or("");
    s.qrCode = text(data, "qrCode").value_or("");
    s.clients = clients.value.value_or(0);
    return s;
}

RemoteResetInfo readReset(const Json& data)
{
    const Json& defaults = object(data, "defaults");
    RemoteResetInfo r;
    r.cid = text(data, "cid");
    r.warp = number(defaults, "warp").value_or(1.0);
    r.glow = number(defaults, "glow").value_or(1.0);
    r.inject = flag(defaults, "inject").value_or(true);
    // These three stay optional, so a receiver can tell that the message named no default for
    // them.
    r.width = number(defaults, "width");
    r.fade = number(defaults, "fade");
    r.color = text(defaults, "color");
    return r;
}


} // namespace

// The lead has every capability, whatever its caps list says.
bool RemoteSessionInfo::can(std::string_view capability) const
{
    return isLead() || std::find(caps.begin(), caps.end(), capability) != caps.end();
}

std::optional<std::string> RemoteSessionInfo::blockedText() const
{
    if (!blocked) {
        return std::nullopt;
    }
    if (*blocked == "locked") {
        return "Locked by Lead";
    }
    if (*blocked == "muted") {
        return "Muted by Lead";
    }
    if (*blocked == "disabled") {
        return "Turned off by Lead";
    }
    if (*blocked == "remotes-off") {
        return "Secondary remotes are off";
    }
    // A reason without a wording above is returned as received, so it still reaches the caller.
    return blocked;
}

std::optional<std::string> CrowdStatus::qrPNG() const
{
    static constexpr std::string_view marker = "base64,";
    // Decoding starts right after the first marker: from "data:image/png;base64,iVBO" the part
    // "iVBO" is passed on. Text without the marker gives nothing.
    auto at = qrCode.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return Base64::decoded(std::string_view(qrCode).substr(at + marker.size()));
}

// Returns nothing for text that is not a JSON object, for an empty object, and for a missing or
// unknown "type".
std::optional<RemoteInbound> RemoteInbound::parse(std::string_view text)
{
    auto message = JSON::parse(text);
    if (!message || !message->is_object() || message->empty()) {
        return std::nullopt;
    }
    auto type = JSON::stringMember(*message, "type");
    if (!type) {
        return std::nullopt;
    }
    const Json& data = object(*message, "data");
    if (*type == "state") {
        // The state reader receives the whole message, unlike the readers below, which get "data"
        // alone.
        if (auto state = RemoteState::fromMessage(*message)) {
            return RemoteInbound{std::move(*state)};
        }
        return std::nullopt;
    }
    if (*type == "sessionWelcome") {
        return RemoteInbound{readWelcome(data)};
    }
    if (*type == "clientList") {
        return RemoteInbound{readClientList(data)};
    }
    if (*type == "crowdStatus") {
        if (auto status = readCrowdStatus(data)) {
            return RemoteInbound{std::move(*status)};
        }
        return std::nullopt;
    }
    if (*type == "remoteReset") {
        return RemoteInbound{readReset(data)};
    }
    if (*type == "remoteAdminDenied") {
        // The "op" may stand beside "type" or inside "data", and the outer one wins. If neither is
        // a string, the denial is still reported, with an empty op.
        auto op = JSON::stringMember(*message, "op");
        if (!op) {
            op = JSON::stringMember(data, "op");
        }
        return RemoteInbound{RemoteAdminDenied{op.value_or("")}};
    }
    return std::nullopt;
}

std::string_view RemoteInbound::caseName() const
{
    // Indexed by the active alternative, so the names must follow the order of the alternatives in
    // value, not the order of tests in parse(). A new alternative needs its name at the same
    // position.
    static constexpr std::array<std::string_view, 6> names = {"state", "welcome", "clients",
                                                              "reset", "denied",  "crowd"};
    return names[value.index()];
}

} // namespace tazu
