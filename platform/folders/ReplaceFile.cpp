/*
 * Fills a sibling file and renames it over the target. write() creates, fills, sets the mode,
 * optionally syncs, closes and renames in that order; the first failure fixes the reason and skips
 * the rename, after which the sibling is unlinked. The default sibling lives in the target's own
 * folder because rename() cannot cross file systems.
 */
#include "platform/folders/ReplaceFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tazu {
namespace {

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // write() may take fewer bytes than offered; the rest goes round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string systemReason()
{
    return std::strerror(errno != 0 ? errno : EIO);
}

} // namespace

std::optional<std::string> ReplaceFile::write(const std::filesystem::path& file, std::string_view bytes) const
{
    // A bare "a.txt" has no parent, so "." serves both the sibling and the folder sync.
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string sibling =
        temporary.empty() ? (folder / ("." + file.filename().string() + ".XXXXXX")).string() : temporary.string();
    const int fd = temporary.empty() ? ::mkostemp(sibling.data(), O_CLOEXEC)
                                     : ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return systemReason();
    }
    // mkostemp() creates the file as 0600, so only that case needs fchmod().
    bool written =
        writeAll(fd, bytes) && (temporary.empty() ? ::fchmod(fd, mode) == 0 : true) && (!durable || ::fsync(fd) == 0);
    // Taken before close(), which may change errno.
    std::string reason = written ? std::string() : systemReason();
    if (::close(fd) != 0 && written) {
        written = false;
        reason = systemReason();
    }
    if (written && ::rename(sibling.c_str(), file.c_str()) != 0) {
        written = false;
        reason = systemReason();
    }
    if (!written) {
        ::unlink(sibling.c_str());
        return reason;
    }
    if (durable) {
        syncFolder(folder);
    }
    return std::nullopt;
}

} // namespace tazu
