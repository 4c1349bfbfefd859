/*
 * Folds the monotonic clock's seconds and nanoseconds into one 64-bit nanosecond count.
 */
#include "link-plugin/LinkClock.hpp"

#include <time.h>

namespace tazu {

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace tazu
