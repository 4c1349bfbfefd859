/*
 * Packs stereo float audio into a binary packet and unpacks it again. A packet is a fixed header
 * followed by the whole left plane and then the whole right plane. Both encodePlanarStereo
 * overloads end in encodePlanarStereoInto, whose field offsets decode mirrors, so a layout change
 * must be made in both.
 */
#include "tazu/kit/audio/NativeAudioPacket.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tazu::NativeAudioPacket {
namespace {

// Fields are copied byte for byte without swapping, so a big-endian build would produce a
// different format; it is stopped here.
static_assert(std::endian::native == std::endian::little, "the packet is written in host order");
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// memcpy is used because the offset need not be aligned for T; the caller must ensure the field
// fits.
template <typename T> void put(char* out, std::size_t offset, T value)
{
    std::memcpy(out + offset, &value, sizeof value);
}

template <typename T> T get(std::string_view in, std::size_t offset)
{
    T value;
    std::memcpy(&value, in.data() + offset, sizeof value);
    return value;
}

} // namespace

void encodePlanarStereoInto(std::string& out, const float* left, const float* right, std::int64_t frameCount,
                            std::uint32_t sampleRate, std::uint64_t captureUptimeNs)
{
    // The count field has 32 bits. A negative or larger count becomes zero, giving a header
    // without samples.
    std::uint64_t n = frameCount > 0 && frameCount <= std::numeric_limits<std::uint32_t>::max()
                          ? static_cast<std::uint64_t>(frameCount)
                          : 0;
    // Appended, not zero-filled first: at most one allocation (none when the storage is large
    // enough already) and three copies.
    char header[headerBytes];
    put(header, 0, magic);
    put(header, 4, sampleRate);
    put(header, 8, static_cast<std::uint32_t>(n));
    // The channel count, which decode requires to be 2.
    put(header, 12, std::uint32_t{2});
    put(header, 16, captureUptimeNs);
    // clear() normally keeps the storage, so a caller that passes the same string again avoids a
    // new allocation. The planes must not point into that string.
    out.clear();
    out.reserve(headerBytes + 8 * n);
    out.append(header, headerBytes);
    if (n > 0) {
        out.append(reinterpret_cast<const char*>(left), 4 * n);
        out.append(reinterpret_cast<const char*>(right), 4 * n);
    }
}

std::string encodePlanarStereo(const float* left, const float* right, std::int64_t frameCount, std::uint32_t sampleRate,
                               std::uint64_t captureUptimeNs)
{
    std::string out;
    encodePlanarStereoInto(out, left, right, frameCount, sampleRate, captureUptimeNs);
    return out;
}

std::string encodePlanarStereo(const std::vector<float>& left, const std::vector<float>& right,
                               std::uint32_t sampleRate, std::uint64_t captureUptimeNs)
{
    // The shorter plane sets the length; extra samples in the other are left out.
    auto n = std::min(left.size(), right.size());
    return encodePlanarStereo(left.data(), right.data(), static_cast<std::int64_t>(n), sampleRate, captureUptimeNs);
}

std::optional<Decoded> decode(std::string_view bytes)
{
    // The size test comes first, since get does no bounds check of its own.
    if (bytes.size() < headerBytes || get<std::uint32_t>(bytes, 0) != magic || get<std::uint32_t>(bytes, 12) != 2) {
        return std::nullopt;
    }
    // 64-bit arithmetic: a count near 2^32 must not wrap into a small length.
    std::uint64_t n = get<std::uint32_t>(bytes, 8);
    // The length must match exactly: 480 frames need 3840 bytes after the header, and both
    // truncated and overlong input is refused. This also bounds the resizes below by the size of
    // the input.
    if (bytes.size() != headerBytes + 8 * n) {
        return std::nullopt;
    }
    Decoded packet;
    packet.sampleRate = get<std::uint32_t>(bytes, 4);
    packet.frameCount = static_cast<std::int64_t>(n);
    packet.captureUptimeNs = get<std::uint64_t>(bytes, 16);
    packet.left.resize(n);
    packet.right.resize(n);
    if (n > 0) {
        std::memcpy(packet.left.data(), bytes.data() + headerBytes, 4 * n);
        // The right plane starts 4 × n bytes after the left; for 480 frames that is 1920.
        std::memcpy(packet.right.data(), bytes.data() + headerBytes + 4 * n, 4 * n);
    }
    return packet;
}

} // namespace tazu::NativeAudioPacket
