/*
 * Converts NV12 and RGBA frames to BGRA, and draws an NV12 test picture. Each converter takes a
 * path: the AVX2 code handles whole blocks of 32 pixels and the scalar code finishes what is left,
 * or does everything when AVX2 isn't chosen. For NV12, the chroma terms of a row are worked out
 * once and reused by the luma rows that share it. referencePixel does the same conversion in
 * double precision for a single pixel. Buffers are tightly packed, without row padding, and the
 * caller must size them.
 */
#include "tazu/kit/video/FrameConversion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

namespace tazu::FrameConversion {
namespace {

// Weights of the chroma distance in each channel: kr takes V into red, kb takes U into blue, and
// green subtracts kgu of U and kgv of V. Luma is used unscaled. The tables, the AVX2 constants and
// referencePixel all draw on these values, so a change here reaches every path.
constexpr double kr = 1.5748, kgu = 0.1873, kgv = 0.4681, kb = 1.8556;
// Halfway between two bytes, so no chroma byte gives a zero distance: 128 is 0.5 above, and its
// red term 0.7874 and blue term 0.9278 both round to 1.
constexpr double chromaCentre = 127.5;

// Sums can leave the byte range on either side, and a bare cast would wrap: 260 would become 4
// instead of 255.
std::uint8_t clampByte(long value)
{
    return static_cast<std::uint8_t>(std::clamp<long>(value, 0, 255));
}

// Integer tables of the chroma terms. Red and blue add a whole number to the luma, so rounding the
// term alone rounds the sum exactly; green adds two terms kept with 16 fraction bits.
struct Tables {
    // The largest term, 1.8556 * 127.5 = 236.6, rounds to 237 and fits int16 easily. The green
    // terms carry a factor of 65536 and need int32.
    std::array<std::int16_t, 256> red{}, blue{};
    std::array<std::int32_t, 256> greenU{}, greenV{};

    Tables()
    {
        for (int c = 0; c < 256; ++c) {
            red[c] = static_cast<std::int16_t>(std::lround(kr * (c - chromaCentre)));
            blue[c] = static_cast<std::int16_t>(std::lround(kb * (c - chromaCentre)));
            greenU[c] = static_cast<std::int32_t>(std::lround(-kgu * (c - chromaCentre) * 65536.0));
            greenV[c] = static_cast<std::int32_t>(std::lround(-kgv * (c - chromaCentre) * 65536.0));
        }
    }
};

const Tables& tables()
{
    // Built on first use; the language makes this initialisation happen once even when threads
    // race for it.
    static const Tables t;
    return t;
}

// One row: `uv` is the row's chroma (`pairs` U-V pairs), or null for neutral chroma.
void nv12RowScalar(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t pairs, std::uint32_t from,
                   std::uint32_t width, std::uint8_t* out)
{
    const auto& t = tables();
    // Starting at `from` lets this finish a row whose first pixels the AVX2 code has written. When
    // they are all done the loop doesn't run.
    for (std::uint32_t x = from; x < width; ++x) {
        long luma = y[x];
        std::uint8_t* px = out + std::size_t{x} * 4;
        if (uv == nullptr) {
            px[0] = px[1] = px[2] = static_cast<std::uint8_t>(luma);
        } else {
            // With an odd width the last pixel has no pair of its own and reuses the last one: at
            // width 5 there are 2 pairs, and x = 4 gives 2, cut to 1. A non-null uv needs at least
            // one pair, or pairs - 1 would wrap.
            auto pair = std::min(x / 2, pairs - 1);
            auto u = uv[pair * 2], v = uv[pair * 2 + 1];
            px[0] = clampByte(luma + t.blue[u]);
            // 32768 is one half in 16 fraction bits, so the shift rounds the sum to the nearest
            // whole number. For u = v = 255 the terms add up to about -83.56, which becomes -84,
            // and luma 100 gives 16.
            px[1] = clampByte(luma + ((t.greenU[u] + t.greenV[v] + 32768) >> 16));
            px[2] = clampByte(luma + t.red[v]);
        }
        px[3] = 255;
    }
}

// Chroma terms of 16 pairs as 16 int16 in pixel-pair order.
__attribute__((target("avx2"), always_inline)) inline __m256i term16(__m256i a, __m256i b)
{
    // The pack works within each 128-bit half and leaves a0-3, b0-3, a4-7, b4-7. 0xD8 swaps the
    // two middle quarters, giving a0-7 and then b0-7.
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// luma + term for 32 pixels (each term serves two), saturated, in pixel order.
__attribute__((target("avx2"), always_inline)) inline __m256i channel(__m256i yLow, __m256i yHigh, __m256i term)
{
    // Unpacking a term vector with itself doubles each term. It also works per half, so the low
    // result serves pixels 0-7 and 16-23, the same ones yLow holds.
    __m256i low = _mm256_adds_epi16(yLow, _mm256_unpacklo_epi16(term, term));
    __m256i high = _mm256_adds_epi16(yHigh, _mm256_unpackhi_epi16(term, term));
    // Packing clamps to 0-255 and, being per half too, puts the pixels back in order 0-31 without
    // a permute.
    return _mm256_packus_epi16(low, high);
}

// Storage for one vector of chroma terms (a vector of __m256i would lose the alignment).
struct alignas(32) TermBlock {
    // 32 bytes, the size of one __m256i, so an array of these can be read through __m256i pointers
    // with aligned loads.
    std::int16_t terms[16];
};

// The chroma terms (red, green, blue; 16 int16 each) of one chroma row, 16 pairs per block: the two
// luma rows that share the chroma row reuse them.
__attribute__((target("avx2,fma"))) void chromaTermsAVX2(const std::uint8_t* uv, std::uint32_t blocks, __m256i* terms)
{
    const __m256i deinterleave = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8,
                                                  10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256 cr = _mm256_set1_ps(static_cast<float>(kr));
    // The centre is folded into a constant: kr * (v - 127.5) equals v * kr - kr * 127.5, which is
    // a single fused multiply-add.
    const __m256 cr0 = _mm256_set1_ps(static_cast<float>(-kr * chromaCentre));
    const __m256 cb = _mm256_set1_ps(static_cast<float>(kb));
    const __m256 cb0 = _mm256_set1_ps(static_cast<float>(-kb * chromaCentre));
    const __m256 cgu = _mm256_set1_ps(static_cast<float>(-kgu));
    const __m256 cgv = _mm256_set1_ps(static_cast<float>(-kgv));
    const __m256 cg0 = _mm256_set1_ps(static_cast<float>((kgu + kgv) * chromaCentre));
    for (std::uint32_t block = 0; block < blocks; ++block) {
        __m256i chroma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + std::size_t{block} * 32));
        // The shuffle gathers the U bytes before the V bytes in each half. The permute then joins
        // the halves, leaving 16 U in the low half and 16 V in the high half.
        chroma = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(chroma, deinterleave), 0xD8);
        __m128i u = _mm256_castsi256_si128(chroma);
        __m128i v = _mm256_extracti128_si256(chroma, 1);
        __m256 u0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(u));
        // Only the lowest 8 bytes are widened by the conversion, so pairs 8-15 are first shifted
        // down.
        __m256 u1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(u, 8)));
        __m256 v0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
        __m256 v1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
        // Three vectors per block, in the order red, green, blue. nv12RowAVX2 reads them at the
        // same offsets.
        __m256i* out = terms + std::size_t{block} * 3;
        out[0] =
            term16(_mm256_cvtps_epi32(_mm256_fmadd_ps(v0, cr, cr0)), _mm256_cvtps_epi32(_mm256_fmadd_ps(v1, cr, cr0)));
        out[1] = term16(_mm256_cvtps_epi32(_mm256_fmadd_ps(u0, cgu, _mm256_fmadd_ps(v0, cgv, cg0))),
                        _mm256_cvtps_epi32(_mm256_fmadd_ps(u1, cgu, _mm256_fmadd_ps(v1, cgv, cg0))));
        out[2] =
            term16(_mm256_cvtps_epi32(_mm256_fmadd_ps(u0, cb, cb0)), _mm256_cvtps_epi32(_mm256_fmadd_ps(u1, cb, cb0)));
    }
}

// 32 pixels (one block of chroma terms) per step.
__attribute__((target("avx2"))) void nv12RowAVX2(const std::uint8_t* y, const __m256i* terms, std::uint32_t blocks,
                                                 std::uint8_t* out)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i opaque = _mm256_set1_epi8(static_cast<char>(0xff));
    for (std::uint32_t block = 0; block < blocks; ++block) {
        const std::size_t x = std::size_t{block} * 32;
        const __m256i* t = terms + std::size_t{block} * 3;
        __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
        __m256i yLow = _mm256_unpacklo_epi8(luma, zero);  // pixels 0-7 | 16-23
        __m256i yHigh = _mm256_unpackhi_epi8(luma, zero); // pixels 8-15 | 24-31
        // These loads demand 32-byte alignment, which TermBlock provides. The luma and output
        // accesses are unaligned because rows can start anywhere.
        __m256i r = channel(yLow, yHigh, _mm256_load_si256(t + 0));
        __m256i g = channel(yLow, yHigh, _mm256_load_si256(t + 1));
        __m256i b = channel(yLow, yHigh, _mm256_load_si256(t + 2));

        // Bytes are paired as B-G and R-A, then those pairs are interleaved as 16-bit units, which
        // yields B, G, R, A in memory.
        __m256i bgLow = _mm256_unpacklo_epi8(b, g), bgHigh = _mm256_unpackhi_epi8(b, g);
        __m256i raLow = _mm256_unpacklo_epi8(r, opaque), raHigh = _mm256_unpackhi_epi8(r, opaque);
        __m256i p0 = _mm256_unpacklo_epi16(bgLow, raLow);   // pixels 0-3 | 16-19
        __m256i p1 = _mm256_unpackhi_epi16(bgLow, raLow);   // 4-7 | 20-23
        __m256i p2 = _mm256_unpacklo_epi16(bgHigh, raHigh); // 8-11 | 24-27
        __m256i p3 = _mm256_unpackhi_epi16(bgHigh, raHigh); // 12-15 | 28-31
        auto* dst = reinterpret_cast<__m256i*>(out + x * 4);
        // The unpacks kept pixels 16-31 in the upper halves. 0x20 joins two lower halves and 0x31
        // two upper ones, so the four stores run 0-7, 8-15, 16-23, 24-31.
        _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
        _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
        _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    }
}

// Swaps red and blue and keeps alpha; `from` and `count` are pixel numbers. The input and output
// must not be the same buffer, since byte 0 is overwritten before it would be read for byte 2.
void rgbaPixelsScalar(const std::uint8_t* in, std::size_t from, std::size_t count, std::uint8_t* out)
{
    for (std::size_t i = from; i < count; ++i) {
        out[i * 4 + 0] = in[i * 4 + 2];
        out[i * 4 + 1] = in[i * 4 + 1];
        out[i * 4 + 2] = in[i * 4 + 0];
        out[i * 4 + 3] = in[i * 4 + 3];
    }
}

// Returns how many pixels were converted, a multiple of 32, so the scalar loop can go on from
// there: of 100 pixels it does 96.
__attribute__((target("avx2"))) std::size_t rgbaPixelsAVX2(const std::uint8_t* in, std::size_t count, std::uint8_t* out)
{
    // The shuffle can't move bytes between 128-bit halves, and needn't: four whole pixels fit in
    // each.
    const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                          10, 9, 8, 11, 14, 13, 12, 15);
    const std::size_t end = count / 32 * 32;
    for (std::size_t i = 0; i < end; i += 32) {
        const auto* src = reinterpret_cast<const __m256i*>(in + i * 4);
        auto* dst = reinterpret_cast<__m256i*>(out + i * 4);
        __m256i a = _mm256_loadu_si256(src + 0), b = _mm256_loadu_si256(src + 1);
        __m256i c = _mm256_loadu_si256(src + 2), d = _mm256_loadu_si256(src + 3);
        _mm256_storeu_si256(dst + 0, _mm256_shuffle_epi8(a, swap));
        _mm256_storeu_si256(dst + 1, _mm256_shuffle_epi8(b, swap));
        _mm256_storeu_si256(dst + 2, _mm256_shuffle_epi8(c, swap));
        _mm256_storeu_si256(dst + 3, _mm256_shuffle_epi8(d, swap));
    }
    return end;
}

} // namespace

Path bestPath()
{
    static const Path path = [] {
        __builtin_cpu_init();
        // Both features are required because chromaTermsAVX2 is compiled for FMA as well. The
        // converters don't check the CPU themselves, so a caller passing Path::avx2 must know it
        // is supported.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Path::avx2 : Path::scalar;
    }();
    return path;
}

// Expects width * height luma bytes followed by height / 2 rows of width / 2 U-V pairs, and writes
// width * 4 bytes per row. A frame less than 2 pixels wide or high has no chroma and comes out
// grey.
void nv12ToBGRA(const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra, Path path)
{
    const std::uint32_t pairs = width / 2, chromaRows = height / 2;
    const std::uint8_t* chroma = nv12 + std::size_t{width} * height;
    const bool hasChroma = pairs > 0 && chromaRows > 0;
    // Only full groups of 16 pairs go to AVX2: width 100 has 50 pairs, so 3 blocks cover 96 pixels
    // and the scalar code does the last 4.
    const std::uint32_t blocks = path == Path::avx2 && hasChroma ? pairs / 16 : 0;
    std::vector<TermBlock> terms(std::size_t{blocks} * 3);
    // No chroma row has number -1, so the first row always computes its terms.
    std::int64_t termsRow = -1;
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* y = nv12 + std::size_t{row} * width;
        const std::uint8_t* uv = nullptr;
        std::uint32_t chromaRow = 0;
        if (hasChroma) {
            // An odd height leaves a last luma row without chroma of its own, which reuses the
            // last chroma row: of 5 rows, row 4 gives 2, cut to 1.
            chromaRow = std::min(row / 2, chromaRows - 1);
            uv = chroma + std::size_t{chromaRow} * pairs * 2;
        }
        std::uint8_t* out = bgra + std::size_t{row} * width * 4;
        if (blocks > 0) {
            // Row pairs such as 0 and 1 share a chroma row, so the second one skips the costlier
            // step.
            if (termsRow != chromaRow) {
                chromaTermsAVX2(uv, blocks, reinterpret_cast<__m256i*>(terms.data()));
                termsRow = chromaRow;
            }
            nv12RowAVX2(y, reinterpret_cast<const __m256i*>(terms.data()), blocks, out);
        }
        nv12RowScalar(y, uv, pairs, blocks * 32, width, out);
    }
}

void rgbaToBGRA(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra, Path path)
{
    const std::size_t count = std::size_t{width} * height;
    std::size_t done = path == Path::avx2 ? rgbaPixelsAVX2(rgba, count, bgra) : 0;
    rgbaPixelsScalar(rgba, done, count, bgra);
}

// Draws a vertical luma ramp with a bright bar, 120 pixels wide where it fits, and fills the frame
// with one chroma colour. The phase, in radians, moves the bar from side to side and turns the
// colour.
void testPattern(std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, float phase)
{
    if (width == 0 || height == 0) {
        return;
    }
    if (!std::isfinite(phase)) {
        phase = 0; // sine and cosine would be NaN, and the bar's column with them
    }
    const float s = std::sin(phase), c = std::cos(phase);
    // The bar's travel, kept at 1 or more for narrow frames. At width 1920 it is 1800, and phase 0
    // puts the bar at columns 900 to 1019.
    const auto span = static_cast<float>(std::max<std::int64_t>(std::int64_t{width} - 120, 1));
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>((s * 0.5f + 0.5f) * span), 0, width - 1);
    const auto right = std::min<std::int64_t>(left + 120, width);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* line = nv12 + std::size_t{row} * width;
        // The ramp starts at 48 and stays below 208; row 540 of 1080 gets 128. The product is
        // taken in 64 bits so that tall frames can't overflow it.
        std::memset(line, 48 + static_cast<int>(std::uint64_t{160} * row / height), width);
        std::memset(line + left, 235, static_cast<std::size_t>(right - left));
    }
    const auto u = static_cast<std::uint8_t>(std::clamp(static_cast<int>(80.0f * c + 128.0f), 0, 255));
    const auto v = static_cast<std::uint8_t>(std::clamp(static_cast<int>(80.0f * s + 128.0f), 0, 255));
    std::uint8_t* chroma = nv12 + std::size_t{width} * height;
    const std::size_t pairs = std::size_t{width / 2} * (height / 2);
    for (std::size_t i = 0; i < pairs; ++i) {
        chroma[i * 2] = u;
        chroma[i * 2 + 1] = v;
    }
}

// Each channel is computed in double precision and rounded once, without tables or fixed-point
// terms. The result is listed in B, G, R, A order.
BGRA referencePixel(std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    const double du = u - chromaCentre, dv = v - chromaCentre;
    return {clampByte(std::lround(y + kb * du)), clampByte(std::lround(y - kgu * du - kgv * dv)),
            clampByte(std::lround(y + kr * dv)), 255};
}

} // namespace tazu::FrameConversion
