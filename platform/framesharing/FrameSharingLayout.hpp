#pragma once
// The shared-memory object a frame server publishes, as its readers see it.
//
// One POSIX shared-memory object per source, named "/tazu-frames-" + the source name in lower-case
// hex (page text never becomes a path). It holds a header page, then two BGRA slots of the same
// capacity. The owner writes a frame into the slot that is not the latest one, guarded by that
// slot's sequence counter (odd while it writes), then names it the latest. A reader copies the
// latest slot and keeps the copy only when the slot's counter was even and unchanged around it.
//
// The object only grows, so a reader's mapping never points past its end. Advisory locks (open
// file description locks) say who is there: the owner holds a write lock on ownerLockByte for as long
// as it runs (the kernel drops it when the owner dies, however it dies), and every reader holds a
// read lock on clientLockByte.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tazu::FrameSharing {

inline constexpr std::string_view namePrefix = "/tazu-frames-";
inline constexpr char magic[8] = {'T', 'A', 'Z', 'U', 'F', 'R', 'M', '1'};
inline constexpr std::uint32_t layoutVersion = 1;
inline constexpr std::size_t headerSize = 4096;
// Longer names would not fit a shared-memory object name (255 bytes) as hex.
inline constexpr std::size_t maxSourceNameBytes = 121;
inline constexpr off_t ownerLockByte = 0;
inline constexpr off_t clientLockByte = 1;

struct Slot {
    std::atomic<std::uint64_t> sequence; // odd while the owner writes the slot
    std::atomic<std::uint32_t> width;
    std::atomic<std::uint32_t> height;
    std::atomic<std::uint64_t> frameNumber; // the frame this slot holds, counted from 1
};

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerSize;
    std::atomic<std::uint64_t> slotCapacity; // bytes per slot; slot i starts at headerSize + i × capacity
    std::atomic<std::uint32_t> latestSlot;   // 0 or 1
    std::atomic<std::uint32_t> running;      // 1 while the owner publishes; 0 after it stopped
    std::atomic<std::uint64_t> framesPublished;
    std::atomic<std::int32_t> ownerPid;
    std::uint32_t sourceNameBytes;
    Slot slots[2];
    char sourceName[maxSourceNameBytes]; // UTF-8, not terminated
};
static_assert(sizeof(Header) <= headerSize);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// "/tazu-frames-" + the name's bytes as lower-case hex.
std::string objectName(std::string_view sourceName);
// The source name back from an object name (with or without the leading "/"), or nothing.
bool sourceNameFromObject(std::string_view objectName, std::string& sourceName);

} // namespace tazu::FrameSharing
