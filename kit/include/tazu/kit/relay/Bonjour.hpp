#pragma once
// What the relay's DNS-SD advertisement and the companion app agree on.
#include <string_view>

namespace tazu::Bonjour {

inline constexpr std::string_view serviceType = "_tazu._tcp";
inline constexpr std::string_view txtHTTP = "http";
inline constexpr std::string_view txtRelay = "relay";
inline constexpr std::string_view txtOSC = "osc";
inline constexpr std::string_view txtVersion = "v";
inline constexpr std::string_view txtRelayTLS = "rtls";
inline constexpr std::string_view txtMacId = "mid";

} // namespace tazu::Bonjour
