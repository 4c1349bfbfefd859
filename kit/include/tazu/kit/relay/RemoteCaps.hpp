#pragma once
// What a remote or an audience phone may do: the capability names, the named presets that bundle
// them, and the fixed numbers of crowd mode. Constants only; safe to read from any thread.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu/kit/text/JSON.hpp"

namespace tazu::RemoteCaps {

using CapList = std::vector<std::string>;

// The nine capability names, in their fixed order.
const CapList& all();
// Preset name → its capabilities (each in the order of all()).
const std::map<std::string, CapList, std::less<>>& presets();
// The order in which presets are offered to administrators.
const CapList& presetOrder();

// The capabilities of a preset; an unknown name (exact comparison) gives those of "Co-VJ".
const CapList& caps(std::string_view preset);

// The message's "type" when it is a string, else empty; read in place (every message asks).
std::string_view messageType(const Json& message);

// What one remote message needs; nothing for a "hello", an empty list when nothing is needed.
std::optional<CapList> required(const Json& message);

// Administrator-given list: known names except "remotes.admin", order and repeats kept.
CapList customList(const std::vector<std::string>& given);
// Audience list: all() reduced to the names in `names` that "Crowd Safe" holds.
CapList audienceList(const std::vector<std::string>& names);

bool contains(const CapList& caps, std::string_view name);

inline constexpr double crowdMaxRot = 0.3;
inline constexpr double crowdMinScale = 0.85;
inline constexpr double crowdMaxScale = 1.18;
inline constexpr double crowdGain = 0.35;
inline constexpr double crowdMaxGain = 0.5;

struct Limits {
    double lower;
    double upper;
};

inline constexpr std::array<std::string_view, 4> crowdControlKeys = {"glow", "warp", "width", "fade"};
const std::map<std::string, Limits, std::less<>>& crowdControlLimits();
const std::map<std::string, double, std::less<>>& crowdControlDefaults();

} // namespace tazu::RemoteCaps
