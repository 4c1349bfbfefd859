/*
 * Passes MIDI messages through a lock-free ring with one writer and one reader, each side
 * advancing only its own index.
 */
#include "link-plugin/SharedBlock.hpp"

namespace tazu {

SharedBlock::SharedBlock()
{
    for (auto& param : params) {
        param.store(0.0f, std::memory_order_relaxed);
    }
    params[0].store(1.0f, std::memory_order_relaxed); // Send starts on
}

bool SharedBlock::pushMidi(std::uint32_t message)
{
    const std::uint32_t write = midiWrite.load(std::memory_order_relaxed);
    const std::uint32_t next = (write + 1) % kMidiRingSize;
    // One slot stays empty, because equal indices mean an empty ring.
    if (next == midiRead.load(std::memory_order_acquire)) {
        return false;
    }
    midiRing[write] = message;
    // Release after the slot is filled: a reader that acquires the new index also sees the
    // message.
    midiWrite.store(next, std::memory_order_release);
    return true;
}

bool SharedBlock::popMidi(std::uint32_t& message)
{
    const std::uint32_t read = midiRead.load(std::memory_order_relaxed);
    if (read == midiWrite.load(std::memory_order_acquire)) {
        return false;
    }
    message = midiRing[read];
    midiRead.store((read + 1) % kMidiRingSize, std::memory_order_release);
    return true;
}

} // namespace tazu
