#pragma once
// A regular file opened for reading. It is opened without blocking, so that a FIFO or a device under
// the name cannot hold the caller in open(), and anything but a regular file is refused before a byte
// is read. The descriptor closes with the value.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace tazu {

class ReadOnlyFile {
public:
    enum class Links { follow, refuse }; // refuse: a final symbolic link is not opened

    static ReadOnlyFile open(const std::filesystem::path& file, Links links = Links::follow);
    // A descriptor the caller opened the same way (O_NONBLOCK), kept when it is a regular file and closed
    // otherwise.
    static ReadOnlyFile adopt(int fd);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The size when it was opened.
    std::int64_t size() const { return size_; }
    // Why it is not open: the errno of open() or fstat(), EISDIR for a folder, 0 for another kind of file.
    int error() const { return error_; }
    // Whether the name held something else than a regular file (a folder, FIFO, device or socket).
    bool notRegular() const { return notRegular_; }
    // The error as text: the system's wording, or "Not a regular file".
    std::string reason() const;

    // The rest of the file through read(), so a file that shrinks meanwhile gives short bytes, never a
    // crash. Nothing when a read fails (errno tells why) or the file holds more than `limit` bytes.
    std::optional<std::string> readAll(std::size_t limit = std::numeric_limits<std::size_t>::max());

    // Hands the descriptor over to the caller, who closes it.
    int release();

private:
    ReadOnlyFile() = default;
    void close();

    int fd_ = -1;
    std::int64_t size_ = 0;
    int error_ = 0;
    bool notRegular_ = false;
};

} // namespace tazu
