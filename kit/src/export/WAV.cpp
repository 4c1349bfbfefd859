/*
 * Writes the 44-byte header of a PCM WAV file and packs samples as 24-bit little-endian. The data
 * length goes into the header, so it must be known before the header is built.
 */
#include "tazu/kit/export/WAV.hpp"

namespace tazu::WAV {
namespace {

void append32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void append16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

} // namespace

std::optional<std::string> header(std::uint64_t dataBytes)
{
    // Only whole blocks are accepted, so the data cannot end in the middle of a frame.
    if (dataBytes > maxDataBytes || dataBytes % blockAlign != 0) {
        return std::nullopt;
    }
    std::string out = "RIFF";
    // The 36 is the rest of the header after this field: 44 bytes minus the first 8.
    append32(out, static_cast<std::uint32_t>(36 + dataBytes));
    out += "WAVEfmt ";
    append32(out, 16);
    append16(out, 1); // integer PCM
    append16(out, channels);
    append32(out, sampleRate);
    append32(out, sampleRate * blockAlign);
    append16(out, blockAlign);
    append16(out, 24);
    out += "data";
    append32(out, static_cast<std::uint32_t>(dataBytes));
    return out;
}

void pack24(const std::int32_t* samples, std::size_t count, std::uint8_t* out)
{
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint32_t>(samples[i]);
        // The lowest byte is dropped, so 0x12345678 is stored as 56 34 12.
        out[i * 3] = static_cast<std::uint8_t>(value >> 8);
        out[i * 3 + 1] = static_cast<std::uint8_t>(value >> 16);
        out[i * 3 + 2] = static_cast<std::uint8_t>(value >> 24);
    }
}

} // namespace tazu::WAV
