#pragma once
// The level of one drained block: the largest absolute sample of both planes, and that peak in
// dBFS (−120 for silence, a peak of 0.000001 or less counting as silence).
#include <cstdint>

namespace tazu::AudioLevel {

float peak(const float* left, const float* right, std::int64_t frames);
double dbfs(float peak);

} // namespace tazu::AudioLevel
