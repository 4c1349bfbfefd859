#pragma once
// Shared memory whose every page is reserved before it is handed out: a sealed memfd, grown with a
// checked ftruncate and posix_fallocate, then mapped for writing. A write into it can never meet a
// page the system cannot supply (the SIGBUS of a sparse file on a full tmpfs).
#include <cstddef>
#include <string>

namespace tazu {

class ReservedMemory {
public:
    // The memory, or an empty object whose error() says why it could not be had.
    static ReservedMemory make(std::size_t size);
    // Lets go of memory made here and given up with release().
    static void unmapAndClose(int fd, void* data, std::size_t size);

    ReservedMemory() = default;
    ReservedMemory(ReservedMemory&& other) noexcept;
    ReservedMemory& operator=(ReservedMemory&& other) noexcept;
    ~ReservedMemory();

    explicit operator bool() const { return data_ != nullptr; }
    int fd() const { return fd_; }
    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& error() const { return error_; }
    // The caller owns the descriptor and the mapping from now on.
    void release();

private:
    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::string error_;
};

} // namespace tazu
