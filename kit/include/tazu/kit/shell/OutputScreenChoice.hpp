#pragma once
// Where the output window goes: which screen, whether it counts as the main display (a 1280 × 720
// window) or a second display (that screen's whole size, full screen by default).
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tazu::OutputScreenChoice {

// The index in force: the one asked for, else the stored "outputScreen" default, else the
// configured one, else none.
std::optional<std::int64_t> preferredIndex(std::optional<std::int64_t> requested,
                                           std::optional<std::int64_t> storedDefault,
                                           std::optional<std::int64_t> configured);

// The screen for an index among `screenCount` screens: the index when it is in range; else the
// first screen that is not the main one; else the main one; else the first; none without screens.
std::optional<std::size_t> choose(std::optional<std::int64_t> index, std::size_t screenCount,
                                  std::optional<std::size_t> mainIndex);

struct Placement {
    std::optional<std::size_t> screen;
    bool onMainDisplay = true; // windowed 1280 × 720; else the screen's whole size
    int width = 1280;
    int height = 720;
};

// The chosen screen's size is used only when it is not the main screen. Without any screen the
// window is a main-display window on no screen.
Placement place(std::optional<std::size_t> screen, std::optional<std::size_t> mainIndex, int screenWidth,
                int screenHeight);

} // namespace tazu::OutputScreenChoice
