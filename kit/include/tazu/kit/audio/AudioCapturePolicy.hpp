#pragma once
// The two pure decisions of native audio capture: which backend a system version gets, and which
// running programs the user is offered as capture targets, in which order.
#include <cstdint>
#include <vector>

#include "tazu/kit/audio/AudioCapture.hpp"

namespace tazu::AudioCapturePolicy {

struct OSVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0; // never looked at
};

AudioCaptureBackend selectBackend(OSVersion version);

// Drops pids ≤ 0, selfPid and blank names; keeps one row per pid (the first audio-active row, else
// the first row); sorts audio-active first, then by name without regard to case in the current
// collation locale, then by pid.
std::vector<AudioProcessEntry> curateAppList(const std::vector<AudioProcessEntry>& rows, std::int32_t selfPid);

// Orders two names as the list does: case-folded, then collated in the current locale.
int compareNames(const std::string& a, const std::string& b);

} // namespace tazu::AudioCapturePolicy
