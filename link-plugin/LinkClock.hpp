#pragma once
// The clock of the plug-in's timing stamps and the sender's ticks: monotonic nanoseconds.
#include <cstdint>

namespace tazu {

std::int64_t monotonicNs();

} // namespace tazu
