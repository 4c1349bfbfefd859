#include "tazu/kit/pairing/HotspotGuidePolicy.hpp"

#include <cmath>

namespace tazu::HotspotGuidePolicy {

bool shouldShowGuide(std::int64_t remoteCount, double elapsedSinceWaitStart, double thresholdSeconds)
{
    // A NaN elapsed time compares false, so it never shows the guide.
    return remoteCount == 0 && elapsedSinceWaitStart >= thresholdSeconds;
}

} // namespace tazu::HotspotGuidePolicy
