#pragma once
// The folder chooser: a modal dialog that picks one folder (and may create one).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/ui/ShellOnly.hpp"

namespace tazu::FolderPanel {

// `done` gets the chosen folder, or nothing when the user cancelled.
void choose(const std::string& title, const std::filesystem::path& initialFolder, const std::string& acceptLabel,
            std::function<void(std::optional<std::filesystem::path>)> done);

} // namespace tazu::FolderPanel
