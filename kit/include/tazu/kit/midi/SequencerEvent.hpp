#pragma once
// The ALSA sequencer's events as plain values, and the table that turns them into MIDI 1.0 bytes.
// The type numbers are the sequencer's own (snd_seq_event_type); the platform layer copies the
// fields out of each event it reads.
#include <cstdint>
#include <optional>
#include <vector>

namespace tazu {

struct SequencerEvent {
    enum Type : std::uint8_t {
        noteOn = 6,
        noteOff = 7,
        keyPressure = 8,
        controller = 10,
        programChange = 11,
        channelPressure = 12,
        pitchBend = 13,
        songPosition = 20,
        songSelect = 21,
        quarterFrame = 22,
        start = 30,
        continueEvent = 31,
        stop = 32,
        clock = 36,
        tick = 37,
        tuneRequest = 40,
        reset = 41,
        sensing = 42,
        systemExclusive = 130,
    };

    std::uint8_t type = 0;
    std::uint8_t channel = 0;  // note and control events
    std::uint8_t note = 0;     // note events
    std::uint8_t velocity = 0; // note events
    std::uint32_t param = 0;   // control events: the controller number
    std::int32_t value = 0;    // control events: the value (pitch bend signed, -8192 … 8191)

    // The MIDI 1.0 message of the event, or nothing for system exclusive and every other event.
    // Data bytes are cut to 7 bits; a note-on with velocity 0 stays a note-on.
    static std::optional<std::vector<std::uint8_t>> midi1Bytes(const SequencerEvent& event);
};

} // namespace tazu
