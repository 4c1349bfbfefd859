#pragma once
// The one WAV form the export writes: 48 kHz, 2 channels, 24-bit signed little-endian PCM, format
// tag 1, block align 6, a 44-byte header (RIFF, "fmt " of 16 bytes, "data").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tazu::WAV {

inline constexpr int sampleRate = 48000;
inline constexpr int channels = 2;
inline constexpr int blockAlign = 6;
inline constexpr std::size_t headerBytes = 44;
// The RIFF size field (32 bits) holds 36 + the data's size; whole sample frames only.
inline constexpr std::uint64_t maxDataBytes = (0xFFFFFFFFull - 36) / blockAlign * blockAlign;

// The header for that many bytes of samples; nothing past maxDataBytes or for part of a frame.
std::optional<std::string> header(std::uint64_t dataBytes);

// The top three bytes of each 32-bit sample, little-endian: count × 3 bytes into `out`.
void pack24(const std::int32_t* samples, std::size_t count, std::uint8_t* out);

} // namespace tazu::WAV
