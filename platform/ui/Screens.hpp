#pragma once
// The connected screens (GDK monitors) in the display's order. GTK has no "main screen": the first
// monitor stands for it (GDK lists the primary output first on X11).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

namespace tazu {

struct Screen {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

namespace Screens {

std::vector<Screen> list();
// The main screen's index: 0 when there is any screen.
std::optional<std::size_t> mainIndex(const std::vector<Screen>& screens);
// "{{x, y}, {w, h}}", the form the state report uses for frames.
std::string frameText(int x, int y, int width, int height);

} // namespace Screens
} // namespace tazu
