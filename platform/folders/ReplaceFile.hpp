#pragma once
// Writing a whole file under its name: the bytes go to a sibling first, which is then renamed over
// the name, so a reader (or a crash) finds the old file or the new one, never part of one, and a
// symbolic link under the name is replaced, never followed.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

struct ReplaceFile {
    // The sibling written first: empty for a fresh ".<name>.XXXXXX" beside the file, given the mode
    // below; a named one is made only where nothing is (created with the mode under the umask).
    std::filesystem::path temporary;
    mode_t mode = 0644;
    // Syncs the bytes before the rename and the folder after it, so the new file survives a power cut.
    // It waits for the disk: never on a thread that draws or answers the page.
    bool durable = false;

    // Nothing once the file holds the bytes, else the system's reason; the sibling made for it is
    // removed again on failure.
    std::optional<std::string> write(const std::filesystem::path& file, std::string_view bytes) const;
};

} // namespace tazu
