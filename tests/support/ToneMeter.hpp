#pragma once
// How strongly a frequency is present in a block of samples (Goertzel), relative to the block's
// own energy: near 1 for a pure tone at that frequency, near 0 when it is absent.
#include <cmath>
#include <vector>

namespace tazu::test {

inline double toneShare(const std::vector<float>& samples, double hz, double rate)
{
    if (samples.empty()) {
        return 0;
    }
    double coeff = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (float x : samples) {
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(x) * x;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (energy <= 0) {
        return 0;
    }
    // A pure sine of N samples has Goertzel power (N·A/2)² and energy N·A²/2.
    return power / (energy * static_cast<double>(samples.size()) / 2);
}

} // namespace tazu::test
