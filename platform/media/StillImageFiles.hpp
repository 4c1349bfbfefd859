#pragma once
// Still images as files: PNG (libpng), TIFF (libtiff, LZW) and JPEG (libjpeg-turbo), from a canvas
// of 4-byte pixels (red, green, blue and an ignored fourth byte), rows from the top. The outputs are
// RGB without alpha. Every function reports failure as a value; none throws or exits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tazu::StillImageFiles {

// Writes an RGB PNG with the resolution in its pHYs chunk (pixels per metre, left out when the dpi
// gives no positive whole number).
bool writePNG(const std::filesystem::path& file, const std::uint8_t* pixels, std::int64_t w, std::int64_t h,
              double dpi);

// Writes an RGB TIFF, LZW-compressed, with the resolution in dots per inch (BigTIFF past 4 GiB).
bool writeTIFF(const std::filesystem::path& file, const std::uint8_t* pixels, std::int64_t w, std::int64_t h,
               double dpi);

// The image as a baseline JPEG of the given quality (0…100); nothing when it cannot be made (a side
// longer than JPEG allows, or no memory).
std::optional<std::string> encodeJPEG(const std::uint8_t* pixels, std::int64_t w, std::int64_t h, int quality);

} // namespace tazu::StillImageFiles
