#pragma once
// A ring of frame slots in one shared-memory object, written by a page's web process and read by
// this program: heavy frame posts leave the page without being carried over WebKit's IPC.
//
// The host makes the object (sealed against shrinking and growing, its memory reserved) and hands
// its descriptor to the web process; the web process fills a free slot with a request's address
// and body, marks it ready and names it (slot, sequence) in a small message; the host copies the
// slot out and frees it. The host trusts nothing the web process wrote: the layout comes from its
// own Layout, and every state, length and sequence read from a slot is checked before use. The host
// reads and frees slots through the descriptor, never through a mapping: were the web process to
// punch holes into the object, a read would give zeros and a write an error, not a fault.
//
//   [header: 64 bytes][slot headers: 64 bytes each][slot data: url area, then body area; page aligned]
//
// A post that no slot can hold leaves in a memory object of its own, made and sealed by the web
// process (sealedBody) and sent with the message that names its address; the host takes it only
// when the seals fix its size and content (sealedBodySize), and keeps it where it is, mapped
// (mapSealedBody).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tazu::FrameRing {

inline constexpr std::uint32_t magic = 0x545A4652; // "TZFR"
inline constexpr std::uint32_t version = 1;

enum SlotState : std::uint32_t { slotFree = 0, slotWriting = 1, slotReady = 2 };

struct Layout {
    std::uint32_t slotCount = 4;
    std::uint32_t urlCapacity = 2048;
    std::uint64_t bodyCapacity = 3840ull * 2160 * 3 / 2; // a 4K NV12 frame

    std::uint64_t slotHeadersOffset() const { return 64; }
    std::uint64_t dataOffset() const;
    std::uint64_t slotStride() const;
    std::uint64_t totalSize() const;
    bool valid() const;
};

// Stamps the header and frees every slot of a fresh object of layout.totalSize() bytes.
void initialise(void* base, const Layout& layout);

// The layout a mapped object's header names, when it is sane and fits in `mappedSize` (the web
// process's side: the host wrote the header).
std::optional<Layout> readLayout(const void* base, std::uint64_t mappedSize);

// The web process's side: one writer per ring.
class Producer {
public:
    Producer(void* base, Layout layout) : base_(static_cast<unsigned char*>(base)), layout_(layout) {}

    enum class Outcome { written, full, tooLarge };
    struct Written {
        Outcome outcome = Outcome::full;
        std::uint32_t slot = 0;
        std::uint64_t sequence = 0;
    };
    Written write(std::string_view url, const void* body, std::uint64_t bodySize);

private:
    unsigned char* base_;
    Layout layout_;
    std::uint32_t next_ = 0;
    std::uint64_t sequence_ = 0;
};

// The host's side, on the object's descriptor (not owned).
class Consumer {
public:
    Consumer(int fd, Layout layout) : fd_(fd), layout_(layout) {}

    struct Taken {
        std::string url;
        std::string body;
    };
    // Copies out the slot the message named and frees it; nothing when the slot number, its state,
    // its sequence or a length is not what a well-behaved writer leaves.
    std::optional<Taken> take(std::uint64_t slot, std::uint64_t sequence);

private:
    int fd_;
    Layout layout_;
};

// The web process's side: a new memory object holding `size` bytes of `body`, sealed against
// shrinking, growing, writing and further seals; its descriptor (close-on-exec), or -1.
int sealedBody(const void* body, std::uint64_t size);

// The host's side: the size of the body in a descriptor (not owned) the web process sent, when it
// is a memory object sealed against shrinking, growing and writing; nothing for anything else
// (another kind of file, a missing seal). Reads nothing.
std::optional<std::uint64_t> sealedBodySize(int fd);
// The host's side: a body of `size` bytes (as sealedBodySize gave it) mapped read-only where it is,
// without a copy; the mapping goes with the last holder. Null when it cannot be mapped.
std::shared_ptr<const char> mapSealedBody(int fd, std::uint64_t size);

} // namespace tazu::FrameRing
