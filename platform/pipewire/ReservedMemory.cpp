/*
 * make() builds a block of shared memory in steps: check the size, create the memfd, set its
 * length, have its pages allocated, seal the size, map it. A step that fails closes what was
 * opened and returns an object holding only an error text, so a caller sees either a full mapping
 * or none. Descriptor and mapping then move together from object to object, and the destructor
 * frees them unless release() has passed them to the caller.
 */
#include "platform/pipewire/ReservedMemory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tazu {
namespace {

std::string failure(const char* step, int error)
{
    return std::string(step) + ": " + std::strerror(error);
}

// Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which ends the process: checked first instead.
bool withinFileSizeLimit(std::size_t size)
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

} // namespace

ReservedMemory ReservedMemory::make(std::size_t size)
{
    ReservedMemory memory;
    if (size == 0) {
        memory.error_ = "empty size";
        return memory;
    }
    if (!withinFileSizeLimit(size)) {
        memory.error_ = "over the file size limit (RLIMIT_FSIZE)";
        return memory;
    }
    // Without MFD_ALLOW_SEALING the memfd would start out sealed against further seals, and the
    // F_ADD_SEALS below would fail.
    int fd = ::memfd_create("tazu-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        memory.error_ = failure("memfd_create", errno);
        return memory;
    }
    int rc = 0;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        memory.error_ = failure("ftruncate", errno);
        ::close(fd);
        return memory;
    }
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    // posix_fallocate returns the error number itself and does not set errno, so rc is what gets
    // tested and put into words here, unlike after ftruncate.
    if (rc != 0) {
        memory.error_ = failure("posix_fallocate", rc);
        ::close(fd);
        return memory;
    }
    // Nobody may change the size under a mapping, neither we nor a consumer.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        memory.error_ = failure("mmap", errno);
        ::close(fd);
        return memory;
    }
    memory.fd_ = fd;
    memory.data_ = data;
    memory.size_ = size;
    return memory;
}

void ReservedMemory::unmapAndClose(int fd, void* data, std::size_t size)
{
    if (data != nullptr && size > 0) {
        ::munmap(data, size);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// The source is left with -1, null and 0, so its destructor frees nothing and the descriptor is
// closed once.
ReservedMemory::ReservedMemory(ReservedMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)), error_(std::move(other.error_))
{
}

ReservedMemory& ReservedMemory::operator=(ReservedMemory&& other) noexcept
{
    if (this != &other) {
        unmapAndClose(fd_, data_, size_);
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        error_ = std::move(other.error_);
    }
    return *this;
}

ReservedMemory::~ReservedMemory()
{
    unmapAndClose(fd_, data_, size_);
}

void ReservedMemory::release()
{
    fd_ = -1;
    data_ = nullptr;
    size_ = 0;
}

} // namespace tazu
