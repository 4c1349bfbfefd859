#pragma once
// The file-system half of serving static files: a folder held open by descriptor, and files opened
// beneath it so that no ".." or symbolic link leads out of it. The lexical path rules are the kit's
// (StaticPath::relative); this layer only asks the kernel.
//
// Linux: one openat2 with RESOLVE_BENEATH below the held folder. Where the kernel refuses openat2
// (older kernels, sandboxes), or for anything unusual such as a link inside the folder written as an
// absolute path, the general road resolves real paths and checks they stay inside.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

// An opened regular file, or why there is none. Owns its descriptor.
class ServedFile {
public:
    enum class Status { opened, notFound, ioError };

    ServedFile() = default;
    ServedFile(int fd, std::int64_t size, std::string name);
    static ServedFile failed(Status status);
    ~ServedFile();
    ServedFile(ServedFile&& other) noexcept;
    ServedFile& operator=(ServedFile&& other) noexcept;
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    Status status() const { return status_; }
    int fd() const { return fd_; }
    std::int64_t size() const { return size_; }
    // The path it was opened by (relative below the folder, or the absolute path given): names the content type.
    const std::string& name() const { return name_; }
    // Hands the descriptor over to the caller.
    int release();
    // Reads [offset, offset + length) whole; nothing when the file ends early or a read fails.
    std::optional<std::string> read(std::int64_t offset, std::int64_t length) const;

private:
    Status status_ = Status::notFound;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::string name_;
};

class ServedFolder {
public:
    explicit ServedFolder(std::filesystem::path root);
    ~ServedFolder();
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // The regular file an already percent-decoded URL path names below the folder ("" and "/" name
    // "index.html"). Refused components, final links, folders, devices and pipes are not found.
    // One thread at a time.
    ServedFile open(std::string_view urlPath);

    // An already resolved file (its owner checked the path): a regular file, final link not followed.
    static ServedFile openFile(const std::filesystem::path& file);

    // The file that an already percent-decoded URL path names inside root, or nothing when the path
    // is refused: a refused component (StaticPath::relative), or a location whose real path (symbolic
    // links followed) lies outside the real root. Whether the file exists is the caller's question.
    static std::optional<std::filesystem::path> resolve(std::string_view path, const std::filesystem::path& root);

private:
    // The file below the held folder by one openat2; nothing, with errno, when it cannot be opened so.
    std::optional<int> openBeneath(const std::string& relative);

    std::filesystem::path root_;
    int rootFd_ = -1;              // opened on first use
    bool openBeneathWorks_ = true; // false once the kernel refused openat2
};

} // namespace tazu
