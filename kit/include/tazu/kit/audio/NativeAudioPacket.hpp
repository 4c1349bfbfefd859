#pragma once
// The "TZA1" packet: one block of captured stereo audio on its way to the engine page. A 24-byte
// little-endian header (magic, sample rate, frame count n, channels = 2, capture stamp in
// nanoseconds of monotonic uptime), then n left and n right 32-bit floats; exactly 24 + 8·n bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu::NativeAudioPacket {

inline constexpr std::uint32_t magic = 0x545A4131;
inline constexpr std::size_t headerBytes = 24;

struct Decoded {
    std::uint32_t sampleRate = 0;
    std::int64_t frameCount = 0;
    std::int64_t channels = 2;
    std::uint64_t captureUptimeNs = 0;
    std::vector<float> left;
    std::vector<float> right;

    // Float by float, so a NaN sample makes two packets unequal.
    bool operator==(const Decoded&) const = default;
};

// A count of 0 or less gives a header without samples. The format cannot carry 2^32 frames or
// more: such a count also gives the bare header instead of a wrapped one.
std::string encodePlanarStereo(const float* left, const float* right, std::int64_t frameCount, std::uint32_t sampleRate,
                               std::uint64_t captureUptimeNs);
// The same bytes written over `out`, whose storage is kept: a reused packet allocates nothing once
// it has held a block of that size.
void encodePlanarStereoInto(std::string& out, const float* left, const float* right, std::int64_t frameCount,
                            std::uint32_t sampleRate, std::uint64_t captureUptimeNs);
// The shorter list's length is the frame count.
std::string encodePlanarStereo(const std::vector<float>& left, const std::vector<float>& right,
                               std::uint32_t sampleRate, std::uint64_t captureUptimeNs);
// Nothing unless the bytes are one well-formed packet, with no byte short or left over.
std::optional<Decoded> decode(std::string_view bytes);

} // namespace tazu::NativeAudioPacket
