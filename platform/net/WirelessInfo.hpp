#pragma once
// The Wi-Fi network an interface is associated with, from the kernel's wireless extensions.
#include <optional>
#include <string>

namespace tazu::WirelessInfo {

// The network name, trimmed, with invalid UTF-8 replaced; nothing when the interface is not Wi-Fi,
// not associated, or the kernel does not say.
std::optional<std::string> networkName(const std::string& interfaceName);

} // namespace tazu::WirelessInfo
