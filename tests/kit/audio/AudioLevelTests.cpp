/*
 * Checks a stereo peak search against a plain loop over generated planes with one loud sample and
 * a few NaNs, then pins the level conversion at silence and at half scale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tazu/kit/audio/AudioLevel.hpp"

using namespace tazu;

namespace {

// Sample by sample, as std::max sees it: a NaN never replaces what is kept.
float referencePeak(const std::vector<float>& left, const std::vector<float>& right)
{
    float result = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Argument order decides what a NaN hides: std::max returns its first argument when the
        // comparison fails, so a NaN on the left drops the whole frame, while one on the right
        // leaves the left sample.
        result = std::max(result, std::max(std::fabs(left[i]), std::fabs(right[i])));
    }
    return result;
}

TEST(AudioLevel, PeakIsTheLargestMagnitudeOfEitherPlaneWhereverItIs)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t frames : {0u, 1u, 7u, 8u, 9u, 255u, 256u, 257u}) {
        for (std::size_t at = 0; at < frames; at += std::max<std::size_t>(1, frames / 5)) {
            SCOPED_TRACE(testing::Message() << frames << " frames, loudest at " << at);
            std::vector<float> left(frames), right(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                left[i] = 0.01f * static_cast<float>(i % 7);
                right[i] = -0.02f * static_cast<float>(i % 5);
            }
            (at % 2 ? right : left)[at] = -0.9f;
            if (frames > 2) {
                // A NaN can land on the loud sample itself: with 7 frames and at = 4, left[7 - 1 -
                // 2] is left[4]. The expected peak is therefore computed, not fixed at 0.9.
                left[frames - 1 - at / 2] = nan;
                right[at / 3] = nan;
            }
            EXPECT_EQ(AudioLevel::peak(left.data(), right.data(), static_cast<std::int64_t>(frames)),
                      referencePeak(left, right));
        }
    }
    float silence[4] = {0, -0.0f, 0, 0};
    EXPECT_EQ(AudioLevel::peak(silence, silence, 4), 0.0f);
    EXPECT_EQ(AudioLevel::dbfs(0.0f), -120.0);
    EXPECT_NEAR(AudioLevel::dbfs(0.5f), -6.0206, 1e-4);
}

} // namespace
