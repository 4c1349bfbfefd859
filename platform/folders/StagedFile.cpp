/*
 * Creates result files under a prefixed name and later moves them into place without replacing
 * anything. create() and claim() differ only in the name stage() builds; openLocked() makes and
 * locks that file, and the object keeps the descriptor in lock_ until publish() or discard()
 * closes it. removeLeftovers() tries for the same lock, which is how it tells an abandoned file
 * from one in use. Once lock_ is -1 the object has nothing left to remove, so discard() does
 * nothing after a successful publish().
 */
#include "platform/folders/StagedFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/random/RandomBytes.hpp"

namespace tazu {

namespace fs = std::filesystem;

namespace {

std::string randomSuffix()
{
    std::array<unsigned char, 6> bytes{};
    randomBytes(bytes.data(), bytes.size());
    std::string text;
    for (unsigned char byte : bytes) {
        // Two hex digits and the terminator; six bytes make a suffix of twelve digits.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

void setError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// The n-th choice for a result: the name itself, then "stem-2.ext", "stem-3.ext"…
fs::path nthName(const fs::path& file, int n)
{
    if (n == 1) {
        return file;
    }
    // "film.mp4" with n = 2 gives "film-2.mp4". Only the last extension is split off, so
    // "a.tar.gz" gives "a.tar-2.gz".
    return file.parent_path() / (file.stem().string() + "-" + std::to_string(n) + file.extension().string());
}

// Puts the file at `to` unless something is there (EEXIST then).
bool moveWithoutReplacing(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only EINVAL leads to the fallback. Other errors, EEXIST among them, reach publish() through
    // errno untouched.
    if (errno != EINVAL) {
        return false;
    }
    // A file system without the no-replace rename: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

} // namespace

StagedFile::StagedFile(fs::path path, fs::path finalFile, int lock)
    : path_(std::move(path)), final_(std::move(finalFile)), lock_(lock)
{
}

StagedFile::~StagedFile()
{
    discard();
}

std::unique_ptr<StagedFile> StagedFile::create(const fs::path& folder, const std::string& finalName, std::string* error)
{
    return stage(folder, finalName, false, error);
}

std::unique_ptr<StagedFile> StagedFile::claim(const fs::path& folder, const std::string& finalName, std::string* error)
{
    return stage(folder, finalName, true, error);
}

std::unique_ptr<StagedFile> StagedFile::stage(const fs::path& folder, const std::string& finalName,
                                              bool namedAfterResult, std::string* error)
{
    errno = 0;
    // A result of -1 means no limit or a failed query; the length check is then skipped and the
    // open below reports what is wrong.
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // A claimed name carries the 11-byte prefix as well: where names may have 255 bytes, claim()
    // takes results of up to 244, create() up to 255.
    const std::size_t longest = namedAfterResult ? prefix.size() + finalName.size() : finalName.size();
    if (nameMax > 0 && longest > static_cast<std::size_t>(nameMax)) {
        setError(error, std::strerror(ENAMETOOLONG));
        return nullptr;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path path = folder / (std::string(prefix) + (namedAfterResult ? finalName : randomSuffix()));
        const int fd = openLocked(path);
        if (fd >= 0) {
            return std::unique_ptr<StagedFile>(new StagedFile(path, folder / finalName, fd));
        }
        // A taken name is the one failure worth another round; openLocked() reports a lost race
        // for the lock in the same way.
        if (errno != EEXIST) {
            setError(error, std::strerror(errno));
            return nullptr;
        }
        struct stat named {};
        if (namedAfterResult && ::lstat(path.c_str(), &named) == 0) {
            return nullptr; // staged already
        }
        // Taken, or cleared away between the two looks: try again.
    }
    setError(error, "no free staging name");
    return nullptr;
}

int StagedFile::openLocked(const fs::path& path)
{
    // O_EXCL makes checking for the name and creating it one step, so two processes cannot both
    // get the same file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return -1;
    }
    // Another process clearing leftovers may have taken the file between the open and the lock.
    struct stat info {};
    // A link count of 0 means the name is already gone, and the lock would guard a file that could
    // no longer be published.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
        ::close(fd);
        // Set after close() so that stage() surely sees EEXIST and tries again.
        errno = EEXIST;
        return -1;
    }
    return fd;
}

int StagedFile::removeLeftovers(const fs::path& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return 0;
    }
    const int dir = ::dirfd(listing);
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) {
            continue;
        }
        // O_NONBLOCK keeps a FIFO with this prefix from holding up the scan, and O_NOFOLLOW passes
        // over symbolic links.
        const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat held {};
        struct stat named {};
        // A writer that still runs holds the lock; the name must still be this very file.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev && ::unlinkat(dir, entry->d_name, 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

std::optional<fs::path> StagedFile::publish(std::string* error)
{
    if (lock_ < 0) {
        setError(error, "nothing staged");
        return std::nullopt;
    }
    for (int n = 1; n <= 1000; ++n) {
        const fs::path candidate = nthName(final_, n);
        // The move happens while the lock is still held. Unlocking first would let
        // removeLeftovers() in another process delete the finished file under its staging name.
        if (moveWithoutReplacing(path_, candidate)) {
            ::close(lock_);
            lock_ = -1;
            return candidate;
        }
        // The text is made before discard(), whose unlink() and close() may change errno.
        if (errno != EEXIST) {
            setError(error, std::strerror(errno));
            discard();
            return std::nullopt;
        }
    }
    setError(error, "no free name");
    discard();
    return std::nullopt;
}

void StagedFile::discard()
{
    // As in publish(), the lock outlasts the staging name: unlink first, then close.
    if (lock_ < 0) {
        return;
    }
    ::unlink(path_.c_str());
    ::close(lock_);
    lock_ = -1;
}

} // namespace tazu
