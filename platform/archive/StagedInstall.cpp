/*
 * Holds one staging folder by its path and gives it up exactly once. stage() or adopt() takes hold
 * of it, swapInto() exchanges its content with the destination but keeps the path, and discard(),
 * the destructor or release() lets go. An empty folder_ is the shared sign that nothing is held,
 * and moving, discarding and releasing all leave it behind.
 */
#include "platform/archive/StagedInstall.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tazu {
namespace {

// Looks at the entry itself, so a link whose target is gone still counts as existing. A lookup
// that fails gives an unknown status, which counts as absent.
bool existsNoFollow(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

} // namespace

StagedInstall::StagedInstall(std::filesystem::path folder, Disposal disposal)
    : folder_(std::move(folder)), disposal_(std::move(disposal))
{
}

StagedInstall::StagedInstall(StagedInstall&& other) noexcept
    : folder_(std::move(other.folder_)), disposal_(std::move(other.disposal_))
{
    // A moved-from path has no specified content; without this the source's destructor could
    // dispose of the folder that the new object now holds.
    other.folder_.clear();
}

StagedInstall::~StagedInstall()
{
    discard();
}

StagedInstall::Staging StagedInstall::stage(const std::filesystem::path& parent, const std::string& prefix,
                                            Disposal disposal)
{
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
        return Staging{std::nullopt, error.message()};
    }
    // mkdtemp writes the chosen letters over the six X in place, so the pattern must be a
    // modifiable string, and afterwards it is the folder's real path.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        return Staging{std::nullopt, std::strerror(errno)};
    }
    // mkdtemp makes it 0700; the tree swapped in is read by others like any installed one.
    ::chmod(pattern.c_str(), 0755);
    return Staging{StagedInstall(pattern, std::move(disposal)), {}};
}

StagedInstall StagedInstall::adopt(const std::filesystem::path& folder, Disposal disposal)
{
    return StagedInstall(folder, std::move(disposal));
}

std::optional<std::string> StagedInstall::swapInto(const std::filesystem::path& destination)
{
    // Both stay whole: the new tree takes the old one's place in one step, the old one takes the
    // staging name.
    const int swapped = existsNoFollow(destination)
                            ? ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE)
                            : ::rename(folder_.c_str(), destination.c_str());
    if (swapped != 0) {
        return std::string(std::strerror(errno));
    }
    return std::nullopt;
}

void StagedInstall::discard()
{
    // An empty disposal is skipped, since calling it would throw, here possibly out of the
    // destructor; the tree then stays where it is.
    if (!folder_.empty() && existsNoFollow(folder_) && disposal_) {
        disposal_(folder_);
    }
    folder_.clear();
}

std::filesystem::path StagedInstall::release()
{
    return std::exchange(folder_, {});
}

void StagedInstall::removeTree(const std::filesystem::path& root)
{
    std::error_code error;
    ::chmod(root.c_str(), 0700);
    for (std::filesystem::recursive_directory_iterator walk(root, error), end; !error && walk != end;
         walk.increment(error)) {
        std::error_code typeError;
        // The link itself is looked at because chmod follows links and would otherwise change a
        // folder outside the tree.
        if (walk->symlink_status(typeError).type() == std::filesystem::file_type::directory) {
            ::chmod(walk->path().c_str(), 0700); // before the walk goes into it
        }
    }
    // Runs even when the walk above broke off, and removes what it can; a failure is not reported.
    std::filesystem::remove_all(root, error);
}

std::vector<std::filesystem::path>
StagedInstall::leftovers(const std::filesystem::path& parent,
                         const std::function<bool(const std::string&)>& isStagingName)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(parent, error), end; !error && entries != end;
         entries.increment(error)) {
        std::error_code typeError;
        if (isStagingName(entries->path().filename().string()) &&
            entries->symlink_status(typeError).type() == std::filesystem::file_type::directory) {
            found.push_back(entries->path());
        }
    }
    return found;
}

} // namespace tazu
