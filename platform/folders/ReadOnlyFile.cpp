/*
 * Opens a file for reading and decides, on the descriptor itself, whether it may be kept. open()
 * makes the descriptor and passes it to adopt(), which either stores it with its size or closes it
 * and records the reason. From then on fd_ alone tells who must close: moves, release() and
 * close() swap it for -1, so a descriptor is closed once. readAll() continues from the
 * descriptor's current offset.
 */
#include "platform/folders/ReadOnlyFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tazu {

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& file, Links links)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        ReadOnlyFile failed;
        failed.error_ = errno;
        return failed;
    }
    return adopt(fd);
}

ReadOnlyFile ReadOnlyFile::adopt(int fd)
{
    ReadOnlyFile opened;
    struct stat info {};
    // The descriptor is examined rather than the path, so renaming another file over the name
    // cannot change what was checked.
    if (::fstat(fd, &info) != 0) {
        // Saved before close(), which may overwrite errno.
        opened.error_ = errno;
        ::close(fd);
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        opened.error_ = S_ISDIR(info.st_mode) ? EISDIR : 0;
        opened.notRegular_ = true;
        ::close(fd);
        return opened;
    }
    opened.fd_ = fd;
    opened.size_ = info.st_size;
    return opened;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), error_(other.error_), notRegular_(other.notRegular_)
{
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        error_ = other.error_;
        notRegular_ = other.notRegular_;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile()
{
    close();
}

void ReadOnlyFile::close()
{
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

std::string ReadOnlyFile::reason() const
{
    return error_ == 0 ? "Not a regular file" : std::strerror(error_);
}

std::optional<std::string> ReadOnlyFile::readAll(std::size_t limit)
{
    std::string bytes;
    std::string chunk(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        // bytes.size() never passes limit, so the subtraction cannot wrap: with a limit of 10 and
        // 8 bytes held, a read of 3 is refused since 3 > 2.
        if (static_cast<std::size_t>(n) > limit - bytes.size()) {
            return std::nullopt;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

int ReadOnlyFile::release()
{
    return std::exchange(fd_, -1);
}

} // namespace tazu
