#include "platform/webextension/FrameRing.hpp"

#include <atomic>
#include <cstring>

namespace tazu::FrameRing {
namespace {

constexpr std::uint64_t pageSize = 4096;

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t slotCount;
    std::uint32_t urlCapacity;
    std::uint64_t bodyCapacity;
};

struct SlotHeader {
    std::uint32_t state;
    std::uint32_t urlLength;
    std::uint64_t bodyLength;
    std::uint64_t sequence;
};

static_assert(sizeof(Header) <= 64 && sizeof(SlotHeader) <= 64);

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

std::atomic_ref<std::uint32_t> stateOf(SlotHeader* header)
{
    return std::atomic_ref<std::uint32_t>(header->state);
}

} // namespace

std::uint64_t Layout::dataOffset() const
{
    return roundUp(slotHeadersOffset() + std::uint64_t{slotCount} * 64, pageSize);
}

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
    std::memcpy(&header, base, sizeof header);
    Layout layout{header.slotCount, header.urlCapacity, header.bodyCapacity};
    if (header.magic != magic || header.version != version || !layout.valid() || layout.totalSize() > mappedSize) {
        return std::nullopt;
    }
    return layout;
}

Producer::Written Producer::write(std::string_view url, const void* body, std::uint64_t bodySize)
{
    if (url.size() > layout_.urlCapacity || bodySize > layout_.bodyCapacity) {
        return {Outcome::tooLarge};
    }
    for (std::uint32_t tried = 0; tried < layout_.slotCount; ++tried) {
        auto slot = (next_ + tried) % layout_.slotCount;
        auto* header = slotHeader(base_, layout_, slot);
        std::uint32_t expected = slotFree;
        if (!stateOf(header).compare_exchange_strong(expected, slotWriting, std::memory_order_acquire)) {
            continue;
        }
        auto* data = slotData(base_, layout_, slot);
        std::memcpy(data, url.data(), url.size());
        if (bodySize > 0) {
            std::memcpy(data + layout_.urlCapacity, body, bodySize);
        }
        header->urlLength = static_cast<std::uint32_t>(url.size());
        header->bodyLength = bodySize;
        header->sequence = ++sequence_;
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
    auto* header = slotHeader(base_, layout_, slot);
    if (stateOf(header).load(std::memory_order_acquire) != slotReady) {
        return std::nullopt;
    }
    // Each field is read once: the other side may change it while we look.
    const std::uint64_t written = header->sequence;
    const std::uint32_t urlLength = header->urlLength;
    const std::uint64_t bodyLength = header->bodyLength;
    if (written != sequence) {
        return std::nullopt; // not the frame the message names: left to the message that does
    }
    std::optional<Taken> taken;
    if (urlLength <= layout_.urlCapacity && bodyLength <= layout_.bodyCapacity) {
        const auto* data = slotData(base_, layout_, slot);
        taken.emplace();
        taken->url.assign(reinterpret_cast<const char*>(data), urlLength);
        taken->body.assign(reinterpret_cast<const char*>(data + layout_.urlCapacity), bodyLength);
    }
    stateOf(header).store(slotFree, std::memory_order_release);
    return taken;
}

} // namespace tazu::FrameRing
