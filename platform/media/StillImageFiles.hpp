#pragma once
// Still images as files: PNG (libpng), TIFF (libtiff, LZW) and JPEG (libjpeg-turbo), from a canvas
// of 4-byte pixels (red, green, blue and an ignored fourth byte), rows from the top. The outputs are
// RGB without alpha. Every function reports failure as a value; none throws or exits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tazu::StillImageFiles {

// The longest side a JPEG can have (libjpeg's limit).
inline constexpr std::int64_t maxJPEGSide = 65500;

// Writes an RGB PNG with the resolution in its pHYs chunk (pixels per metre, left out when the dpi
// gives no positive whole number). Any side up to the format's 2^31 - 1 is written. On failure the
// reason (the system's error text, or the encoder's) is in `error`.
bool writePNG(const std::filesystem::path& file, const std::uint8_t* pixels, std::int64_t w, std::int64_t h, double dpi,
              std::string* error = nullptr);

// Writes an RGB TIFF, LZW-compressed, with the resolution in dots per inch (left out when it does not
// fit the format's number; BigTIFF past 4 GiB). On failure the reason is in `error`.
bool writeTIFF(const std::filesystem::path& file, const std::uint8_t* pixels, std::int64_t w, std::int64_t h,
               double dpi, std::string* error = nullptr);

// The image as a baseline JPEG of the given quality (0…100); nothing when it cannot be made (a side
// longer than JPEG allows, or no memory).
std::optional<std::string> encodeJPEG(const std::uint8_t* pixels, std::int64_t w, std::int64_t h, int quality);

} // namespace tazu::StillImageFiles
