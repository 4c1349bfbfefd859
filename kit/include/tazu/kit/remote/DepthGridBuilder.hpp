#pragma once
// Builds a depth packet from a phone's depth map: one nearest sample per grid cell, the grid turned
// by quarter turns, the camera intrinsics scaled to the grid and turned with it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "tazu/kit/remote/DepthPacket.hpp"

namespace tazu {

struct DepthGridBuilder {
    struct RGB {
        std::uint8_t r = 0, g = 0, b = 0;
    };
    // The colour at a normalised image position (u, v in 0...1).
    using ColorAt = std::function<RGB(float u, float v)>;

    std::int64_t gridW = 0;
    std::int64_t gridH = 0;
    int rotationDegrees = 0; // 0, 90, 180 or 270
    float maxDepth = 0;      // metres

    static DepthGridBuilder upright(std::int64_t gridW, std::int64_t gridH, bool rotateUpright, float maxDepth);
    // Any angle, brought into 0...359 and down to a quarter turn (-90 gives 270, 450 gives 90).
    static DepthGridBuilder rotated(std::int64_t gridW, std::int64_t gridH, std::int64_t rotationDegrees,
                                    float maxDepth);

    bool rotateUpright() const { return rotationDegrees == 90; }
    void setRotateUpright(bool upright) { rotationDegrees = upright ? 90 : 0; }

    // Nothing when the grid has a negative side or does not fit a packet (a side over 65535), when
    // a depth-map side is below 1, or when the depth (and a given confidence) buffer holds fewer than
    // depthW·depthH values.
    std::optional<DepthPacket> build(std::uint32_t seq, double t, std::span<const float> depth, std::int64_t depthW,
                                     std::int64_t depthH, std::optional<std::span<const std::uint8_t>> conf, float fx,
                                     float fy, float cx, float cy, std::int64_t imageW, std::int64_t imageH,
                                     const ColorAt& color) const;
};

} // namespace tazu
