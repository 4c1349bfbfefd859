#pragma once
// The depth packet "FDPC" a phone sends to the engine page through the relay: a small depth grid
// with per-cell confidence and colour and the camera intrinsics, little-endian, one contiguous
// buffer with fixed offsets. Sizes are computed in 64-bit arithmetic; what does not fit is refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

namespace FDPC {
inline constexpr std::string_view magic = "FDPC";
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t headerSize = 104;
// The largest side the decoder accepts.
inline constexpr std::int64_t maxDecodedSide = 1024;

// 104 + 5n + (n mod 2) for n = w·h; nothing for a negative side or a size past 64 bits.
std::optional<std::uint64_t> size(std::int64_t w, std::int64_t h);
std::uint16_t rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b);
} // namespace FDPC

struct DepthPacket {
    static constexpr std::array<float, 16> identityPose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    std::uint32_t seq = 0;
    double t = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    std::uint8_t flags = 0;
    std::vector<float> pose = {identityPose.begin(), identityPose.end()};
    std::vector<std::uint16_t> depthMm;
    std::vector<std::uint8_t> conf;
    std::vector<std::uint16_t> rgb565;

    bool operator==(const DepthPacket&) const = default;

    // The packet bytes; nothing unless 0 <= w, h <= 65535 (missing cells are written as 0, values
    // past w·h and pose values past the sixteenth are not written).
    std::optional<std::string> encode() const;
    // Nothing for anything malformed; never reads past the end. Bytes after the colour plane are ignored.
    static std::optional<DepthPacket> decode(std::string_view bytes);
};

} // namespace tazu
