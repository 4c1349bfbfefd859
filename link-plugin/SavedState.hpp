#pragma once
// The "TZL1" saved-state stream that the processor writes into the host's project and that both the
// processor and the controller read back: magic, count, then count doubles, all little-endian.
#include <array>
#include <optional>

#include "link-plugin/LinkParams.hpp"
#include "link-plugin/vst3/Base.hpp"

namespace tazu {

struct SavedState {
    std::array<double, kParamCount> values{};
    int count = 0; // values present in the stream, at most eight; the rest keep their current values
};

// Reads the whole stream before anything is applied: nothing when there is no stream, the magic is
// foreign or the stream ends before its last value. Values beyond the eighth are read and ignored.
std::optional<SavedState> readSavedState(vst3::IBStream* stream);

// Writes the magic, the count 8 and the eight values; false when the stream refuses any byte.
bool writeSavedState(vst3::IBStream* stream, const std::array<double, kParamCount>& values);

// A stored value within 0 to 1; not a number becomes 0.
double clampUnit(double v);

} // namespace tazu
