/*
 * Pins the WAV header for 24-bit stereo at 48000 Hz, the data sizes it accepts, and the packing of
 * 32-bit samples into three bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tazu/kit/export/WAV.hpp"

using namespace tazu;

namespace {

using namespace std::string_literals;

TEST(WAV, HeaderBytes)
{
    // The RIFF size is 36 + 600 = 636 (0x27C), the byte rate 48000 * 6 = 288000. The literal is
    // split before "data" because \x00 would otherwise take the d and a as hex digits.
    EXPECT_EQ(WAV::header(600), "RIFF\x7C\x02\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xBB\x00\x00"
                                "\x00\x65\x04\x00\x06\x00\x18\x00"
                                "data\x58\x02\x00\x00"s);
    EXPECT_EQ(WAV::header(0)->size(), WAV::headerBytes);
}

TEST(WAV, RefusesSizesTheRIFFFieldCannotHold)
{
    // One more 6-byte frame than the maximum makes the RIFF size 4294967298, just past the 32-bit
    // limit of 4294967295.
    const std::pair<std::uint64_t, bool> cases[] = {
        {WAV::maxDataBytes, true},
        {WAV::maxDataBytes + 6, false},
        {std::uint64_t{1} << 32, false},
        {7, false}, // part of a sample frame
    };
    for (const auto& [bytes, fits] : cases) {
        EXPECT_EQ(WAV::header(bytes).has_value(), fits) << bytes;
    }
    EXPECT_EQ(WAV::header(WAV::maxDataBytes)->substr(4, 4), "\xFC\xFF\xFF\xFF"s); // 36 + 4294967256
}

TEST(WAV, PacksTheTopThreeBytes)
{
    const std::int32_t samples[] = {0x12345678, -1, INT32_MIN, 0x000000FF};
    std::vector<std::uint8_t> out(12);
    WAV::pack24(samples, 4, out.data());
    // The low byte is cut off, not rounded, so 0x000000FF becomes 0.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0, 0, 0}));
}

} // namespace
