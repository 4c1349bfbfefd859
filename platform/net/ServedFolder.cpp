#include "platform/net/ServedFolder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/folders/ReadOnlyFile.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace tazu {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The real location of an absolute path: symbolic links followed as far as the path exists, the
// rest appended as written. Nothing when a link cannot be followed (dangling, a loop) or a folder
// cannot be read.
std::optional<std::filesystem::path> realLocation(const std::filesystem::path& absolute)
{
    std::filesystem::path existing = absolute;
    std::filesystem::path tail;
    while (true) {
        std::unique_ptr<char, FreeDeleter> real(::realpath(existing.c_str(), nullptr));
        if (real) {
            return tail.empty() ? std::filesystem::path(real.get()) : std::filesystem::path(real.get()) / tail;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        struct stat info {};
        if (::lstat(existing.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return std::nullopt; // a link to nowhere might point anywhere once its target appears
        }
        if (!existing.has_relative_path()) {
            return std::nullopt;
        }
        tail = tail.empty() ? existing.filename() : existing.filename() / tail;
        existing = existing.parent_path();
    }
}

bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder)
{
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    return candidate.string().starts_with(prefix);
}

// The opened file as a served file; one that is not a regular file is not found, and one that did not
// open is an I/O error.
ServedFile served(ReadOnlyFile opened, std::string name)
{
    if (!opened.isOpen()) {
        return ServedFile::failed(opened.notRegular() ? ServedFile::Status::notFound : ServedFile::Status::ioError);
    }
    const std::int64_t size = opened.size();
    return ServedFile(opened.release(), size, std::move(name));
}

} // namespace

// ---- ServedFile ----

ServedFile::ServedFile(int fd, std::int64_t size, std::string name)
    : status_(Status::opened), fd_(fd), size_(size), name_(std::move(name))
{
}

ServedFile ServedFile::failed(Status status)
{
    ServedFile file;
    file.status_ = status;
    return file;
}

ServedFile::~ServedFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ServedFile::ServedFile(ServedFile&& other) noexcept
    : status_(other.status_), fd_(std::exchange(other.fd_, -1)), size_(other.size_), name_(std::move(other.name_))
{
}

ServedFile& ServedFile::operator=(ServedFile&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        status_ = other.status_;
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        name_ = std::move(other.name_);
    }
    return *this;
}

int ServedFile::release()
{
    return std::exchange(fd_, -1);
}

std::optional<std::string> ServedFile::read(std::int64_t offset, std::int64_t length) const
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, bytes.data() + done, static_cast<std::size_t>(length - done), offset + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        done += n;
    }
    return bytes;
}

// ---- ServedFolder ----

ServedFolder::ServedFolder(std::filesystem::path root) : root_(std::move(root)) {}

ServedFolder::~ServedFolder()
{
    if (rootFd_ >= 0) {
        ::close(rootFd_);
    }
}

// A final link is not followed, and no link or ".." may lead out of the folder.
std::optional<int> ServedFolder::openBeneath(const std::string& relative)
{
    if (!openBeneathWorks_) {
        errno = ENOSYS;
        return std::nullopt;
    }
    if (rootFd_ < 0) {
        rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd_ < 0) {
            return std::nullopt;
        }
    }
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, rootFd_, relative.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        openBeneathWorks_ = false; // an older kernel or a sandbox that refuses the call
        errno = ENOSYS;
    }
    return fd < 0 ? std::nullopt : std::optional<int>(fd);
}

ServedFile ServedFolder::open(std::string_view urlPath)
{
    // The common case: one call opens the file safely below the folder. A file that is not there
    // (or a final link) is answered at once; anything unusual takes the general road.
    auto relative = StaticPath::relative(urlPath);
    if (!relative) {
        return ServedFile::failed(ServedFile::Status::notFound);
    }
    if (auto fd = openBeneath(*relative)) {
        return served(ReadOnlyFile::adopt(*fd), std::move(*relative));
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        return ServedFile::failed(ServedFile::Status::notFound);
    }
    auto file = resolve(urlPath, root_);
    if (!file) {
        return ServedFile::failed(ServedFile::Status::notFound);
    }
    return openFile(*file);
}

ServedFile ServedFolder::openFile(const std::filesystem::path& file)
{
    struct stat attributes {};
    // A final symbolic link is never followed: links, folders and devices are not served.
    if (::lstat(file.c_str(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
        return ServedFile::failed(ServedFile::Status::notFound);
    }
    return served(ReadOnlyFile::open(file, ReadOnlyFile::Links::refuse), file.string());
}

std::optional<std::filesystem::path> ServedFolder::resolve(std::string_view path, const std::filesystem::path& root)
{
    const auto relativePath = StaticPath::relative(path);
    if (!relativePath) {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path standardRoot = std::filesystem::absolute(root, error).lexically_normal();
    if (error) {
        return std::nullopt;
    }
    if (standardRoot.has_relative_path() && !standardRoot.has_filename()) {
        standardRoot = standardRoot.parent_path(); // no trailing "/"
    }
    std::filesystem::path file = (standardRoot / *relativePath).lexically_normal();
    if (!isInside(file, standardRoot)) {
        return std::nullopt;
    }
    // Links inside the root may not lead out of it.
    const auto realRoot = realLocation(standardRoot);
    const auto realFile = realLocation(file);
    if (!realRoot || !realFile || !isInside(*realFile, *realRoot)) {
        return std::nullopt;
    }
    return file;
}

} // namespace tazu
