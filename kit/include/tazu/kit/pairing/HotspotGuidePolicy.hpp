#pragma once
// When the pairing window suggests the iPhone's Personal Hotspot: no phone has connected for a while,
// which on venue Wi-Fi usually means client isolation.
#include <cstdint>

namespace tazu::HotspotGuidePolicy {

inline constexpr double defaultThresholdSeconds = 20.0;

bool shouldShowGuide(std::int64_t remoteCount, double elapsedSinceWaitStart,
                     double thresholdSeconds = defaultThresholdSeconds);

} // namespace tazu::HotspotGuidePolicy
