/*
 * Owns a shared-memory object and publishes frames through its two slots. create() takes the owner
 * lock, sizes and maps the object and prepares the header. After that beginFrame() hands out the
 * pixels of the slot that is not the latest, and publishFrame() or abandonFrame() must end that
 * write before another can begin; writingSlot_ is -1 in between. A slot's sequence is odd while it
 * changes and even when settled, which lets readers notice a disturbed copy without any lock.
 */
#include "platform/framesharing/FrameServer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tazu {
namespace {

using FrameSharing::Header;

// F_OFD_SETLK does not wait: it fails at once when another holder conflicts. The lock belongs to
// the open file description and lasts until that is closed.
bool lockByte(int fd, short type, off_t byte)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool growTo(int fd, std::uint64_t size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) >= size) {
        return true; // never shrinks: a reader's mapping must stay inside the object
    }
    int rc = 0;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::uint64_t objectSize(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Marks a slot empty, under its sequence counter, for readers that might be copying it.
void emptySlot(FrameSharing::Slot& slot)
{
    auto sequence = slot.sequence.load(std::memory_order_relaxed);
    // From 4 the slot passes through 5 and ends at 6; from a leftover 5 it stays at 5 and also
    // ends at 6. Either way the final number is new to readers.
    sequence += (sequence & 1) ? 1 : 2; // an owner that died while writing left it odd
    slot.sequence.store(sequence - 1, std::memory_order_relaxed);
    // Makes the odd number visible before the fields change.
    std::atomic_thread_fence(std::memory_order_release);
    slot.width.store(0, std::memory_order_relaxed);
    slot.height.store(0, std::memory_order_relaxed);
    slot.frameNumber.store(0, std::memory_order_relaxed);
    slot.sequence.store(sequence, std::memory_order_release);
}

void initialise(Header& header, const std::string& name, bool reclaimed)
{
    // A reclaimed object keeps its sequence counters and capacity. Zeroing them under a reader
    // that is still attached could bring back a number it had noted and make a mixed copy look
    // whole.
    if (!reclaimed) {
        std::memset(static_cast<void*>(&header), 0, sizeof(Header));
        header.version = FrameSharing::layoutVersion;
        header.headerSize = FrameSharing::headerSize;
    }
    for (auto& slot : header.slots) {
        emptySlot(slot);
    }
    header.latestSlot.store(0, std::memory_order_relaxed);
    header.framesPublished.store(0, std::memory_order_relaxed);
    header.ownerPid.store(static_cast<std::int32_t>(::getpid()), std::memory_order_relaxed);
    // create() has already refused names over maxSourceNameBytes. The bytes are copied without a
    // terminator, so this count marks their end.
    header.sourceNameBytes = static_cast<std::uint32_t>(name.size());
    std::memcpy(header.sourceName, name.data(), name.size());
    header.running.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(header.magic, FrameSharing::magic, sizeof(header.magic)); // last: the object is ready
}

bool isOurLayout(const Header& header)
{
    return std::memcmp(header.magic, FrameSharing::magic, sizeof(header.magic)) == 0 &&
           header.version == FrameSharing::layoutVersion && header.headerSize == FrameSharing::headerSize;
}

} // namespace

std::unique_ptr<FrameServer> FrameServer::create(const std::string& sourceName)
{
    if (sourceName.size() > FrameSharing::maxSourceNameBytes) {
        return nullptr;
    }
    auto object = FrameSharing::objectName(sourceName);
    // Without O_EXCL an object left by a dead owner is opened too; the owner lock then decides
    // whether it may be taken over.
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // Another user's object under our name is not ours to take; a live owner keeps its lock.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        !lockByte(fd, F_WRLCK, FrameSharing::ownerLockByte) || !growTo(fd, FrameSharing::headerSize)) {
        ::close(fd);
        return nullptr;
    }
    // The server owns fd from here on, so returning early closes it through the destructor.
    std::unique_ptr<FrameServer> server(new FrameServer(sourceName, object, fd));
    // Read back rather than assumed, as a reclaimed object may be larger than the header.
    auto size = objectSize(fd);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    server->map_ = map;
    server->mapSize_ = size;
    auto& header = *server->header();
    bool reclaimed = isOurLayout(header);
    if (reclaimed && size < FrameSharing::headerSize + 2 * header.slotCapacity.load()) {
        // With a capacity of 0 the next beginFrame() is bound to go through the resizing in
        // ensureCapacity().
        header.slotCapacity.store(0); // a damaged object: its slots are sized again
    }
    initialise(header, sourceName, reclaimed);
    return server;
}

FrameServer::FrameServer(std::string name, std::string objectName, int fd)
    : name_(std::move(name)), objectName_(std::move(objectName)), fd_(fd)
{
}

FrameServer::~FrameServer()
{
    if (map_ != nullptr) {
        // Leaves the counter even, so readers still attached do not take the slot for one being
        // written.
        if (writingSlot_ >= 0) {
            abandonFrame();
        }
        // Unlinking removes only the name; attached readers keep their mapping and learn from this
        // flag that no more frames will come.
        header()->running.store(0, std::memory_order_release);
        ::shm_unlink(objectName_.c_str()); // we hold the owner lock: the name is still ours
        ::munmap(map_, mapSize_);
    }
    ::close(fd_); // releases the owner lock
}

bool FrameServer::hasClients() const
{
    struct flock probe {};
    // A write lock conflicts with the read locks clients hold, so a single client is enough to be
    // reported.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = FrameSharing::clientLockByte;
    probe.l_len = 1;
    return ::fcntl(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool FrameServer::ensureCapacity(std::uint64_t slotBytes)
{
    auto& current = *header();
    auto capacity = current.slotCapacity.load(std::memory_order_relaxed);
    // The slots must be large enough, and both must lie inside this process's mapping.
    if (capacity >= slotBytes && mapSize_ >= FrameSharing::headerSize + 2 * capacity) {
        return true;
    }
    // Slot 1 moves when the slots grow: both read as being written until they are sized again.
    for (auto& slot : current.slots) {
        // Turns an even counter odd, and the loop below makes it even again: 8, 9, 10. This relies
        // on no frame being open, which beginFrame() checks before calling; an odd counter would
        // read as settled during the resize.
        slot.sequence.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_release);
    auto grown = std::max(capacity, slotBytes);
    auto total = FrameSharing::headerSize + 2 * grown;
    bool ok = growTo(fd_, total);
    if (ok) {
        // The mapping may move, after which `current` refers to the old address; the code below
        // therefore calls header() again. If the call fails, the old mapping remains in use.
        void* map = ::mremap(map_, mapSize_, total, MREMAP_MAYMOVE);
        ok = map != MAP_FAILED;
        if (ok) {
            map_ = map;
            mapSize_ = total;
            header()->slotCapacity.store(grown, std::memory_order_relaxed);
        }
    }
    // Runs after a failure as well, since counters left odd would keep readers waiting for a write
    // that never ends. The zero sizes drop the old frames, so readers find none until the next
    // publishFrame().
    for (auto& slot : header()->slots) {
        slot.width.store(0, std::memory_order_relaxed);
        slot.height.store(0, std::memory_order_relaxed);
        slot.sequence.fetch_add(1, std::memory_order_release);
    }
    return ok;
}

std::uint8_t* FrameServer::beginFrame(std::uint32_t width, std::uint32_t height)
{
    auto bytes = std::uint64_t{width} * height * 4;
    // The order matters: ensureCapacity() comes last because it may empty both slots, which must
    // not happen for a zero size or while a frame is open.
    if (bytes == 0 || writingSlot_ >= 0 || !ensureCapacity(bytes)) {
        return nullptr;
    }
    auto& h = *header();
    // With slot 0 the latest this picks 1, and the reverse, so readers of the latest frame are
    // left undisturbed.
    writingSlot_ = 1 - static_cast<int>(h.latestSlot.load(std::memory_order_relaxed));
    auto& slot = h.slots[writingSlot_];
    slot.sequence.store(slot.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The odd counter must be visible before the new size and before the pixels the caller writes.
    std::atomic_thread_fence(std::memory_order_release);
    slot.width.store(width, std::memory_order_relaxed);
    slot.height.store(height, std::memory_order_relaxed);
    // The capacity is read after ensureCapacity() may have raised it. The returned pointer serves
    // this frame only, as a later beginFrame() can move the mapping.
    auto offset = FrameSharing::headerSize + static_cast<std::size_t>(writingSlot_) * h.slotCapacity.load();
    return static_cast<std::uint8_t*>(map_) + offset;
}

void FrameServer::publishFrame()
{
    if (writingSlot_ < 0) {
        return;
    }
    auto& h = *header();
    auto& slot = h.slots[writingSlot_];
    auto number = h.framesPublished.load(std::memory_order_relaxed) + 1;
    slot.frameNumber.store(number, std::memory_order_relaxed);
    // Back to even, with release order so that a reader who sees this number also sees the pixels
    // and size. It precedes latestSlot, so readers sent to this slot find it settled.
    slot.sequence.store(slot.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    h.latestSlot.store(static_cast<std::uint32_t>(writingSlot_), std::memory_order_release);
    h.framesPublished.store(number, std::memory_order_release);
    writingSlot_ = -1;
}

void FrameServer::abandonFrame()
{
    if (writingSlot_ < 0) {
        return;
    }
    // latestSlot is left alone, so readers go on getting the previous frame; the zero size keeps
    // the half-written pixels from being read as one.
    auto& slot = header()->slots[writingSlot_];
    slot.width.store(0, std::memory_order_relaxed);
    slot.height.store(0, std::memory_order_relaxed);
    slot.sequence.store(slot.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    writingSlot_ = -1;
}

std::uint64_t FrameServer::framesPublished() const
{
    return header()->framesPublished.load(std::memory_order_acquire);
}

} // namespace tazu
