#pragma once
// The arithmetic of a tiled still: the canvas size check, placing tiles with clipping, the preview
// size and the area down-scale that makes it. Pixels are 4 bytes (red, green, blue, and a fourth
// byte every output ignores), rows from the top, nothing between rows. All sizes are checked in
// 64-bit arithmetic before anything is indexed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tazu {

struct StillTile {
    std::string body; // at least w × h × 4 bytes, rows from the top
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
};

namespace TileCanvas {

inline constexpr std::int64_t maxPixels = 1'600'000'000;
inline constexpr int previewSide = 1920;

// W × H × 4, or nothing unless W > 0, H > 0 and W × H ≤ maxPixels.
std::optional<std::uint64_t> canvasBytes(std::int64_t W, std::int64_t H);

// Copies the tile onto the canvas (canvasBytes(W, H) bytes), clipped on all four sides. A tile with
// no area, a body too short for it or sizes that overflow is skipped: false.
bool place(std::uint8_t* canvas, std::int64_t W, std::int64_t H, const StillTile& tile);

struct Size {
    int w = 0;
    int h = 0;
    bool operator==(const Size&) const = default;
};

// At most previewSide on the longer side, never enlarged, at least 1 × 1.
Size previewSize(std::int64_t W, std::int64_t H);

// Each target pixel is the mean of the source pixels its box covers (whole source rows and columns,
// every source pixel counted once). Same pixel layout in and out.
std::vector<std::uint8_t> downscale(const std::uint8_t* source, std::int64_t W, std::int64_t H, Size target);

} // namespace TileCanvas
} // namespace tazu
