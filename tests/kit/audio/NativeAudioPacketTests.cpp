/*
 * Round-trips audio packets through encode and decode, then feeds decode damaged bytes. A packet
 * is a 24-byte header (magic, rate, frame count, channel count, capture stamp) followed by two
 * planes of floats. The header helper builds that prefix without the encoder, so the tests can set
 * fields the encoder would not write. decode gives an empty optional unless, among other checks,
 * the length matches the frame count exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tazu/kit/audio/NativeAudioPacket.hpp"

using namespace tazu;

namespace {

std::string header(std::uint32_t magic, std::uint32_t rate, std::uint32_t frames, std::uint32_t channels,
                   std::uint64_t stamp)
{
    std::string out(24, '\0');
    // memcpy writes the fields in the machine's own byte order, which agrees with the packet's
    // low-byte-first fields on a little-endian host.
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &rate, 4);
    std::memcpy(out.data() + 8, &frames, 4);
    std::memcpy(out.data() + 12, &channels, 4);
    std::memcpy(out.data() + 16, &stamp, 8);
    return out;
}

TEST(NativeAudioPacket, EncodesTheHeaderAndPlanesAndDecodesThemBack)
{
    std::vector<float> left(256), right(256);
    for (int i = 0; i < 256; ++i) {
        left[i] = static_cast<float>(i) / 256.0f;
        right[i] = -static_cast<float>(i);
    }
    auto bytes = NativeAudioPacket::encodePlanarStereo(left.data(), right.data(), 256, 48000, 0x0102030405060708ull);
    // 24 header bytes + 256 frames * 2 planes * 4 bytes = 2072.
    ASSERT_EQ(bytes.size(), 2072u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x31\x41\x5A\x54", 4));
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    EXPECT_EQ(bytes.substr(12, 4), std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(bytes.substr(16, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    auto decoded = NativeAudioPacket::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 48000u);
    EXPECT_EQ(decoded->frameCount, 256);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->captureUptimeNs, 0x0102030405060708ull);
    EXPECT_EQ(decoded->left, left);
    EXPECT_EQ(decoded->right, right);
}

TEST(NativeAudioPacket, FrameCountsOutsideTheFormatGiveABareHeader)
{
    float sample = 1.0f;
    // The last two do not fit the 32-bit count field: cut to 32 bits, 2^32 becomes 0 and 2^32 + 1
    // becomes 1. Only one float stands behind the pointers, so a count has to be rejected before
    // samples are read.
    const std::int64_t counts[] = {0, -1, std::numeric_limits<std::int64_t>::min(), std::int64_t{1} << 32,
                                   (std::int64_t{1} << 32) + 1};
    for (auto count : counts) {
        SCOPED_TRACE(count);
        auto bytes = NativeAudioPacket::encodePlanarStereo(&sample, &sample, count, 44100, 7);
        EXPECT_EQ(bytes, header(NativeAudioPacket::magic, 44100, 0, 2, 7));
        auto decoded = NativeAudioPacket::decode(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->left.empty());
        EXPECT_TRUE(decoded->right.empty());
    }
}

TEST(NativeAudioPacket, ListFormSendsTheShorterListsLength)
{
    auto bytes =
        NativeAudioPacket::encodePlanarStereo(std::vector<float>(10, 0.5f), std::vector<float>(7, -0.5f), 48000, 1);
    auto decoded = NativeAudioPacket::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->frameCount, 7);
    EXPECT_EQ(bytes.size(), 24u + 8 * 7);
}

TEST(NativeAudioPacket, RefusesMalformedBytes)
{
    auto good =
        NativeAudioPacket::encodePlanarStereo(std::vector<float>(4, 1.0f), std::vector<float>(4, 2.0f), 48000, 9);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the last row (2^29 + 1) * 8 is 2^32 + 8, which wraps to the 8 sample bytes present, so
    // the expected length has to be worked out in more than 32 bits.
    const Case cases[] = {
        {"23 bytes", good.substr(0, 23)},
        {"one channel", header(NativeAudioPacket::magic, 48000, 0, 1, 0)},
        {"other magic", header(0x545A4132, 48000, 0, 2, 0)},
        {"a trailing byte", good + '\0'},
        {"a byte short", good.substr(0, good.size() - 1)},
        // 8·n wraps to 0 in 32 bits: a bare header must not pass for 2^29 frames.
        {"count 2^29 on a bare header", header(NativeAudioPacket::magic, 48000, 1u << 29, 2, 0)},
        {"count 2^32-1 on a bare header", header(NativeAudioPacket::magic, 48000, 0xFFFFFFFFu, 2, 0)},
        {"count 2^29+1 with 8 sample bytes",
         header(NativeAudioPacket::magic, 48000, (1u << 29) + 1, 2, 0) + std::string(8, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(NativeAudioPacket::decode(c.bytes)) << c.what;
    }
}

TEST(NativeAudioPacket, NaNSamplesMakePacketsUnequal)
{
    std::vector<float> nan{std::nanf("")};
    auto a = NativeAudioPacket::decode(NativeAudioPacket::encodePlanarStereo(nan, nan, 48000, 0));
    ASSERT_TRUE(a);
    // Samples compare as floats and NaN differs from itself, so this packet is unequal even to
    // itself. Tests that compare packets need samples without NaN.
    EXPECT_FALSE(*a == *a);
}

} // namespace
