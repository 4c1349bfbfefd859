/*
 * Resamples a row-major depth map onto a smaller or larger grid, optionally turned by quarter
 * turns, and fills a DepthPacket with millimetres, confidence, RGB565 color and matching
 * intrinsics. The factories store the rotation as a multiple of 90 degrees, and build() turns it
 * back into a quarter count. Sampling runs in unrotated grid coordinates (row i, column j); the
 * turn enters through the output index, the packet's sides and the intrinsics. Cells without a
 * usable depth keep zero in all three planes.
 */
#include "tazu/kit/remote/DepthGridBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tazu {
namespace {

constexpr std::int64_t maxSide = 65535;

// Returns 0 to 3. The remainder keeps the sign of the input, so negative angles are lifted first:
// -90 becomes 270 and gives 3. Angles between quarters drop to the lower one, so 135 gives 1.
int quarterTurns(std::int64_t degrees)
{
    auto d = degrees % 360;
    if (d < 0) {
        d += 360;
    }
    return static_cast<int>(d / 90);
}

// The buffer holds at least depthW·depthH values (the product checked in 64 bits).
bool holdsMap(std::size_t size, std::int64_t depthW, std::int64_t depthH)
{
    std::uint64_t cells = 0;
    return !__builtin_mul_overflow(static_cast<std::uint64_t>(depthW), static_cast<std::uint64_t>(depthH), &cells) &&
           size >= cells;
}

// mm (> 0) rounded half away from zero, at most 65535. The fraction mm - trunc(mm) is exact in
// single precision, so this is the same rounding as lround without a library call per cell.
std::uint16_t millimetres(float mm)
{
    // Clamping before the cast keeps the float within what the integer can hold; a product that
    // overflowed to infinity ends here too. Below the limit, 1234.5 has whole 1234 and fraction
    // 0.5, giving 1235.
    if (mm >= 65535.0f) {
        return 65535;
    }
    auto whole = static_cast<std::uint32_t>(mm);
    return static_cast<std::uint16_t>(whole + (mm - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

} // namespace

DepthGridBuilder DepthGridBuilder::upright(std::int64_t gridW, std::int64_t gridH, bool rotateUpright, float maxDepth)
{
    return {gridW, gridH, rotateUpright ? 90 : 0, maxDepth};
}

DepthGridBuilder DepthGridBuilder::rotated(std::int64_t gridW, std::int64_t gridH, std::int64_t rotationDegrees,
                                           float maxDepth)
{
    return {gridW, gridH, quarterTurns(rotationDegrees) * 90, maxDepth};
}

std::optional<DepthPacket> DepthGridBuilder::build(std::uint32_t seq, double t, std::span<const float> depth,
                                                   std::int64_t depthW, std::int64_t depthH,
                                                   std::optional<std::span<const std::uint8_t>> conf, float fx,
                                                   float fy, float cx, float cy, std::int64_t imageW,
                                                   std::int64_t imageH, const ColorAt& color) const
{
    // A grid side of zero is accepted and gives empty planes, while the depth map needs at least
    // one cell. The side limit also keeps gridW * gridH far inside 64 bits.
    if (gridW < 0 || gridH < 0 || gridW > maxSide || gridH > maxSide || depthW < 1 || depthH < 1 ||
        !holdsMap(depth.size(), depthW, depthH) || (conf && !holdsMap(conf->size(), depthW, depthH))) {
        return std::nullopt;
    }
    int q = quarterTurns(rotationDegrees);
    bool swapped = q == 1 || q == 3;
    // An odd quarter turn swaps the sides: a grid 4 wide and 3 high becomes a packet 3 wide and 4
    // high.
    std::int64_t outW = swapped ? gridH : gridW;
    auto n = static_cast<std::size_t>(gridW * gridH);

    DepthPacket packet;
    packet.seq = seq;
    packet.t = t;
    packet.w = outW;
    packet.h = swapped ? gridW : gridH;
    packet.depthMm.assign(n, 0);
    packet.conf.assign(n, 0);
    packet.rgb565.assign(n, 0);

    // Sample columns depend on j only: worked out once per build.
    std::vector<std::int64_t> columns(static_cast<std::size_t>(gridW));
    std::vector<float> us(static_cast<std::size_t>(gridW));
    for (std::int64_t j = 0; j < gridW; ++j) {
        float u = (static_cast<float>(j) + 0.5f) / static_cast<float>(gridW);
        us[j] = u;
        // Samples at the cell centre: with gridW 4 and depthW 8, j = 1 gives u = 0.375 and column
        // 3. The min keeps the index inside the row should float rounding reach depthW.
        columns[j] = std::min(depthW - 1, static_cast<std::int64_t>(u * static_cast<float>(depthW)));
    }
    float limitMm = maxDepth * 1000.0f;
    for (std::int64_t i = 0; i < gridH; ++i) {
        float v = (static_cast<float>(i) + 0.5f) / static_cast<float>(gridH);
        std::int64_t sy = std::min(depthH - 1, static_cast<std::int64_t>(v * static_cast<float>(depthH)));
        std::int64_t rowStart = sy * depthW;
        for (std::int64_t j = 0; j < gridW; ++j) {
            auto p = static_cast<std::size_t>(rowStart + columns[j]);
            float d = depth[p];
            // NaN, infinite, zero and negative depths are holes: the cell stays zero and color()
            // is not called for it.
            if (!std::isfinite(d) || d <= 0) {
                continue;
            }
            float mm = d * 1000.0f;
            if (mm > limitMm) {
                continue;
            }
            std::int64_t out = 0;
            // Maps the unrotated cell to its place in the packet. On a 4 by 3 grid, cell (0, 0)
            // goes to index 2, the top right corner, for q = 1 (clockwise), and to index 9, the
            // bottom left corner, for q = 3.
            switch (q) {
            case 0: out = i * outW + j; break;
            case 1: out = j * outW + (gridH - 1 - i); break;
            case 2: out = (gridH - 1 - i) * outW + (gridW - 1 - j); break;
            default: out = (gridW - 1 - j) * outW + i; break;
            }
            auto o = static_cast<std::size_t>(out);
            packet.depthMm[o] = millimetres(mm);
            // Without a confidence buffer, a filled cell gets 2, which tells it from the zero of a
            // skipped cell.
            packet.conf[o] = conf ? (*conf)[p] : std::uint8_t{2};
            auto rgb = color(us[j], v);
            packet.rgb565[o] = FDPC::rgb565(rgb.r, rgb.g, rgb.b);
        }
    }
    // The intrinsics arrive in image pixels and are scaled to grid cells: 1920 pixels onto 192
    // cells makes fx 1500 into 150.
    float kx = static_cast<float>(gridW) / static_cast<float>(imageW);
    float ky = static_cast<float>(gridH) / static_cast<float>(imageH);
    float fx1 = fx * kx, fy1 = fy * ky, cx1 = cx * kx, cy1 = cy * ky;
    float gw = static_cast<float>(gridW), gh = static_cast<float>(gridH);
    switch (q) {
    case 0: packet.fx = fx1, packet.fy = fy1, packet.cx = cx1, packet.cy = cy1; break;
    // The principal point turns the same way as the cells, and the focal lengths trade axes on odd
    // turns. With gh = 3 and cy1 = 1, a clockwise turn puts cx at 2.
    case 1: packet.fx = fy1, packet.fy = fx1, packet.cx = gh - cy1, packet.cy = cx1; break;
    case 2: packet.fx = fx1, packet.fy = fy1, packet.cx = gw - cx1, packet.cy = gh - cy1; break;
    default: packet.fx = fy1, packet.fy = fx1, packet.cx = cy1, packet.cy = gw - cx1; break;
    }
    return packet;
}

} // namespace tazu
