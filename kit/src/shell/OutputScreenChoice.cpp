/*
 * Picks the screen for the output and how the output sits there. `preferredIndex` settles which
 * index is wanted, `choose` turns it into an existing screen or falls back to another, and `place`
 * derives the placement from that result.
 */
#include "tazu/kit/shell/OutputScreenChoice.hpp"

namespace tazu::OutputScreenChoice {

// The first value present wins, unchecked: a requested index that is out of range still hides a
// valid stored default.
std::optional<std::int64_t> preferredIndex(std::optional<std::int64_t> requested,
                                           std::optional<std::int64_t> storedDefault,
                                           std::optional<std::int64_t> configured)
{
    if (requested) {
        return requested;
    }
    if (storedDefault) {
        return storedDefault;
    }
    return configured;
}

std::optional<std::size_t> choose(std::optional<std::int64_t> index, std::size_t screenCount,
                                  std::optional<std::size_t> mainIndex)
{
    if (index && *index >= 0 && static_cast<std::uint64_t>(*index) < screenCount) {
        return static_cast<std::size_t>(*index);
    }
    if (screenCount == 0) {
        return std::nullopt;
    }
    if (!mainIndex) {
        return 0;
    }
    // With three screens and main index 0 this yields 1. With the main screen alone the loop finds
    // nothing and the main index is returned.
    for (std::size_t i = 0; i < screenCount; ++i) {
        if (i != *mainIndex) {
            return i;
        }
    }
    return mainIndex;
}

Placement place(std::optional<std::size_t> screen, std::optional<std::size_t> mainIndex, int screenWidth,
                int screenHeight)
{
    Placement placement;
    placement.screen = screen;
    // Without a screen, or on the main one, the passed size is ignored. If the main index is
    // unknown, a chosen screen counts as separate.
    if (!screen || (mainIndex && *screen == *mainIndex)) {
        return placement;
    }
    placement.onMainDisplay = false;
    placement.width = screenWidth;
    placement.height = screenHeight;
    return placement;
}

} // namespace tazu::OutputScreenChoice
