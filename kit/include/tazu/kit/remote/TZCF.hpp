#pragma once
// The camera packet "TZCF": a 16-byte little-endian header in front of one JPEG frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazu::TZCF {

inline constexpr std::string_view magic = "TZCF";
inline constexpr std::size_t headerSize = 16;

// Flags: bit 0 mirrored, bit 1 set when switchToVideo is false. Nothing when a side is outside
// 0...65535.
std::optional<std::string> frame(std::uint32_t seq, std::int64_t w, std::int64_t h, std::string_view jpeg,
                                 bool mirrored, bool switchToVideo);

} // namespace tazu::TZCF
