#pragma once
// Conversion of posted frames into the BGRA pixels the frame-sharing output publishes, and the
// synthetic test picture. NV12 is read as BT.709 with full-range luma (no offset, no scaling) and
// chroma centred at 127.5 (0.5 of the 8-bit range); results are rounded to the nearest value and
// clamped. Pure functions; any thread.
//
// Each conversion has a scalar reference built on integer tables and a vector path chosen at run
// time from what the processor offers; both give the reference's red and blue exactly and its
// green within 1.
#include <cstddef>
#include <cstdint>

namespace tazu::FrameConversion {

enum class Path { scalar, avx2 };

// The vector path this processor runs, or scalar.
Path bestPath();

// NV12 (luma plane, then width/2 × height/2 U-V pairs) into width × height BGRA pixels with rows of
// width × 4 bytes. An odd last column or row takes the last chroma pair; a frame one pixel wide or
// high has no chroma plane and comes out grey (chroma neutral).
void nv12ToBGRA(const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra,
                Path path = bestPath());

// RGBA into BGRA, pixel for pixel (alpha kept).
void rgbaToBGRA(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra,
                Path path = bestPath());

// The NV12 test picture for a phase in radians: luma rows from 48 at the top towards 208, a
// 120-pixel bar of luma 235 that sweeps across with the phase, and one tint for every chroma pair
// that circles the colour wheel. `nv12` holds the frame's NV12 byte count.
void testPattern(std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, float phase);

// One pixel by the double-precision definition (for tests and the benchmarks' checks).
struct BGRA {
    std::uint8_t b, g, r, a;
    bool operator==(const BGRA&) const = default;
};
BGRA referencePixel(std::uint8_t y, std::uint8_t u, std::uint8_t v);

} // namespace tazu::FrameConversion
