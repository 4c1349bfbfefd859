#include "app/showstate/ShowStatePersistence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/random/RandomUUID.hpp"

namespace tazu {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool close()
    {
        if (fd_ < 0) {
            return true;
        }
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The bytes reach the disk under the temporary name before the rename makes them the file, and the
// rename itself is made durable by syncing the folder.
bool writeDurably(const std::filesystem::path& target, const std::filesystem::path& temp, const std::string& bytes)
{
    FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        return false;
    }
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0 || !file.close()) {
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return false;
    }
    FileDescriptor folder(::open(temp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return true;
}

} // namespace

ShowStatePersistence::ShowStatePersistence(std::filesystem::path fileURL, double debounceInterval)
    : fileURL_(std::move(fileURL)),
      debounceInterval_(std::isnan(debounceInterval) ? 0.01 : std::max(debounceInterval, 0.01))
{
    // First on the queue: no write of this store can be under way yet.
    q_.async([this] { removeStaleTemporaries(); });
}

std::string ShowStatePersistence::temporaryPrefix() const
{
    return "." + fileURL_.filename().string() + ".tmp.";
}

// Only the exact names writeLocked makes: the prefix and one upper-case UUID.
bool ShowStatePersistence::isTemporarySibling(const std::filesystem::path& candidate) const
{
    auto name = candidate.filename().string();
    auto prefix = temporaryPrefix();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 36) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        char c = name[i];
        bool dash =
            i - prefix.size() == 8 || i - prefix.size() == 13 || i - prefix.size() == 18 || i - prefix.size() == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void ShowStatePersistence::removeStaleTemporaries() const
{
    std::error_code ec;
    auto folder = fileURL_.has_parent_path() ? fileURL_.parent_path() : std::filesystem::path(".");
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) {
        return;
    }
    for (const auto& entry : entries) {
        std::error_code entryError;
        // A symlink or folder under such a name is not ours to remove.
        if (isTemporarySibling(entry.path()) &&
            entry.symlink_status(entryError).type() == std::filesystem::file_type::regular) {
            std::filesystem::remove(entry.path(), entryError);
        }
    }
}

double ShowStatePersistence::now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<ShowStateSnapshot> ShowStatePersistence::readFile() const
{
    std::ifstream in(fileURL_, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return ShowStateSnapshot::decode(bytes.str());
}

std::optional<ShowStateSnapshot> ShowStatePersistence::load()
{
    return q_.sync([this] {
        if (!latest_) {
            latest_ = readFile();
        }
        return latest_;
    });
}

std::optional<ShowStateSnapshot> ShowStatePersistence::current()
{
    return q_.sync([this] { return latest_; });
}

void ShowStatePersistence::cancelPending()
{
    if (pendingWork_) {
        pendingWork_->cancel();
        pendingWork_.reset();
    }
}

void ShowStatePersistence::update(const ShowStateSnapshot& snapshot, bool immediate)
{
    q_.async([this, snapshot, immediate] {
        if (sealed_) {
            heldBySeal_ = snapshot;
            return;
        }
        latest_ = snapshot;
        cancelPending();
        if (immediate) {
            writeLocked(snapshot);
            return;
        }
        // The queue dies with the store, so the delayed work never outlives `this`.
        pendingWork_ = q_.after(seconds(debounceInterval_), [this] {
            pendingWork_.reset();
            if (latest_) {
                writeLocked(*latest_);
            }
        });
    });
}

void ShowStatePersistence::updateSync(const ShowStateSnapshot& snapshot)
{
    q_.sync([this, &snapshot] {
        if (sealed_) {
            heldBySeal_ = snapshot;
            return;
        }
        latest_ = snapshot;
        writeLocked(snapshot);
    });
}

void ShowStatePersistence::flush()
{
    q_.sync([this] {
        cancelPending();
        if (latest_ && !sealed_) {
            writeLocked(*latest_);
        }
    });
}

void ShowStatePersistence::markCleanExit(bool clean)
{
    q_.sync([this, clean] {
        cancelPending();
        if (sealed_ && !clean) {
            return;
        }
        sealed_ = clean;
        takeHeldUpdate();
        auto state = latest_ ? latest_ : readFile();
        if (!state) {
            return;
        }
        state->cleanExit = clean;
        state->updatedAt = now();
        latest_ = state;
        writeLocked(*state);
    });
}

void ShowStatePersistence::liftCleanExitMark()
{
    q_.sync([this] {
        if (!sealed_) {
            return;
        }
        sealed_ = false;
        takeHeldUpdate();
        if (!latest_) {
            return;
        }
        latest_->cleanExit = false;
        latest_->updatedAt = now();
        writeLocked(*latest_);
    });
}

void ShowStatePersistence::takeHeldUpdate()
{
    if (heldBySeal_) {
        latest_ = std::move(heldBySeal_);
        heldBySeal_.reset();
    }
}

void ShowStatePersistence::writeLocked(const ShowStateSnapshot& snapshot)
{
    std::error_code ec;
    auto folder = fileURL_.has_parent_path() ? fileURL_.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(folder, ec);
    auto bytes = snapshot.jsonData();
    if (!bytes) {
        return;
    }
    auto temp = folder / (temporaryPrefix() + randomUUIDText());
    if (writeDurably(fileURL_, temp, *bytes)) {
        writeCount_.fetch_add(1);
    } else {
        std::filesystem::remove(temp, ec);
    }
}

} // namespace tazu
