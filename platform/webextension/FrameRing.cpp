/*
 * Carries pairs of url and body between two sides through fixed-size slots in shared memory.
 * Producer::write claims a free slot through its mapping, fills it and marks it ready;
 * Consumer::take copies it out through a descriptor and marks it free again. The state word thus
 * decides who may touch a slot's bytes, and the slot number and sequence returned by write are
 * what take needs to find the frame. Bodies can also travel without a slot: sealedBody fills a
 * sealed memory object, sealedBodySize checks it on receipt, and mapSealedBody maps it for
 * reading.
 */
#include "platform/webextension/FrameRing.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tazu::FrameRing {
namespace {

constexpr std::uint64_t pageSize = 4096;

// Copied byte for byte into the shared memory, so the order and width of the fields are the format
// both sides must agree on.
struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t slotCount;
    std::uint32_t urlCapacity;
    std::uint64_t bodyCapacity;
};

// state has to stay the first field: take frees a slot by writing four bytes at the very start of
// its header.
struct SlotHeader {
    std::uint32_t state;
    std::uint32_t urlLength;
    std::uint64_t bodyLength;
    std::uint64_t sequence;
};

// Slot headers lie 64 bytes apart, so a larger struct would run into its neighbour.
static_assert(sizeof(Header) <= 64 && sizeof(SlotHeader) <= 64);

// 4096 stays 4096 and 4097 becomes 8192.
constexpr std::uint64_t roundUp(std::uint64_t value, std::uint64_t to)
{
    return (value + to - 1) / to * to;
}

SlotHeader* slotHeader(unsigned char* base, const Layout& layout, std::uint64_t slot)
{
    return reinterpret_cast<SlotHeader*>(base + layout.slotHeadersOffset() + slot * 64);
}

unsigned char* slotData(unsigned char* base, const Layout& layout, std::uint64_t slot)
{
    return base + layout.dataOffset() + slot * layout.slotStride();
}

// Loops over short reads and retries after a signal; reaching the end of the file early counts as
// failure. The explicit offset leaves the descriptor's file position alone. On false, part of the
// destination may already be filled.
bool readAll(int fd, std::uint64_t offset, void* into, std::size_t size)
{
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        auto got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, std::uint64_t offset, const void* from, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(from);
    while (size > 0) {
        auto put = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (put <= 0) {
            if (put < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += put;
        offset += static_cast<std::uint64_t>(put);
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// What fixes a memory object's size and content for as long as it exists.
constexpr int bodySeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::atomic_ref<std::uint32_t> stateOf(SlotHeader* header)
{
    return std::atomic_ref<std::uint32_t>(header->state);
}

} // namespace

std::uint64_t Layout::dataOffset() const
{
    return roundUp(slotHeadersOffset() + std::uint64_t{slotCount} * 64, pageSize);
}

// The url area has its full capacity whatever the url's length, so the body starts at a fixed
// place. Capacities of 2048 and 1000000 add up to 1002048, rounded up to 1003520, or 245 pages.
std::uint64_t Layout::slotStride() const
{
    return roundUp(std::uint64_t{urlCapacity} + bodyCapacity, pageSize);
}

std::uint64_t Layout::totalSize() const
{
    return dataOffset() + std::uint64_t{slotCount} * slotStride();
}

bool Layout::valid() const
{
    // Small enough that no sum above can overflow.
    return slotCount >= 1 && slotCount <= 64 && urlCapacity >= 64 && urlCapacity <= 65536 && bodyCapacity >= 1 &&
           bodyCapacity <= (std::uint64_t{1} << 32);
}

// The memory at base must hold layout.totalSize() bytes, and no one may be using the ring yet, as
// every slot is reset to free.
void initialise(void* base, const Layout& layout)
{
    auto* bytes = static_cast<unsigned char*>(base);
    Header header{magic, version, layout.slotCount, layout.urlCapacity, layout.bodyCapacity};
    std::memcpy(bytes, &header, sizeof header);
    for (std::uint32_t slot = 0; slot < layout.slotCount; ++slot) {
        auto* slotHead = slotHeader(bytes, layout, slot);
        *slotHead = SlotHeader{};
        stateOf(slotHead).store(slotFree, std::memory_order_release);
    }
}

std::optional<Layout> readLayout(const void* base, std::uint64_t mappedSize)
{
    Header header{};
    if (mappedSize < sizeof header) {
        return std::nullopt;
    }
    // Checked and returned from a private copy, so a later change in the shared memory cannot
    // alter the accepted layout.
    std::memcpy(&header, base, sizeof header);
    Layout layout{header.slotCount, header.urlCapacity, header.bodyCapacity};
    // The order matters: valid() bounds the fields before totalSize() calculates with them. A
    // mapping larger than needed is accepted.
    if (header.magic != magic || header.version != version || !layout.valid() || layout.totalSize() > mappedSize) {
        return std::nullopt;
    }
    return layout;
}

Producer::Written Producer::write(std::string_view url, const void* body, std::uint64_t bodySize)
{
    // Each part is held to its own capacity; a short url does not make room for a longer body.
    if (url.size() > layout_.urlCapacity || bodySize > layout_.bodyCapacity) {
        return {Outcome::tooLarge};
    }
    // Tries each slot once, starting after the last one written, and never waits: if none is free
    // the answer is full and nothing has changed.
    for (std::uint32_t tried = 0; tried < layout_.slotCount; ++tried) {
        auto slot = (next_ + tried) % layout_.slotCount;
        auto* header = slotHeader(base_, layout_, slot);
        // Set anew for each slot, because a failed exchange overwrites it with the state it found.
        std::uint32_t expected = slotFree;
        if (!stateOf(header).compare_exchange_strong(expected, slotWriting, std::memory_order_acquire)) {
            continue;
        }
        auto* data = slotData(base_, layout_, slot);
        std::memcpy(data, url.data(), url.size());
        // An empty body may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (bodySize > 0) {
            std::memcpy(data + layout_.urlCapacity, body, bodySize);
        }
        header->urlLength = static_cast<std::uint32_t>(url.size());
        header->bodyLength = bodySize;
        header->sequence = ++sequence_;
        // Comes last, with release order, so that whoever sees the slot ready also sees its bytes,
        // lengths and sequence.
        stateOf(header).store(slotReady, std::memory_order_release);
        next_ = (slot + 1) % layout_.slotCount;
        return {Outcome::written, slot, sequence_};
    }
    return {Outcome::full};
}

std::optional<Consumer::Taken> Consumer::take(std::uint64_t slot, std::uint64_t sequence)
{
    if (slot >= layout_.slotCount) {
        return std::nullopt;
    }
    const auto headerAt = layout_.slotHeadersOffset() + slot * 64;
    // One read of the header: the other side may change it while we look.
    SlotHeader header{};
    if (!readAll(fd_, headerAt, &header, sizeof header) || header.state != slotReady || header.sequence != sequence) {
        return std::nullopt; // not the frame the message names: left to the message that does
    }
    std::atomic_thread_fence(std::memory_order_acquire); // the data written before the state was set
    std::optional<Taken> taken;
    // The lengths come from shared memory, so they are held to the capacities before anything is
    // allocated. A frame that fails here or in the reads yields nothing, yet its slot is still
    // freed below.
    if (header.urlLength <= layout_.urlCapacity && header.bodyLength <= layout_.bodyCapacity) {
        const auto dataAt = layout_.dataOffset() + slot * layout_.slotStride();
        Taken copy;
        copy.url.resize(header.urlLength);
        copy.body.resize(header.bodyLength);
        if (readAll(fd_, dataAt, copy.url.data(), copy.url.size()) &&
            readAll(fd_, dataAt + layout_.urlCapacity, copy.body.data(), copy.body.size())) {
            taken = std::move(copy);
        }
    }
    const std::uint32_t free = slotFree;
    // Failing, the slot stays taken: only that page's ring is the worse for it.
    (void)writeAll(fd_, headerAt, &free, sizeof free);
    return taken;
}

int sealedBody(const void* body, std::uint64_t size)
{
    // Written through the descriptor, not a mapping: no page of this process faults in, and no
    // writable mapping stands in the way of the write seal.
    int fd = ::memfd_create("tazu-frame-post", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    // The seals follow the writing, since the write seal would refuse it. F_SEAL_SEAL then bars
    // any further change to the set. The caller owns the descriptor returned.
    if (!writeAll(fd, 0, body, size) || ::fcntl(fd, F_ADD_SEALS, bodySeals | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::uint64_t> sealedBodySize(int fd)
{
    // Only a sealed memory object: no other file, and no pipe that could keep the reader waiting.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat info {};
    // Further seals are welcome, but all three in bodySeals must be present. A seal cannot be
    // taken off again, so the size read here stays true.
    if (seals < 0 || (seals & bodySeals) != bodySeals || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::shared_ptr<const char> mapSealedBody(int fd, std::uint64_t size)
{
    static const char nothing = 0;
    // mmap refuses a length of zero, so an empty body gets a pointer to a static byte and a
    // deleter that does nothing. A null result therefore means only that mapping failed.
    if (size == 0) {
        return std::shared_ptr<const char>(&nothing, [](const char*) {});
    }
    // Sealed against shrinking and writing: every page stays there, as it is, while mapped.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    // The mapping lasts until the last copy of the pointer goes, and does not need the descriptor
    // to stay open. The deleter keeps the size because munmap asks for it.
    return std::shared_ptr<const char>(static_cast<const char*>(mapped),
                                       [size](const char* at) { ::munmap(const_cast<char*>(at), size); });
}

} // namespace tazu::FrameRing
