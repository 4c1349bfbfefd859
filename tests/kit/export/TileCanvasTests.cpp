/*
 * Follows a canvas of four-byte pixels from the size check through tile placement to the preview.
 * The canvas starts opaque black, so a pixel that is still black shows that nothing was written
 * there. place clips a well-formed tile to the canvas and returns true even if nothing of it is
 * left; false means that the tile's own numbers or byte count do not hold. The preview picks a
 * size first and then averages boxes of source pixels.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tazu/kit/export/TileCanvas.hpp"

using namespace tazu;

namespace {

using Pixel = std::array<std::uint8_t, 4>;
constexpr Pixel black{0, 0, 0, 255};

std::string solid(std::int64_t w, std::int64_t h, Pixel p)
{
    std::string body;
    for (std::int64_t i = 0; i < w * h; ++i) {
        body.append(reinterpret_cast<const char*>(p.data()), 4);
    }
    return body;
}

// Plays the caller's buffer, stored row by row without padding, so pixel (x, y) sits at y * W + x.
// at does not check its range.
struct Canvas {
    Canvas(std::int64_t w, std::int64_t h) : W(w), H(h), bytes(static_cast<std::size_t>(w * h), black) {}
    Pixel at(std::int64_t x, std::int64_t y) const { return bytes[static_cast<std::size_t>(y * W + x)]; }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(bytes.data()); }
    std::int64_t W, H;
    std::vector<Pixel> bytes;
};

TEST(TileCanvas, CanvasSizeIsChecked)
{
    struct Case {
        std::int64_t W, H;
        std::optional<std::uint64_t> bytes;
    };
    // The ceiling of 1.6 billion pixels is inclusive: 4000 * 400000 passes and one row more fails.
    // The last two rows overflow 64 bits; 2^32 * 2^32 would wrap to 0 and look small, so the check
    // cannot rely on the plain product.
    const Case cases[] = {
        {1, 1, 4},
        {40000, 40000, 6'400'000'000ull},
        {4000, 400000, 6'400'000'000ull},
        {4000, 400001, std::nullopt},
        {0, 10, std::nullopt},
        {10, -1, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), 2, std::nullopt},
        {std::int64_t{1} << 32, std::int64_t{1} << 32, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TileCanvas::canvasBytes(c.W, c.H), c.bytes) << c.W << "x" << c.H;
    }
}

TEST(TileCanvas, FourColouredTilesLandOnTheirQuarters)
{
    Canvas canvas(4, 4);
    // The last colour has alpha 0 and must arrive unchanged: pixels are copied, and blending would
    // let the black show through.
    const Pixel colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {9, 8, 7, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(TileCanvas::place(canvas.data(), 4, 4, {solid(2, 2, colours[i]), (i % 2) * 2, (i / 2) * 2, 2, 2}));
    }
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(canvas.at(x, y), colours[(y / 2) * 2 + x / 2]) << x << "," << y;
        }
    }
}

TEST(TileCanvas, TilesAreClippedAndBadTilesSkipped)
{
    Canvas canvas(10, 4);
    // Left edge: columns -10…9 of a tile whose columns carry their own index.
    std::string ramp;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 20; ++x) {
            // The braces build the string from a list of characters, so the zeros become real
            // bytes.
            ramp += std::string{static_cast<char>(x), static_cast<char>(y), 0, 0};
        }
    }
    EXPECT_TRUE(TileCanvas::place(canvas.data(), 10, 4, {ramp, -10, -1, 20, 2}));
    for (int x = 0; x < 10; ++x) {
        // With the tile at (-10, -1), canvas pixel (x, 0) shows column x + 10 of tile row 1. That
        // is the tile's last row, so canvas row 1 stays black.
        EXPECT_EQ(canvas.at(x, 0), (Pixel{static_cast<std::uint8_t>(x + 10), 1, 0, 0})) << x;
    }
    EXPECT_EQ(canvas.at(0, 1), black);

    // Right and bottom edges cut the tile.
    EXPECT_TRUE(TileCanvas::place(canvas.data(), 10, 4, {solid(4, 4, {1, 2, 3, 4}), 8, 2, 4, 4}));
    EXPECT_EQ(canvas.at(9, 3), (Pixel{1, 2, 3, 4}));
    EXPECT_EQ(canvas.at(7, 3), black);

    // Wholly outside: nothing copied.
    EXPECT_TRUE(TileCanvas::place(canvas.data(), 10, 4, {solid(2, 2, {5, 5, 5, 5}), 10, 0, 2, 2}));

    // The large numbers aim at the arithmetic: a row of 2^62 pixels * 4 bytes wraps to 0 in 64
    // bits, and the largest x plus a width of 2 overflows. Both have to be refused before a row is
    // copied.
    const StillTile skipped[] = {
        {solid(2, 2, {7, 7, 7, 7}).substr(1), 4, 1, 2, 2}, // one byte short
        {solid(2, 2, {7, 7, 7, 7}), 4, 1, 0, 2},
        {solid(2, 2, {7, 7, 7, 7}), 4, 1, 2, -2},
        {solid(2, 2, {7, 7, 7, 7}), 4, 1, std::int64_t{1} << 62, 2},
        {solid(2, 2, {7, 7, 7, 7}), std::numeric_limits<std::int64_t>::max(), 1, 2, 2},
    };
    for (const auto& tile : skipped) {
        EXPECT_FALSE(TileCanvas::place(canvas.data(), 10, 4, tile)) << tile.w << "x" << tile.h;
    }
    EXPECT_EQ(canvas.at(4, 1), black);
    EXPECT_EQ(canvas.at(5, 2), black);
}

TEST(TileCanvas, PreviewSize)
{
    struct Case {
        std::int64_t W, H;
        TileCanvas::Size size;
    };
    // The longer side is limited to 1920, and smaller pictures keep their size. The other side is
    // cut, not rounded: 2160 * 1920 / 3841 = 1079.7 gives 1079. It stays at least 1, as 40000 x 1
    // shows.
    const Case cases[] = {
        {3000, 2000, {1920, 1280}}, {800, 600, {800, 600}},     {2000, 3000, {1280, 1920}},
        {40000, 1, {1920, 1}},      {1920, 1920, {1920, 1920}}, {3841, 2160, {1920, 1079}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TileCanvas::previewSize(c.W, c.H), c.size) << c.W << "x" << c.H;
    }
}

TEST(TileCanvas, DownscaleAveragesEachBox)
{
    // 4 × 2 into 2 × 1: each target pixel is the mean of a 2 × 2 box.
    const std::vector<std::uint8_t> source = {
        0,  0, 0, 255, 10, 20, 30, 255, 100, 0, 0, 0, 200, 0, 0, 0,
        20, 0, 0, 255, 30, 40, 50, 255, 100, 0, 0, 0, 201, 0, 0, 0,
    };
    // Red in the left box is (0 + 10 + 20 + 30) / 4 = 15. In the right box 601 / 4 = 150.25
    // becomes 150 and survives although alpha is 0, so channels are averaged without weighting by
    // alpha.
    const std::vector<std::uint8_t> expected = {15, 15, 20, 255, 150, 0, 0, 0};
    EXPECT_EQ(TileCanvas::downscale(source.data(), 4, 2, {2, 1}), expected);
    EXPECT_EQ(TileCanvas::downscale(source.data(), 4, 2, {4, 2}), source);
}

} // namespace
