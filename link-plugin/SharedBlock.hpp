#pragma once
// What the host's audio thread hands the sender thread: timing, parameter values and a ring of
// short MIDI messages.
#include <array>
#include <atomic>
#include <cstdint>

#include "link-plugin/LinkParams.hpp"

namespace tazu {
inline constexpr std::uint32_t kMidiRingSize = 64;

// Written by the host's audio thread, read by the sender thread; every field is atomic and nothing
// in here ever waits.
struct SharedBlock {
    std::atomic<double> tempo{0.0};            // 0 when the host marks it invalid
    std::atomic<double> projectTimeMusic{0.0}; // quarter notes at the start of the last block
    std::atomic<std::int64_t> stampNs{0};      // monotonic time of the last timing store; 0 before any
    std::atomic<std::uint8_t> playing{0};
    std::atomic<std::uint8_t> musicTimeValid{0};
    std::array<std::atomic<float>, kParamCount> params;  // normalised, in parameter order
    std::atomic<std::uint32_t> midiWrite{0};             // audio thread only
    std::atomic<std::uint32_t> midiRead{0};              // sender only
    std::array<std::uint32_t, kMidiRingSize> midiRing{}; // status | data1 << 8 | data2 << 16

    SharedBlock();

    // Audio thread: queues one short MIDI message; false (message dropped) when 63 already wait.
    bool pushMidi(std::uint32_t message);
    // Sender thread: takes the oldest waiting message; false when none waits.
    bool popMidi(std::uint32_t& message);
};

static_assert(std::atomic<double>::is_always_lock_free && std::atomic<float>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

} // namespace tazu
