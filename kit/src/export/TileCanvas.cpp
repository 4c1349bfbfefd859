/*
 * Sizes, fills and shrinks an image of four bytes per pixel. canvasBytes gives the buffer size,
 * place copies the visible part of one tile into it, previewSize picks a reduced size and
 * downscale averages the pixels down to that size. Nothing is shared between calls: the caller
 * owns the canvas, and place and downscale rely on it holding W * H * 4 bytes without checking.
 */
#include "tazu/kit/export/TileCanvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tazu::TileCanvas {

std::optional<std::uint64_t> canvasBytes(std::int64_t W, std::int64_t H)
{
    std::int64_t pixels = 0;
    // The tests run left to right, so pixels is read only after the multiplication is known not to
    // have overflowed.
    if (W <= 0 || H <= 0 || __builtin_mul_overflow(W, H, &pixels) || pixels > maxPixels) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(pixels) * 4;
}

bool place(std::uint8_t* canvas, std::int64_t W, std::int64_t H, const StillTile& tile)
{
    std::int64_t tileBytes = 0, right = 0, bottom = 0;
    // Every size and edge is checked here before an offset is built from it. A body longer than w
    // * h * 4 is accepted and its tail ignored.
    if (tile.w <= 0 || tile.h <= 0 || __builtin_mul_overflow(tile.w, tile.h, &tileBytes) ||
        __builtin_mul_overflow(tileBytes, std::int64_t{4}, &tileBytes) ||
        static_cast<std::uint64_t>(tileBytes) > tile.body.size() || __builtin_add_overflow(tile.x, tile.w, &right) ||
        __builtin_add_overflow(tile.y, tile.h, &bottom)) {
        return false;
    }
    const std::int64_t x0 = std::max<std::int64_t>(tile.x, 0);
    const std::int64_t x1 = std::min<std::int64_t>(right, W);
    const std::int64_t y0 = std::max<std::int64_t>(tile.y, 0);
    const std::int64_t y1 = std::min<std::int64_t>(bottom, H);
    if (x0 >= x1 || y0 >= y1) {
        return true; // wholly outside: nothing to copy
    }
    const auto* body = reinterpret_cast<const std::uint8_t*>(tile.body.data());
    const std::size_t rowBytes = static_cast<std::size_t>(x1 - x0) * 4;
    for (std::int64_t row = y0; row < y1; ++row) {
        const std::int64_t j = row - tile.y;
        // The source column is shifted by what was clipped on the left. With tile.x = -2 and
        // tile.w = 5, x0 is 0 and x1 is 3, so three pixels are copied starting at tile column 2.
        std::memcpy(canvas + (W * row + x0) * 4, body + (tile.w * j + x0 - tile.x) * 4, rowBytes);
    }
    return true;
}

Size previewSize(std::int64_t W, std::int64_t H)
{
    // The cap at 1.0 means a small image is never enlarged, and the floor of one pixel below keeps
    // a very thin image from losing a side.
    const double scale = std::min(static_cast<double>(previewSide) / static_cast<double>(std::max(W, H)), 1.0);
    return {static_cast<int>(std::max(1.0, std::floor(scale * static_cast<double>(W)))),
            static_cast<int>(std::max(1.0, std::floor(scale * static_cast<double>(H))))};
}

std::vector<std::uint8_t> downscale(const std::uint8_t* source, std::int64_t W, std::int64_t H, Size target)
{
    const auto tw = static_cast<std::size_t>(target.w);
    const auto th = static_cast<std::size_t>(target.h);
    std::vector<std::int64_t> columnEdges(tw + 1);
    for (std::size_t i = 0; i <= tw; ++i) {
        // Neighbouring cells share an edge, so no column is skipped: W = 5 and target.w = 2 give
        // edges 0, 2, 5.
        columnEdges[i] = W * static_cast<std::int64_t>(i) / target.w;
    }
    std::vector<std::uint8_t> out(tw * th * 4);
    std::vector<std::uint64_t> sums(tw * 4);
    for (std::size_t oy = 0; oy < th; ++oy) {
        const std::int64_t rowStart = H * static_cast<std::int64_t>(oy) / target.h;
        // At least one row is read even when the target is taller than the source, which also
        // keeps the divisor below from being zero.
        const std::int64_t rowEnd = std::max(rowStart + 1, H * static_cast<std::int64_t>(oy + 1) / target.h);
        std::fill(sums.begin(), sums.end(), 0);
        for (std::int64_t y = rowStart; y < rowEnd; ++y) {
            const std::uint8_t* row = source + y * W * 4;
            for (std::size_t ox = 0; ox < tw; ++ox) {
                const std::int64_t end = std::max(columnEdges[ox] + 1, columnEdges[ox + 1]);
                for (std::int64_t x = columnEdges[ox]; x < end; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        sums[ox * 4 + c] += row[x * 4 + c];
                    }
                }
            }
        }
        for (std::size_t ox = 0; ox < tw; ++ox) {
            const std::int64_t count =
                (rowEnd - rowStart) * (std::max(columnEdges[ox] + 1, columnEdges[ox + 1]) - columnEdges[ox]);
            for (int c = 0; c < 4; ++c) {
                // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives (7 + 1)
                // / 2 = 4.
                out[(oy * tw + ox) * 4 + c] = static_cast<std::uint8_t>(
                    (sums[ox * 4 + c] + static_cast<std::uint64_t>(count) / 2) / static_cast<std::uint64_t>(count));
            }
        }
    }
    return out;
}

} // namespace tazu::TileCanvas
