#pragma once
// The check an unpacked archive passes before anything uses it: a walk of the whole tree that
// follows no link and refuses symlinks, hard links, devices, FIFOs, sockets and anything that
// resolves outside the tree.
#include <filesystem>
#include <optional>
#include <string>

namespace tazu::UnpackedTree {

enum class Problem { symlink, hardLink, specialFile, outsideRoot, unscannable };

struct Finding {
    Problem problem;
    std::string detail; // the system's words when an entry could not be looked at; else empty
};

// Nothing when every entry below `root` is a plain file or folder inside it.
std::optional<Finding> scan(const std::filesystem::path& root);

} // namespace tazu::UnpackedTree
