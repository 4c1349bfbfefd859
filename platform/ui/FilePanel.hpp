#pragma once
// The single-file chooser: a dialog modal on its host window (or free-standing without one) that
// offers only files whose extension is in a list, compared without regard to case.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"
#include "platform/ui/Window.hpp"

namespace tazu::FilePanel {

// `done` gets the chosen file; it is not called when the user cancelled.
void chooseFile(const std::string& message, const std::vector<std::string>& extensions, const Window* host,
                std::function<void(std::optional<std::filesystem::path>)> done);

// The window's title as shown in its title bar.
std::string titleOf(const Window& window);

} // namespace tazu::FilePanel
