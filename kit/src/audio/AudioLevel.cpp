#include "tazu/kit/audio/AudioLevel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tazu::AudioLevel {

namespace {

// Four floats at once (the width every x86-64 and ARM64 processor has), written with the compiler's
// vector types: the per-lane choice below is exactly std::max's (a < b ? b : a), which the compiler
// does not turn into vector code by itself.
using Floats = float __attribute__((vector_size(16)));
using Bits = std::uint32_t __attribute__((vector_size(16)));
constexpr std::int64_t width = 4;

Floats load(const float* samples)
{
    Floats v;
    std::memcpy(&v, samples, sizeof v);
    return v;
}

Floats magnitude(Floats v)
{
    Bits bits;
    std::memcpy(&bits, &v, sizeof v);
    bits &= 0x7FFFFFFFu;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

Floats larger(Floats a, Floats b)
{
    return a < b ? b : a;
}

Floats blockPeak(const float* left, const float* right)
{
    return larger(magnitude(load(left)), magnitude(load(right)));
}

} // namespace

float peak(const float* left, const float* right, std::int64_t frames)
{
    // A NaN sample never wins: std::max keeps its first argument when the comparison is false.
    // Two running maxima, so that consecutive steps do not wait on each other.
    Floats even = {}, odd = {};
    std::int64_t i = 0;
    for (; i + 2 * width <= frames; i += 2 * width) {
        even = larger(even, blockPeak(left + i, right + i));
        odd = larger(odd, blockPeak(left + i + width, right + i + width));
    }
    Floats lanes = larger(even, odd);
    float result = 0;
    for (std::int64_t k = 0; k < width; ++k) {
        result = std::max(result, lanes[k]);
    }
    for (; i < frames; ++i) {
        result = std::max(result, std::max(std::fabs(left[i]), std::fabs(right[i])));
    }
    return result;
}

double dbfs(float peak)
{
    return peak > 0.000001f ? 20.0 * std::log10(static_cast<double>(peak)) : -120.0;
}

} // namespace tazu::AudioLevel
