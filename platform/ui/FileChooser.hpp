#pragma once
// The desktop's own file chooser under both panels: shown once, it hands the chosen path (or
// nothing when the user cancelled) to the caller and frees itself after its answer. Main thread only.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ShellOnly.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tazu::FileChooser {

struct Request {
    enum class Pick { file, folder };
    Pick pick = Pick::file;
    std::string title;
    std::string acceptLabel;
    GtkWindow* parent = nullptr; // none: free-standing
    bool modal = false;
    std::vector<std::string> suffixes; // files only: the ones offered, compared without regard to case
    std::optional<std::filesystem::path> startFolder;
    bool mayCreateFolders = false;
};

using Done = std::function<void(std::optional<std::filesystem::path>)>;

void show(const Request& request, Done done);

} // namespace tazu::FileChooser
