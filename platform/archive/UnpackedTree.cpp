/*
 * Walks the tree entry by entry and stops at the first one that breaks a rule, so a Finding names
 * one problem, not all of them. The kind of an entry is settled from lstat before its path is
 * resolved.
 */
#include "platform/archive/UnpackedTree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tazu::UnpackedTree {
namespace {

bool inside(const std::filesystem::path& path, const std::string& root)
{
    // The added slash keeps a sibling with the same beginning out: "/a/tree2" starts with
    // "/a/tree" but not with "/a/tree/".
    const std::string text = path.string();
    return text == root || text.starts_with(root + "/");
}

Finding found(Problem problem, std::string detail = {})
{
    return Finding{problem, std::move(detail)};
}

} // namespace

std::optional<Finding> scan(const std::filesystem::path& root)
{
    std::error_code error;
    const auto canonicalRoot = std::filesystem::canonical(root, error);
    if (error) {
        return found(Problem::unscannable);
    }
    std::filesystem::recursive_directory_iterator entries(root, std::filesystem::directory_options::none, error);
    if (error) {
        return found(Problem::unscannable);
    }
    for (const std::filesystem::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            return found(Problem::unscannable);
        }
        struct stat info {};
        if (::lstat(entries->path().c_str(), &info) != 0) {
            return found(Problem::unscannable, std::strerror(errno));
        }
        if (S_ISLNK(info.st_mode)) {
            return found(Problem::symlink);
        }
        // Only files are judged by their link count, since a folder commonly has more than one
        // link of its own.
        if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
            return found(Problem::hardLink);
        }
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            return found(Problem::specialFile);
        }
        auto resolved = std::filesystem::canonical(entries->path(), error);
        if (error || !inside(resolved, canonicalRoot.string())) {
            return found(Problem::outsideRoot);
        }
    }
    // A failed increment turns the iterator into the end one, so the loop stops without reaching
    // its own check; the error is caught here.
    if (error) {
        return found(Problem::unscannable);
    }
    return std::nullopt;
}

} // namespace tazu::UnpackedTree
