/*
 * Translates a sequencer event into the bytes of a MIDI 1.0 message: a status byte followed by up
 * to two data bytes of seven bits each.
 */
#include "tazu/kit/midi/SequencerEvent.hpp"

#include <algorithm>

namespace tazu {
namespace {

std::uint8_t data7(std::int64_t value)
{
    // The top bit marks a status byte, so it must be clear in data. Values wrap and are not
    // clamped: 128 becomes 0.
    return static_cast<std::uint8_t>(value & 0x7F);
}

std::uint8_t channelStatus(std::uint8_t base, std::uint8_t channel)
{
    // Channels count from 0 and fill the low four bits: 0x90 with channel 2 gives 0x92.
    return static_cast<std::uint8_t>(base | (channel & 0x0F));
}

// A 14-bit value as its low and high 7-bit halves.
std::vector<std::uint8_t> fourteenBit(std::uint8_t status, std::int64_t value)
{
    // Unlike data7, this clamps, so a value out of range stops at the nearest end.
    auto v = std::clamp<std::int64_t>(value, 0, 0x3FFF);
    return {status, data7(v), data7(v >> 7)};
}

} // namespace

std::optional<std::vector<std::uint8_t>> SequencerEvent::midi1Bytes(const SequencerEvent& e)
{
    switch (e.type) {
    case noteOn: return std::vector<std::uint8_t>{channelStatus(0x90, e.channel), data7(e.note), data7(e.velocity)};
    case noteOff: return std::vector<std::uint8_t>{channelStatus(0x80, e.channel), data7(e.note), data7(e.velocity)};
    case keyPressure:
        return std::vector<std::uint8_t>{channelStatus(0xA0, e.channel), data7(e.note), data7(e.velocity)};
    case controller: return std::vector<std::uint8_t>{channelStatus(0xB0, e.channel), data7(e.param), data7(e.value)};
    case programChange: return std::vector<std::uint8_t>{channelStatus(0xC0, e.channel), data7(e.value)};
    case channelPressure: return std::vector<std::uint8_t>{channelStatus(0xD0, e.channel), data7(e.value)};
    // Bend is centred on zero: 0 becomes 8192, sent as 0x00 0x40. Widening first lets an extreme
    // value reach the clamp without overflowing.
    case pitchBend: return fourteenBit(channelStatus(0xE0, e.channel), std::int64_t{e.value} + 8192);
    case songPosition: return fourteenBit(0xF2, e.value);
    case songSelect: return std::vector<std::uint8_t>{0xF3, data7(e.value)};
    case quarterFrame: return std::vector<std::uint8_t>{0xF1, data7(e.value)};
    case tuneRequest: return std::vector<std::uint8_t>{0xF6};
    case clock: return std::vector<std::uint8_t>{0xF8};
    case tick: return std::vector<std::uint8_t>{0xF9};
    case start: return std::vector<std::uint8_t>{0xFA};
    case continueEvent: return std::vector<std::uint8_t>{0xFB};
    case stop: return std::vector<std::uint8_t>{0xFC};
    case sensing: return std::vector<std::uint8_t>{0xFE};
    case reset: return std::vector<std::uint8_t>{0xFF};
    // Event types with no case above yield nothing, so callers must check the result.
    default: return std::nullopt;
    }
}

} // namespace tazu
