/*
 * Compares the frame converters with a per-pixel definition, on the scalar path and, where the
 * library would choose it, on AVX2. The tests fill NV12 or RGBA buffers, convert them with an
 * explicitly named path and check the resulting BGRA bytes. For NV12 the chroma position is worked
 * out here independently, so a wrong address shows up as well as wrong arithmetic. The last test
 * covers the generated test pattern, which has no path to choose.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tazu/kit/video/FrameConversion.hpp"

using namespace tazu;
using FrameConversion::BGRA;
using FrameConversion::Path;

namespace {

// AVX2 is added only when bestPath reports it, so the tests never ask for a path the library
// itself would not pick on this machine.
std::vector<Path> availablePaths()
{
    std::vector<Path> paths{Path::scalar};
    if (FrameConversion::bestPath() == Path::avx2) {
        paths.push_back(Path::avx2);
    }
    return paths;
}

const char* pathName(Path path)
{
    return path == Path::avx2 ? "avx2" : "scalar";
}

BGRA pixelAt(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t x, std::uint32_t y)
{
    // Rows are packed without padding, four bytes to a pixel in the order B, G, R, A. Pixel (2, 1)
    // of an image 5 wide starts at byte (1 * 5 + 2) * 4 = 28.
    const auto* p = &bgra[(std::size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Red and blue exactly as the double-precision definition, green within 1, alpha opaque.
::testing::AssertionResult closeToReference(BGRA got, BGRA want)
{
    if (got.r == want.r && got.b == want.b && got.a == 255 && std::abs(int(got.g) - int(want.g)) <= 1) {
        return ::testing::AssertionSuccess();
    }
    // Without the casts to int the stream would print the bytes as characters instead of numbers.
    return ::testing::AssertionFailure() << "got B" << int(got.b) << " G" << int(got.g) << " R" << int(got.r) << " A"
                                         << int(got.a) << ", want B" << int(want.b) << " G" << int(want.g) << " R"
                                         << int(want.r);
}

// Checks every pixel of a converted frame against the definition, with chroma taken as documented:
// the pair (x/2, y/2), clamped to the last pair; none (grey) when the chroma plane is empty.
::testing::AssertionResult matchesReference(const std::vector<std::uint8_t>& nv12, std::uint32_t w, std::uint32_t h,
                                            const std::vector<std::uint8_t>& bgra)
{
    // Both halves round down, so a 5 × 3 frame has 2 × 1 pairs. If either is zero, the "- 1" below
    // would wrap around in unsigned arithmetic, which is why the lookup is guarded.
    const std::uint32_t pairs = w / 2, rows = h / 2;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto luma = nv12[std::size_t{y} * w + x];
            BGRA want{luma, luma, luma, 255};
            if (pairs > 0 && rows > 0) {
                // Chroma follows the w * h luma bytes. For (4, 2) in a 5 × 3 frame the row is
                // min(1, 0) = 0 and the pair min(2, 1) = 1, giving index 15 + 2 = 17: the last
                // pair of the 19 bytes.
                auto index = std::size_t{w} * h +
                             (std::size_t{std::min(y / 2, rows - 1)} * pairs + std::min(x / 2, pairs - 1)) * 2;
                want = FrameConversion::referencePixel(luma, nv12[index], nv12[index + 1]);
            }
            // The first mismatch ends the scan and is returned with its position added.
            if (auto result = closeToReference(pixelAt(bgra, w, x, y), want); !result) {
                return result << " at (" << x << ", " << y << ")";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(FrameConversion, EveryLumaAndChromaAgainstTheDefinition)
{
    // For one V per frame: U runs along the chroma pairs of a row and the 64 chroma rows with their
    // 2 × 2 luma blocks carry all 256 luma values, so 256 frames cover every (Y, U, V).
    constexpr std::uint32_t w = 512, h = 128;
    std::vector<std::uint8_t> nv12(w * h + w * h / 2);
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (auto path : availablePaths()) {
        for (int v = 0; v < 256; ++v) {
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    nv12[y * w + x] = static_cast<std::uint8_t>((y / 2) * 4 + (y % 2) * 2 + x % 2);
                }
            }
            for (std::uint32_t i = 0; i < w * h / 4; ++i) {
                // A row holds 256 pairs, so the remainder restarts at each chroma row and U runs
                // from 0 to 255 in all 64 of them.
                nv12[w * h + i * 2] = static_cast<std::uint8_t>(i % (w / 2));
                nv12[w * h + i * 2 + 1] = static_cast<std::uint8_t>(v);
            }
            FrameConversion::nv12ToBGRA(nv12.data(), w, h, bgra.data(), path);
            // A fatal check, so a broken converter stops at its first wrong V instead of reporting
            // up to 256 frames.
            ASSERT_TRUE(matchesReference(nv12, w, h, bgra)) << pathName(path) << " V " << v;
        }
    }
}

TEST(FrameConversion, NamedPixels)
{
    const struct {
        std::uint8_t y, u, v;
        BGRA expected;
    } cases[] = {
        {0, 128, 128, {1, 0, 1, 255}}, // chroma centred at 127.5, not at 128
        {255, 128, 128, {255, 255, 255, 255}},
        {128, 128, 255, {129, 68, 255, 255}}, // red clamped
        {0, 0, 0, {0, 84, 0, 255}},
        {255, 255, 255, {255, 171, 255, 255}},
    };
    for (auto path : availablePaths()) {
        for (const auto& c : cases) {
            // 64 × 2 so that the vector path converts the pixel itself, not the scalar tail.
            constexpr std::uint32_t w = 64, h = 2;
            // The 128 luma bytes come first; the loop then appends the 32 pairs of the single
            // chroma row.
            std::vector<std::uint8_t> nv12(w * h, c.y);
            for (std::uint32_t i = 0; i < w / 2; ++i) {
                nv12.push_back(c.u);
                nv12.push_back(c.v);
            }
            std::vector<std::uint8_t> bgra(w * h * 4);
            FrameConversion::nv12ToBGRA(nv12.data(), w, h, bgra.data(), path);
            EXPECT_TRUE(closeToReference(pixelAt(bgra, w, 0, 0), c.expected))
                << pathName(path) << " Y" << int(c.y) << " U" << int(c.u) << " V" << int(c.v);
            // The definition has to hit the table exactly, without the tolerance in green that the
            // converters get. This anchors the reference that the other NV12 tests compare
            // against.
            EXPECT_EQ(FrameConversion::referencePixel(c.y, c.u, c.v), c.expected);
        }
    }
}

TEST(FrameConversion, OddAndSmallSizesStayInsideTheChromaPlane)
{
    // Odd widths and heights leave a last column or row that must reuse the last chroma pair. With
    // 33 × 1, 1 × 7 and 1 × 1 the chroma plane is empty and the result must be grey.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{5, 3}, {1921, 3}, {67, 5}, {33, 1}, {1, 7},
                                                             {1, 1}, {2, 2},    {97, 4}, {64, 64}};
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto path : availablePaths()) {
        for (auto [w, h] : sizes) {
            // Exactly the frame's bytes: a read past the chroma plane shows under the sanitizers.
            std::vector<std::uint8_t> nv12(std::size_t{w} * h + 2 * std::size_t{w / 2} * (h / 2));
            for (auto& byte : nv12) {
                byte = static_cast<std::uint8_t>(random());
            }
            std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
            FrameConversion::nv12ToBGRA(nv12.data(), w, h, bgra.data(), path);
            EXPECT_TRUE(matchesReference(nv12, w, h, bgra)) << pathName(path) << " " << w << "x" << h;
        }
    }
}

TEST(FrameConversion, RGBAReordersEveryPixel)
{
    for (auto path : availablePaths()) {
        // An AVX2 register holds eight 32-bit pixels. Neither a row of 37 nor the whole 37 × 3 =
        // 111 pixels divides by eight, so a remainder is covered, while 64 × 2 divides evenly.
        for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{37, 3}, {64, 2}, {1, 1}}) {
            std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
            for (std::size_t i = 0; i < rgba.size(); ++i) {
                // The step of 7 gives the four channels of a pixel different values, so a swapped
                // channel cannot go unnoticed.
                rgba[i] = static_cast<std::uint8_t>(i * 7 + 3);
            }
            std::vector<std::uint8_t> bgra(rgba.size());
            FrameConversion::rgbaToBGRA(rgba.data(), w, h, bgra.data(), path);
            for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
                ASSERT_EQ(bgra[p * 4 + 0], rgba[p * 4 + 2]) << pathName(path) << " pixel " << p;
                ASSERT_EQ(bgra[p * 4 + 1], rgba[p * 4 + 1]);
                ASSERT_EQ(bgra[p * 4 + 2], rgba[p * 4 + 0]);
                // Alpha is copied from the source, whereas the NV12 conversion makes every pixel
                // opaque.
                ASSERT_EQ(bgra[p * 4 + 3], rgba[p * 4 + 3]);
            }
        }
    }
}

TEST(FrameConversion, TestPatternAtPhaseZero)
{
    constexpr std::uint32_t w = 1920, h = 1080;
    std::vector<std::uint8_t> nv12(w * h * 3 / 2, 0);
    FrameConversion::testPattern(nv12.data(), w, h, 0.0f);
    auto luma = [&](std::uint32_t x, std::uint32_t y) { return int(nv12[y * w + x]); };
    // The background brightens by row: 48 plus 160 * y / 1080 in whole numbers. Row 1079 gives 48
    // + 159 = 207 and row 500 gives 48 + 74 = 122.
    EXPECT_EQ(luma(0, 0), 48);
    EXPECT_EQ(luma(0, 1079), 207);
    EXPECT_EQ(luma(899, 500), 48 + 160 * 500 / 1080);
    // The bar covers columns 900 to 1019, which is 120 wide around column 960. Columns 899 above
    // and 1020 below check its neighbours on both sides.
    for (std::uint32_t x : {900u, 960u, 1019u}) {
        EXPECT_EQ(luma(x, 0), 235) << x;
        EXPECT_EQ(luma(x, 1079), 235) << x;
    }
    EXPECT_NE(luma(1020, 0), 235);
    // Chroma is one constant pair over the whole picture, hence the step of 2.
    for (std::size_t i = w * h; i < nv12.size(); i += 2) {
        ASSERT_EQ(nv12[i], 208) << i;
        ASSERT_EQ(nv12[i + 1], 128) << i;
    }

    // Narrower than the bar: it starts at column 0 and covers the whole width.
    std::vector<std::uint8_t> narrow(100 * 4 * 3 / 2, 0);
    FrameConversion::testPattern(narrow.data(), 100, 4, 0.0f);
    for (std::uint32_t x = 0; x < 100; ++x) {
        EXPECT_EQ(narrow[x], 235) << x;
    }

    // A phase that is not a number draws the phase-0 picture.
    std::vector<std::uint8_t> odd(w * h * 3 / 2, 0);
    FrameConversion::testPattern(odd.data(), w, h, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(odd, nv12);
}

} // namespace
