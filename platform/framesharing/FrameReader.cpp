/*
 * Attaches to a shared-memory object and copies frames out while the owner may be writing. open()
 * locks the client byte, maps the object and checks its header. latest() and latestSize() both go
 * through copyLatest(), which reads a slot's sequence before and after and accepts the result only
 * if the number was even and did not change. mapAtLeast() enlarges the mapping when the object has
 * grown and may move it, so pointers into map_ must be taken again after calling it.
 */
#include "platform/framesharing/FrameReader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/framesharing/FrameSharingLayout.hpp"

namespace tazu {
namespace {

using FrameSharing::Header;

std::uint64_t objectSize(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Asks whether a write lock could be placed, without placing it: the kernel sets l_type to F_UNLCK
// when nothing stands in the way. Such locks belong to the open file description, so an owner
// within this same process is seen too.
bool ownerLockHeld(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = FrameSharing::ownerLockByte;
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

} // namespace

FrameReader::FrameReader(int fd) : fd_(fd) {}

FrameReader::~FrameReader()
{
    if (map_ != nullptr) {
        ::munmap(map_, mapSize_);
    }
    ::close(fd_); // drops the client lock
}

std::unique_ptr<FrameReader> FrameReader::open(const std::string& sourceName)
{
    auto object = FrameSharing::objectName(sourceName);
    int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    // The reader owns fd from here on, so each early return below closes it and drops the lock.
    std::unique_ptr<FrameReader> reader(new FrameReader(fd));
    struct flock lock {};
    // A read lock can be shared, so many readers hold this byte at once, and it is the kind a
    // read-only descriptor may take.
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = FrameSharing::clientLockByte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || !reader->mapAtLeast(FrameSharing::headerSize)) {
        return nullptr;
    }
    const auto* header = static_cast<const Header*>(reader->map_);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (std::memcmp(header->magic, FrameSharing::magic, sizeof(header->magic)) != 0 ||
        header->version != FrameSharing::layoutVersion) {
        return nullptr;
    }
    return reader;
}

bool FrameReader::mapAtLeast(std::uint64_t size)
{
    if (mapSize_ >= size) {
        return true;
    }
    // Asked afresh each time, because the owner may have enlarged the object since it was last
    // mapped.
    auto available = objectSize(fd_);
    if (available < size) {
        return false;
    }
    void* map = ::mmap(nullptr, available, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    // The old mapping goes only once the new one exists, so a failure leaves the reader as it was.
    if (map_ != nullptr) {
        ::munmap(map_, mapSize_);
    }
    map_ = map;
    mapSize_ = available;
    return true;
}

std::optional<SharedFrame> FrameReader::copyLatest(int attempts, bool withPixels)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto* header = static_cast<const Header*>(map_);
        if (header->running.load(std::memory_order_acquire) == 0) {
            return std::nullopt;
        }
        // The mask keeps the index at 0 or 1 whatever the shared memory holds.
        auto index = header->latestSlot.load(std::memory_order_acquire) & 1;
        const auto& slot = header->slots[index];
        auto before = slot.sequence.load(std::memory_order_acquire);
        if (before & 1) {
            continue; // being written
        }
        SharedFrame frame;
        frame.width = slot.width.load(std::memory_order_relaxed);
        frame.height = slot.height.load(std::memory_order_relaxed);
        frame.frameNumber = slot.frameNumber.load(std::memory_order_relaxed);
        auto capacity = header->slotCapacity.load(std::memory_order_relaxed);
        // Widened before multiplying: 40000 × 30000 × 4 is 4,800,000,000, too much for 32 bits.
        auto bytes = std::uint64_t{frame.width} * frame.height * 4;
        if (bytes > capacity) {
            continue; // a size from a moment of change; the counter tells
        }
        // The slots follow the header back to back, so slot 1 begins one capacity after slot 0.
        auto offset = FrameSharing::headerSize + index * capacity;
        if (withPixels && bytes > 0) {
            if (!mapAtLeast(offset + bytes)) {
                continue;
            }
            // mapAtLeast() may have unmapped the old address; `slot` still refers to it and must
            // not be used below.
            header = static_cast<const Header*>(map_);
            frame.bgra.resize(bytes);
            std::memcpy(frame.bgra.data(), static_cast<const std::uint8_t*>(map_) + offset, bytes);
        }
        // Keeps the reads above from drifting past the second look at the counter. If it was 6 and
        // a write has begun, it is now 7 and the copy is dropped.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (header->slots[index].sequence.load(std::memory_order_relaxed) != before) {
            continue; // the owner wrote the slot while we copied it
        }
        // Judged only after the counter check, so a size caught in mid-change is not taken for an
        // empty slot.
        if (bytes == 0) {
            return std::nullopt; // no frame yet
        }
        return frame;
    }
    return std::nullopt;
}

std::optional<SharedFrame> FrameReader::latest(int attempts)
{
    return copyLatest(attempts, true);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> FrameReader::latestSize(int attempts)
{
    // Skips the pixels but not the counter check, so width and height belong to the same frame.
    auto frame = copyLatest(attempts, false);
    if (!frame) {
        return std::nullopt;
    }
    return std::make_pair(frame->width, frame->height);
}

bool FrameReader::ownerAlive() const
{
    const auto* header = static_cast<const Header*>(map_);
    // The flag covers an orderly stop, the lock an owner that died without clearing it: the kernel
    // drops the lock with the last descriptor.
    return header->running.load(std::memory_order_acquire) != 0 && ownerLockHeld(fd_);
}

std::uint64_t FrameReader::framesPublished() const
{
    return static_cast<const Header*>(map_)->framesPublished.load(std::memory_order_acquire);
}

std::vector<SharedSource> FrameReader::list()
{
    std::vector<SharedSource> sources;
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) {
        return sources;
    }
    while (auto* entry = ::readdir(dir)) {
        SharedSource source;
        if (!FrameSharing::sourceNameFromObject(entry->d_name, source.sourceName)) {
            continue;
        }
        // Object names carry a leading slash that the directory entries lack.
        source.objectName = "/" + std::string(entry->d_name);
        // A source that cannot be opened is still listed, with ownerAlive false. While its reader
        // exists, this scan counts as a client of the source.
        if (auto reader = open(source.sourceName)) {
            source.ownerAlive = reader->ownerAlive();
        }
        sources.push_back(std::move(source));
    }
    ::closedir(dir);
    return sources;
}

} // namespace tazu
