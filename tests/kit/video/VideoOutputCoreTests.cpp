/*
 * Covers the value types behind video output: resolutions, frame formats, the start request and
 * the size query of a frame. Two attitudes to input are kept apart. Lenient readers such as parse,
 * make and fromQuery turn odd input into a usable value or a default, while fromRawValue and
 * fromJSON refuse what does not match exactly. The byte count tests add the arithmetic limits,
 * where a result that cannot be represented becomes no value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tazu/kit/video/VideoOutputCore.hpp"

using namespace tazu;

namespace {

using Size = VideoOutputResolution::Size;
using Kind = VideoOutputFrameFormat::Kind;

TEST(VideoOutputResolution, ParseReadsTheLooseSpellings)
{
    // After trimming and ignoring case, the whole text has to match. "4k60" therefore falls back
    // to 1080p instead of matching by its beginning, and the multiplication sign is not taken for
    // an "x".
    const struct {
        std::optional<std::string> text;
        Size expected;
    } cases[] = {
        {" 4K\n", Size::uhd4k},           {"2160P", Size::uhd4k}, {"UHD", Size::uhd4k},    {"3840x2160", Size::uhd4k},
        {"\u00a04k\u2028", Size::uhd4k}, // Unicode white space and line separator trimmed
        {"3840\u00d72160", Size::hd1080}, {"4k60", Size::hd1080}, {"1080p", Size::hd1080}, {"", Size::hd1080},
        {std::nullopt, Size::hd1080},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoOutputResolution::parse(c.text).size, c.expected) << c.text.value_or("(none)");
    }
}

TEST(VideoOutputResolution, RawValuesAreExactAndSizesFixed)
{
    EXPECT_EQ(VideoOutputResolution::fromRawValue("4k"), VideoOutputResolution{Size::uhd4k});
    EXPECT_EQ(VideoOutputResolution::fromRawValue("1080p"), VideoOutputResolution{Size::hd1080});
    // Unlike parse, this neither ignores case nor trims, and it reports failure instead of falling
    // back to 1080p.
    EXPECT_EQ(VideoOutputResolution::fromRawValue("4K"), std::nullopt);
    EXPECT_EQ(VideoOutputResolution::fromRawValue(" 4k"), std::nullopt);

    VideoOutputResolution hd{Size::hd1080}, uhd{Size::uhd4k};
    // 1920 * 1080 is 2,073,600 pixels, at one and a half bytes for NV12 and four for RGBA. The 4K
    // counts are four times as large.
    EXPECT_EQ(hd.nv12ByteCount(), 3'110'400);
    EXPECT_EQ(hd.rgbaByteCount(), 8'294'400);
    EXPECT_EQ(uhd.nv12ByteCount(), 12'441'600);
    EXPECT_EQ(uhd.rgbaByteCount(), 33'177'600);
    EXPECT_EQ(uhd.width(), 3840);
    EXPECT_EQ(uhd.height(), 2160);
}

TEST(VideoOutputFrameFormat, ExpectedByteCounts)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // NV12 needs w * h + 2 * (w / 2) * (h / 2) bytes with halves rounded down, so 1 × 1 is a
    // single luma byte. A size of 0 × 0 is a valid 0, but -2 × -2 has no count although its
    // product is positive, so the signs matter before multiplying.
    const struct {
        Kind kind;
        std::int64_t width, height;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {Kind::nv12, 1920, 1080, 3'110'400},
        // 15 luma bytes and two U-V pairs: the formula's count (an example of the request model says 17).
        {Kind::nv12, 5, 3, 19},
        {Kind::nv12, 1921, 1081, 1921 * 1081 + 2 * 960 * 540},
        {Kind::nv12, 1, 1, 1},
        {Kind::nv12, 0, 0, 0},
        {Kind::rgba, 5, 3, 60},
        {Kind::rgba, 1920, 1080, 8'294'400},
        {Kind::rgba, -2, -2, std::nullopt},
        {Kind::nv12, max, 2, std::nullopt},
        {Kind::rgba, 3'037'000'500, 3'037'000'500, std::nullopt}, // the pixels fit, × 4 does not
        {Kind::nv12, 3'037'000'499, 3'037'000'499, std::nullopt}, // luma fits, luma + chroma does not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoOutputFrameFormat{c.kind}.expectedByteCount(c.width, c.height), c.expected)
            << c.width << "x" << c.height;
    }
    EXPECT_EQ(VideoOutputFrameFormat::fromRawValue("rgba"), VideoOutputFrameFormat{Kind::rgba});
    EXPECT_EQ(VideoOutputFrameFormat::fromRawValue("RGBA"), std::nullopt);
}

TEST(VideoOutputStartRequest, MakeClampsTheRateAndCleansTheName)
{
    // The rate is held within 1 and 120. The name is trimmed first and then replaced by "TAZU" if
    // nothing is left, so a name of spaces ends up like an empty one.
    const struct {
        std::int64_t fps;
        std::string name;
        std::int64_t expectedFps;
        std::string expectedName;
    } cases[] = {
        {0, "TAZU", 1, "TAZU"},     {-5, "TAZU", 1, "TAZU"},
        {240, "TAZU", 120, "TAZU"}, {60, "  Stage A \n", 60, "Stage A"},
        {60, "    ", 60, "TAZU"},   {60, "", 60, "TAZU"},
    };
    for (const auto& c : cases) {
        auto request = VideoOutputStartRequest::make(true, false, {}, c.fps, c.name);
        EXPECT_EQ(request.fps, c.expectedFps);
        EXPECT_EQ(request.sourceName, c.expectedName);
    }
}

TEST(VideoOutputStartRequest, JSONFormKeepsValuesAsTheyAre)
{
    // A rate of 500 and an empty name are values that make would change. Decoding keeps both, so
    // code that reads a request from JSON cannot assume the limits of make.
    Json object{{"syphon", true}, {"ndi", false}, {"resolution", "4k"}, {"fps", 500}, {"sourceName", ""}};
    auto decoded = VideoOutputStartRequest::fromJSON(object);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (VideoOutputStartRequest{true, false, {Size::uhd4k}, 500, ""}));
    EXPECT_EQ(decoded->toJSON(), object);

    // Both helpers change a copy, so each refused object differs from the accepted one in a single
    // key.
    auto without = [&](const char* key) {
        auto copy = object;
        copy.erase(key);
        return copy;
    };
    auto with = [&](const char* key, Json value) {
        auto copy = object;
        copy[key] = std::move(value);
        return copy;
    };
    // Types are not converted: the text "60", the number 1 for a boolean and the fraction 1.5 are
    // all refused, as is an array in place of the object.
    const Json refused[] = {without("ndi"),    without("sourceName"), with("resolution", "4K"),
                            with("fps", "60"), with("syphon", 1),     with("fps", 1.5),
                            Json::array()};
    for (const auto& bad : refused) {
        EXPECT_EQ(VideoOutputStartRequest::fromJSON(bad), std::nullopt) << bad.dump();
    }
}

TEST(VideoFrameRequest, QueryItems)
{
    // Percent escapes are decoded before a number is read, so %2B becomes a sign and %20 a leading
    // space that spoils the number. Unreadable or overflowing numbers give 0, and a repeated key
    // takes its last value. The format ignores case, and an unknown one means NV12.
    const struct {
        std::string query;
        std::int64_t width, height;
        Kind kind;
    } cases[] = {
        {"w=64&h=32", 64, 32, Kind::nv12},
        {"w=+64&h=32&fmt=nv12", 64, 32, Kind::nv12}, // no form decoding: "+" is a sign
        {"w=%2B64&h=32", 64, 32, Kind::nv12},
        {"w=%2064&h=32", 0, 32, Kind::nv12}, // a leading space
        {"w=64px&h=32", 0, 32, Kind::nv12},
        {"w=-64&h=32", -64, 32, Kind::nv12}, // read as written; the handler drops non-positive sizes
        {"w=99999999999999999999&h=1", 0, 1, Kind::nv12},
        {"w&h=2", 0, 2, Kind::nv12}, // an item without a value is ignored
        {"w=1&w=2&h=3", 2, 3, Kind::nv12},
        {"fmt=RGBA&w=4&h=4", 4, 4, Kind::rgba},
        {"fmt=yuv&w=4&h=4", 4, 4, Kind::nv12},
        {"fmt=%ZZ&w=4&h=4", 4, 4, Kind::nv12},
        {"", 0, 0, Kind::nv12},
    };
    for (const auto& c : cases) {
        // fromQuery has no failure result, so callers must check the width and height themselves
        // before using them.
        auto request = VideoFrameRequest::fromQuery(c.query);
        EXPECT_EQ(request.width, c.width) << c.query;
        EXPECT_EQ(request.height, c.height) << c.query;
        EXPECT_EQ(request.format.kind, c.kind) << c.query;
    }
}

} // namespace
