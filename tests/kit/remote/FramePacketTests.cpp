/*
 * Encodes depth packets to bytes, reads fields back at fixed offsets, then decodes the bytes and
 * compares the result with the input. The camera frame header is checked the same way through its
 * size, flags and refusals. The last group samples small depth maps into packets through
 * DepthGridBuilder and checks where a sample lands, how the lens values follow a turn, and which
 * input is refused. Refusal shows up as an empty optional throughout, so results are asserted
 * before they are dereferenced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tazu/kit/remote/DepthGridBuilder.hpp"
#include "tazu/kit/remote/TZCF.hpp"

namespace tazu {
namespace {

// An independent little-endian reader, written against the byte table rather than the encoder.
template <typename T> T at(const std::string& bytes, std::size_t offset)
{
    T value{};
    // Fields are copied out byte by byte because their offsets need not suit the type's alignment:
    // the double, for instance, sits at offset 12.
    unsigned char raw[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The checked bytes.at throws when a packet is too short, so a wrong size ends the test
        // instead of reading past the string.
        raw[i] = static_cast<unsigned char>(bytes.at(offset + i));
    }
    std::memcpy(&value, raw, sizeof(T)); // this machine is little-endian, as the format is
    return value;
}

// Fills the three planes with ramps, so a value tells which cell it came from: cell 4 has depth
// 1004, confidence 1 and colour 0xF004. The pose is left at its default, which the offset test
// relies on when it looks for 1, 0 and 1 at bytes 40, 44 and 60.
DepthPacket sample(std::int64_t w, std::int64_t h)
{
    DepthPacket p;
    p.seq = 0xA1B2C3D4;
    p.t = 12.5;
    p.w = w;
    p.h = h;
    p.fx = 1.5f, p.fy = 2.5f, p.cx = 3.5f, p.cy = 4.5f;
    p.flags = 0x80;
    for (std::int64_t i = 0; i < w * h; ++i) {
        p.depthMm.push_back(static_cast<std::uint16_t>(1000 + i));
        p.conf.push_back(static_cast<std::uint8_t>(i % 3));
        p.rgb565.push_back(static_cast<std::uint16_t>(0xF000 + i));
    }
    return p;
}

TEST(FDPC, SizesAndColours)
{
    // A packet is 104 header bytes, two bytes of depth and one of confidence per cell, a padding
    // byte if the cell count is odd, then two bytes of colour per cell. For 3 x 3 that is 104 + 18
    // + 9 + 1 + 18 = 150; for 4 x 4 it is 104 + 32 + 16 + 32 = 184.
    EXPECT_EQ(FDPC::size(3, 3), 150u);
    EXPECT_EQ(FDPC::size(4, 4), 184u);
    EXPECT_EQ(FDPC::size(0, 5), 104u);
    EXPECT_FALSE(FDPC::size(-1, 1));
    // The product of the sides does not fit 64 bits here, and must give no size rather than a
    // wrapped one.
    EXPECT_FALSE(FDPC::size(INT64_MAX, 2));
    EXPECT_EQ(FDPC::rgb565(255, 255, 255), 0xFFFF);
    // Red takes the top five bits, green the middle six and blue the low five.
    EXPECT_EQ(FDPC::rgb565(255, 0, 0), 0xF800);
    EXPECT_EQ(FDPC::rgb565(0, 255, 0), 0x07E0);
    EXPECT_EQ(FDPC::rgb565(0, 0, 255), 0x001F);
}

TEST(DepthPacket, OffsetsReadIndependently)
{
    struct Case {
        std::int64_t w, h;
        std::size_t colorPlane;
    };
    // The colour offsets are worked out by hand: 3 x 3 gives 104 + 18 + 9 + 1 = 132, and 1 x 1
    // gives 104 + 2 + 1 + 1 = 108. The even 4 x 4 has no padding, so 104 + 32 + 16 = 152.
    for (auto c : {Case{3, 3, 132}, Case{4, 4, 152}, Case{1, 1, 108}}) {
        auto p = sample(c.w, c.h);
        auto bytes = p.encode();
        ASSERT_TRUE(bytes);
        std::size_t n = static_cast<std::size_t>(c.w * c.h);
        ASSERT_EQ(bytes->size(), *FDPC::size(c.w, c.h));
        EXPECT_EQ(bytes->substr(0, 4), "FDPC");
        EXPECT_EQ(at<std::uint8_t>(*bytes, 4), 1);
        EXPECT_EQ(at<std::uint8_t>(*bytes, 5), 0x80);
        EXPECT_EQ(at<std::uint16_t>(*bytes, 6), 0);
        EXPECT_EQ(at<std::uint32_t>(*bytes, 8), 0xA1B2C3D4u);
        EXPECT_EQ(at<double>(*bytes, 12), 12.5);
        EXPECT_EQ(at<std::uint16_t>(*bytes, 20), c.w);
        EXPECT_EQ(at<std::uint16_t>(*bytes, 22), c.h);
        EXPECT_EQ(at<float>(*bytes, 24), 1.5f);
        EXPECT_EQ(at<float>(*bytes, 36), 4.5f);
        EXPECT_EQ(at<float>(*bytes, 40), 1.0f);
        EXPECT_EQ(at<float>(*bytes, 44), 0.0f);
        EXPECT_EQ(at<float>(*bytes, 60), 1.0f);
        // Checking the last cell of a plane as well as its neighbours catches a wrong stride or
        // start. For 3 x 3 this reads 1008 at offset 120.
        EXPECT_EQ(at<std::uint16_t>(*bytes, 104 + 2 * (n - 1)), 1000 + n - 1);
        EXPECT_EQ(at<std::uint8_t>(*bytes, 104 + 2 * n + (n - 1)), (n - 1) % 3);
        // With an odd cell count the confidence plane ends on an odd offset. The zero byte, at 131
        // for 3 x 3, brings the 16-bit colours back to an even one.
        if (n % 2 == 1) {
            EXPECT_EQ(at<std::uint8_t>(*bytes, 104 + 3 * n), 0) << "padding byte";
        }
        EXPECT_EQ(at<std::uint16_t>(*bytes, c.colorPlane), 0xF000);
        EXPECT_EQ(at<std::uint16_t>(*bytes, c.colorPlane + 2 * (n - 1)), 0xF000 + n - 1);
    }
}

TEST(DepthPacket, RoundTripAndShortLists)
{
    auto p = sample(5, 3);
    p.pose = {1, 2, 3};
    auto back = DepthPacket::decode(*p.encode());
    ASSERT_TRUE(back);
    auto expected = p;
    // A pose with fewer than 16 numbers is filled up with zeros, not with the identity, so the
    // decoded packet differs from p in this field.
    expected.pose = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*back, expected);

    DepthPacket shortLists;
    shortLists.w = 2;
    shortLists.h = 2;
    // Lists need not match the 2 x 2 size: the encoder pads short ones with zeros and drops the
    // surplus, here the colours 5 and 6.
    shortLists.depthMm = {7};
    shortLists.rgb565 = {1, 2, 3, 4, 5, 6};
    auto decoded = DepthPacket::decode(*shortLists.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->depthMm, (std::vector<std::uint16_t>{7, 0, 0, 0}));
    EXPECT_EQ(decoded->conf, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(decoded->rgb565, (std::vector<std::uint16_t>{1, 2, 3, 4}));
}

TEST(DepthPacket, EncodeRefusesSidesPast16Bits)
{
    // The sides are stored in 16-bit fields, so 65535 is the largest that fits; 65536 would be
    // written as 0.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{65536, 1}, {1, 65536}, {-1, 1}, {1, -1}}) {
        DepthPacket p;
        p.w = w;
        p.h = h;
        EXPECT_FALSE(p.encode()) << w << "x" << h;
    }
    DepthPacket p;
    p.w = 2000; // encodable, but more than the decoder accepts
    p.h = 1;
    auto bytes = p.encode();
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(DepthPacket::decode(*bytes));
}

TEST(DepthPacket, DecodeRefusals)
{
    std::string good = *sample(3, 3).encode();
    // Overwrites bytes in place, so the packet keeps its 150 bytes and differs from the good one
    // in the chosen field alone.
    auto with = [&](std::size_t offset, std::string_view replacement) {
        std::string b = good;
        b.replace(offset, replacement.size(), replacement);
        return b;
    };
    struct Case {
        std::string bytes;
        bool accepted;
    };
    // Surplus bytes at the end are tolerated, but one missing byte is not, and 103 is one short of
    // the header. The zero sides need an explicit length, since a string built from a plain
    // literal stops at its first zero byte. Bytes 01 04 are little-endian for 1 + 4 * 256.
    const Case cases[] = {
        {good, true},
        {good + "extra", true},
        {good.substr(0, good.size() - 1), false},
        {good.substr(0, 103), false},
        {with(0, "FDPX"), false},
        {with(4, "\x02"), false},
        {with(20, std::string("\0\0", 2)), false},
        {with(22, std::string("\0\0", 2)), false},
        {with(20, std::string("\x01\x04", 2)), false}, // 1025
        {with(22, std::string("\x01\x04", 2)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DepthPacket::decode(c.bytes).has_value(), c.accepted);
    }
}

TEST(TZCF, HeaderAndFlags)
{
    auto f = TZCF::frame(9, 640, 480, "JPEG", true, true);
    ASSERT_TRUE(f);
    // Sixteen header bytes come first, followed by the four payload bytes unchanged.
    EXPECT_EQ(f->size(), 20u);
    EXPECT_EQ(f->substr(0, 4), "TZCF");
    EXPECT_EQ(at<std::uint8_t>(*f, 4), 1);
    EXPECT_EQ(at<std::uint8_t>(*f, 5), 1);
    EXPECT_EQ(at<std::uint32_t>(*f, 8), 9u);
    EXPECT_EQ(at<std::uint16_t>(*f, 12), 640);
    EXPECT_EQ(at<std::uint16_t>(*f, 14), 480);
    EXPECT_EQ(f->substr(16), "JPEG");
    // Bit 0 follows the first bool and bit 1 is the inverse of the second: true, true gives 1,
    // false, false gives 2, and true, false gives 3.
    EXPECT_EQ(at<std::uint8_t>(*TZCF::frame(0, 1, 1, "", false, false), 5), 2);
    EXPECT_EQ(at<std::uint8_t>(*TZCF::frame(0, 1, 1, "", true, false), 5), 3);
    EXPECT_FALSE(TZCF::frame(0, 65536, 1, "", false, false));
    EXPECT_FALSE(TZCF::frame(0, 1, -1, "", false, false));
}

// --- Grid builder ---------------------------------------------------------------------------------

TEST(DepthGridBuilder, Rotations)
{
    // Angles are brought into 0 to 270 in quarter turns: -90 + 360 = 270, 450 - 360 = 90, and 100
    // snaps to 90. Upright means 90 exactly, so 270 does not count.
    EXPECT_EQ(DepthGridBuilder::rotated(1, 1, -90, 5).rotationDegrees, 270);
    EXPECT_FALSE(DepthGridBuilder::rotated(1, 1, -90, 5).rotateUpright());
    EXPECT_EQ(DepthGridBuilder::rotated(1, 1, 100, 5).rotationDegrees, 90);
    EXPECT_EQ(DepthGridBuilder::rotated(1, 1, 450, 5).rotationDegrees, 90);
    // INT64_MIN has no positive counterpart, so negating it would overflow; the test asks just for
    // a whole quarter turn.
    EXPECT_EQ(DepthGridBuilder::rotated(1, 1, INT64_MIN, 5).rotationDegrees % 90, 0);
    EXPECT_EQ(DepthGridBuilder::upright(1, 1, true, 5).rotationDegrees, 90);
    auto b = DepthGridBuilder::upright(1, 1, true, 5);
    b.setRotateUpright(false);
    EXPECT_EQ(b.rotationDegrees, 0);
}

TEST(DepthGridBuilder, CellsAndIntrinsics)
{
    // A 4 x 3 depth map sampled onto a 4 x 3 grid: every cell maps to its own sample.
    std::vector<float> depth(12, 1.0f);
    // One sample differs from the rest, so its 500 mm can be followed through the turn.
    depth[0] = 0.5f;
    auto red = [](float, float) { return DepthGridBuilder::RGB{255, 0, 0}; };
    auto upright =
        DepthGridBuilder::upright(4, 3, true, 5).build(1, 2.0, depth, 4, 3, std::nullopt, 40, 30, 20, 10, 8, 6, red);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->w, 3);
    EXPECT_EQ(upright->h, 4);
    EXPECT_EQ(upright->depthMm[0 * 3 + 2], 500); // source row 0, column 0 lands at row 0, column 2
    // No confidence map was passed, and a usable cell then reads 2.
    EXPECT_EQ(upright->conf[2], 2);
    EXPECT_EQ(upright->rgb565[2], 0xF800);
    // kx = 0.5, ky = 0.5: fx' 20, fy' 15, cx' 10, cy' 5; turned a quarter.
    EXPECT_EQ(upright->fx, 15.0f);
    EXPECT_EQ(upright->fy, 20.0f);
    EXPECT_EQ(upright->cx, 3.0f - 5.0f);
    EXPECT_EQ(upright->cy, 10.0f);

    struct Case {
        int degrees;
        std::size_t index; // where source (0, 0) lands
        float fx, fy, cx, cy;
    };
    // A half turn sends the first sample to the last cell, 11. At 270 degrees the grid is 3 wide
    // and 4 high, and the sample lands in row 3, column 0, which is index 9. The centre moves with
    // it: cx becomes the old cy of 5, and cy becomes 4 - 10 = -6.
    for (auto c :
         {Case{0, 0, 20, 15, 10, 5}, Case{180, 11, 20, 15, 4 - 10, 3 - 5}, Case{270, 3 * 3, 15, 20, 5, 4 - 10}}) {
        auto p = DepthGridBuilder::rotated(4, 3, c.degrees, 5)
                     .build(1, 0, depth, 4, 3, std::nullopt, 40, 30, 20, 10, 8, 6, red);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->depthMm[c.index], 500) << c.degrees;
        EXPECT_EQ(p->fx, c.fx) << c.degrees;
        EXPECT_EQ(p->fy, c.fy) << c.degrees;
        EXPECT_EQ(p->cx, c.cx) << c.degrees;
        EXPECT_EQ(p->cy, c.cy) << c.degrees;
        EXPECT_EQ(p->pose, std::vector<float>(DepthPacket::identityPose.begin(), DepthPacket::identityPose.end()));
    }
}

TEST(DepthGridBuilder, UnusableDepthAndLimits)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The range limit is 100 metres, so the first five samples are unusable. 70 m is 70000 mm and
    // is capped at 65535. 0.0004 m rounds to 0 mm yet still counts as usable, keeping its
    // confidence and colour.
    std::vector<float> depth = {0, -1, inf, nan, 100.001f, 70, 0.0004f, 2};
    std::vector<std::uint8_t> conf = {9, 9, 9, 9, 9, 9, 9, 7};
    int calls = 0;
    auto colour = [&](float, float) {
        ++calls;
        return DepthGridBuilder::RGB{0, 0, 255};
    };
    auto p = DepthGridBuilder::upright(8, 1, false, 100).build(0, 0, depth, 8, 1, conf, 1, 1, 1, 1, 8, 1, colour);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->depthMm, (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 65535, 0, 2000}));
    EXPECT_EQ(p->conf, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 9, 9, 7}));
    EXPECT_EQ(p->rgb565, (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0x1F, 0x1F, 0x1F}));
    // The colour callback runs for the three usable cells and is skipped for the others.
    EXPECT_EQ(calls, 3);

    auto build = [&](DepthGridBuilder b, std::int64_t dw, std::int64_t dh,
                     std::optional<std::span<const std::uint8_t>> c) {
        return b.build(0, 0, depth, dw, dh, c, 1, 1, 1, 1, 1, 1, colour).has_value();
    };
    EXPECT_FALSE(build(DepthGridBuilder::upright(-1, 1, false, 1), 8, 1, std::nullopt));
    EXPECT_FALSE(build(DepthGridBuilder::upright(65536, 1, false, 1), 8, 1, std::nullopt));
    EXPECT_FALSE(build(DepthGridBuilder::upright(1, 1, false, 1), 0, 1, std::nullopt));
    // The map has eight samples, so a 9 x 1 claim would read past its end. The INT64_MAX x 2 case
    // below must be refused without the product wrapping to something small.
    EXPECT_FALSE(build(DepthGridBuilder::upright(1, 1, false, 1), 9, 1, std::nullopt));
    EXPECT_FALSE(build(DepthGridBuilder::upright(1, 1, false, 1), INT64_MAX, 2, std::nullopt));
    std::vector<std::uint8_t> shortConf(3);
    EXPECT_FALSE(build(DepthGridBuilder::upright(1, 1, false, 1), 8, 1, shortConf));
    // An empty grid still builds, although the packet decoder refuses a zero side.
    EXPECT_TRUE(build(DepthGridBuilder::upright(0, 0, false, 1), 8, 1, std::nullopt));
}

} // namespace
} // namespace tazu
