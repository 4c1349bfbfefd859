#include "tazu/kit/audio/AudioLevel.hpp"

#include <algorithm>
#include <cmath>

namespace tazu::AudioLevel {

float peak(const float* left, const float* right, std::int64_t frames)
{
    // Eight running maxima: a fixed-width inner loop the compiler turns into vector code.
    constexpr std::int64_t width = 8;
    float lanes[width] = {};
    std::int64_t i = 0;
    for (; i + width <= frames; i += width) {
        for (std::int64_t k = 0; k < width; ++k) {
            lanes[k] = std::max(lanes[k], std::max(std::fabs(left[i + k]), std::fabs(right[i + k])));
        }
    }
    float result = 0;
    for (float lane : lanes) {
        result = std::max(result, lane);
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
