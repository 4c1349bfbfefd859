/*
 * Checks how one sequencer event becomes the bytes of a MIDI 1.0 message. Small builders fill in
 * the fields that a kind of event needs and leave the rest at their defaults; a table pairs each
 * event with its expected bytes, and one loop sends them all through midi1Bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tazu/kit/midi/SequencerEvent.hpp"

using namespace tazu;

namespace {

using Bytes = std::vector<std::uint8_t>;

SequencerEvent note(std::uint8_t type, std::uint8_t channel, std::uint8_t key, std::uint8_t velocity)
{
    SequencerEvent e;
    e.type = type;
    e.channel = channel;
    e.note = key;
    e.velocity = velocity;
    return e;
}

// The controller cases use both numbers: param 7 and value 127 on channel 1 give B1 07 7F. The
// other kinds built here carry their data in value alone and pass 0 for param.
SequencerEvent control(std::uint8_t type, std::uint8_t channel, std::uint32_t param, std::int32_t value)
{
    SequencerEvent e;
    e.type = type;
    e.channel = channel;
    e.param = param;
    e.value = value;
    return e;
}

SequencerEvent bare(std::uint8_t type)
{
    SequencerEvent e;
    e.type = type;
    return e;
}

struct Case {
    const char* name;
    SequencerEvent event;
    // No value means the event is dropped, which is a different result from an empty list of
    // bytes.
    std::optional<Bytes> expected;
};

TEST(SequencerEvent, Midi1BytesPerEventType)
{
    using E = SequencerEvent;
    // A status byte is the message kind plus the channel's low 4 bits, so channel 0x13 gives 0x93.
    // Pitch bend is held to -8192..8191, moved up by 8192 and sent low 7 bits first: 0 becomes
    // 8192, sent as 00 40. Song position splits the same way without the shift: 300 = 2 * 128 +
    // 44, sent as 2C 02.
    const Case cases[] = {
        {"note on", note(E::noteOn, 0, 60, 100), Bytes{0x90, 60, 100}},
        {"note on with velocity 0 stays a note on", note(E::noteOn, 9, 36, 0), Bytes{0x99, 36, 0}},
        {"note off keeps its velocity", note(E::noteOff, 15, 60, 64), Bytes{0x8F, 60, 64}},
        {"key pressure", note(E::keyPressure, 2, 61, 33), Bytes{0xA2, 61, 33}},
        {"controller", control(E::controller, 1, 7, 127), Bytes{0xB1, 7, 127}},
        {"program", control(E::programChange, 5, 0, 42), Bytes{0xC5, 42}},
        {"channel pressure", control(E::channelPressure, 0, 0, 90), Bytes{0xD0, 90}},
        {"pitch bend lowest", control(E::pitchBend, 0, 0, -8192), Bytes{0xE0, 0x00, 0x00}},
        {"pitch bend centre", control(E::pitchBend, 3, 0, 0), Bytes{0xE3, 0x00, 0x40}},
        {"pitch bend highest", control(E::pitchBend, 0, 0, 8191), Bytes{0xE0, 0x7F, 0x7F}},
        {"pitch bend past the ends is held at them", control(E::pitchBend, 0, 0, 9000), Bytes{0xE0, 0x7F, 0x7F}},
        {"song position", control(E::songPosition, 0, 0, 300), Bytes{0xF2, 300 & 0x7F, 300 >> 7}},
        {"song select", control(E::songSelect, 0, 0, 4), Bytes{0xF3, 4}},
        {"quarter frame", control(E::quarterFrame, 0, 0, 0x35), Bytes{0xF1, 0x35}},
        {"tune request", bare(E::tuneRequest), Bytes{0xF6}},
        {"clock", bare(E::clock), Bytes{0xF8}},
        {"start", bare(E::start), Bytes{0xFA}},
        {"continue", bare(E::continueEvent), Bytes{0xFB}},
        {"stop", bare(E::stop), Bytes{0xFC}},
        {"active sensing", bare(E::sensing), Bytes{0xFE}},
        {"reset", bare(E::reset), Bytes{0xFF}},
        {"channel above 15 is cut to 4 bits", note(E::noteOn, 0x13, 60, 1), Bytes{0x93, 60, 1}},
        {"data above 127 is cut to 7 bits", control(E::controller, 0, 0x87, 200), Bytes{0xB0, 0x07, 200 & 0x7F}},
        {"system exclusive is dropped", bare(E::systemExclusive), std::nullopt},
        {"a note with duration is dropped", note(5, 0, 60, 100), std::nullopt},
        {"a 14-bit controller is dropped", control(14, 0, 7, 1000), std::nullopt},
        {"a port announcement is dropped", bare(63), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SequencerEvent::midi1Bytes(c.event), c.expected) << c.name;
    }
}

} // namespace
