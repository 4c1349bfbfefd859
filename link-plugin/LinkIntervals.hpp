#pragma once
// Interval checks of the sender thread on the monotonic clock: nanosecond units and the "never"
// time that every check treats as long past. Only the sender's sources include this.
#include <climits>
#include <cstdint>

namespace tazu {

inline constexpr std::int64_t kNever = INT64_MIN;
inline constexpr std::int64_t kMs = 1'000'000;

// True when `interval` has passed since `since`, or when `since` is kNever.
inline bool elapsed(std::int64_t since, std::int64_t now, std::int64_t interval)
{
    return since == kNever || now - since >= interval;
}

} // namespace tazu
