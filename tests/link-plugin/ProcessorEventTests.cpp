// What process() leaves in the shared block for the sender: the MIDI messages it queues from the
// host's events, and the timing fields of the process context.
#include <gtest/gtest.h>

#include "link-plugin/Processor.hpp"
#include "tools/vst3host/Vst3Host.hpp"

namespace tazu {
namespace {

using namespace vst3;

// Packs a message as the ring holds it: status in the low byte, data1 in the next, data2 in the
// third. midi(0x94, 60, 1) gives 0x013C94. Nothing is masked, so each argument has to fit in eight
// bits.
std::uint32_t midi(unsigned status, unsigned data1, unsigned data2)
{
    return status | data1 << 8 | data2 << 16;
}

class ProcessorEventTest : public ::testing::Test {
protected:
    // A processor that is never initialised: no sender drains the ring.
    ProcessorEventTest() : processor_(static_cast<IAudioProcessor*>(Processor::createInstance(nullptr))) {}

    // The downcast holds because the constructor takes the object straight from
    // Processor::createInstance.
    Processor& processor() { return *static_cast<Processor*>(processor_.get()); }

    // Hands the processor one block in which all but the events and the context is zero or null. A
    // failed ASSERT here leaves only this helper, and the calling test goes on.
    void process(IEventList* events, ProcessContext* context = nullptr)
    {
        ProcessData data{};
        data.inputEvents = events;
        data.processContext = context;
        ASSERT_EQ(processor_->process(data), kResultOk);
    }

    // Pops until the ring is empty, so a later call in the same test sees only messages queued
    // since.
    std::vector<std::uint32_t> queued()
    {
        std::vector<std::uint32_t> messages;
        std::uint32_t message = 0;
        while (processor().sharedBlock().popMidi(message)) {
            messages.push_back(message);
        }
        return messages;
    }

    ComPtr<IAudioProcessor> processor_;
};

TEST_F(ProcessorEventTest, NoteOnVelocitiesBecomeSevenBitValues)
{
    // The expected values match velocity times 127, rounded and held to 0..127: 0.003 gives 0.381
    // and so 0, 0.004 gives 0.508 and so 1, 0.5 gives 63.5 and so 64. A result of 0 must queue
    // nothing, since MIDI reads a note-on with velocity 0 as a note-off.
    const std::vector<std::pair<float, int>> cases = {
        {0.001f, 0},   {0.003f, 0}, {0.004f, 1}, {1.0f / 127, 1}, {0.5f, 64},
        {0.999f, 127}, {1.0f, 127}, {1.5f, 127}, {0.0f, 0},       {-0.5f, 0},
    };
    for (const auto& [velocity, expected] : cases) {
        auto events = EventList::make();
        events->noteOn(4, 60, velocity);
        process(events.get());
        const auto messages = queued();
        if (expected == 0) {
            EXPECT_TRUE(messages.empty()) << velocity;
        } else {
            EXPECT_EQ(messages, std::vector<std::uint32_t>{midi(0x94, 60, expected)}) << velocity;
        }
    }
}

TEST_F(ProcessorEventTest, DataEventsPassTheirFirstThreeBytes)
{
    const std::uint8_t programChange[] = {0xC3, 0x05};
    const std::uint8_t noteOn[] = {0x92, 40, 99, 0x77};
    const std::uint8_t single[] = {0xF8};
    // Three of these nine events reach the ring. The two-byte program change gets 0 as its third
    // byte, the fourth byte of the long event is cut off, and channel 17 becomes 1, hence status
    // 0x91. The one-byte event, the null data and the note-off leave nothing.
    auto events = EventList::make();
    events->data(programChange, 2);
    events->data(noteOn, 4);
    events->data(single, 1);
    events->data(nullptr, 3);
    events->noteOff(0, 60);
    events->noteOn(17, 40, 1.0f); // the channel keeps its low four bits
    events->noteOn(0, 128, 1.0f); // not a MIDI note
    events->noteOn(0, -1, 1.0f);
    process(events.get());
    EXPECT_EQ(queued(), (std::vector<std::uint32_t>{midi(0xC3, 5, 0), midi(0x92, 40, 99), midi(0x91, 40, 127)}));
}

TEST_F(ProcessorEventTest, TheSixtyFourthWaitingMessageIsDropped)
{
    auto events = EventList::make();
    for (int i = 0; i < 64; ++i) {
        events->noteOn(0, 36 + i % 30, 1.0f);
    }
    process(events.get());
    const auto messages = queued();
    ASSERT_EQ(messages.size(), 63u);
    // The last message kept is i = 62, pitch 38. Pitch 39 here would mean that the ring had
    // overwritten an older message instead of refusing the new one.
    EXPECT_EQ(messages.back(), midi(0x90, 36 + 62 % 30, 127));
}

TEST_F(ProcessorEventTest, TimingFieldsFollowTheContextFlags)
{
    SharedBlock& shared = processor().sharedBlock();
    ProcessContext context{};
    context.tempo = 97.0;
    context.projectTimeMusic = 12.5;
    context.state = ProcessContext::kPlaying;
    const std::int64_t before = monotonicNs();
    process(nullptr, &context);
    EXPECT_EQ(shared.tempo.load(), 0.0); // not marked valid
    EXPECT_EQ(shared.projectTimeMusic.load(), 0.0);
    EXPECT_EQ(shared.playing.load(), 1);
    EXPECT_EQ(shared.musicTimeValid.load(), 0);
    EXPECT_GE(shared.stampNs.load(), before);

    // This assignment also clears kPlaying, which is why playing falls back to 0 below.
    context.state = ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
    process(nullptr, &context);
    EXPECT_EQ(shared.tempo.load(), 97.0);
    EXPECT_EQ(shared.projectTimeMusic.load(), 12.5);
    EXPECT_EQ(shared.playing.load(), 0);
    EXPECT_EQ(shared.musicTimeValid.load(), 1);

    // Without a context the fields and their stamp stay as they were, ageing.
    const std::int64_t stamp = shared.stampNs.load();
    process(nullptr, nullptr);
    EXPECT_EQ(shared.stampNs.load(), stamp);
    EXPECT_EQ(shared.tempo.load(), 97.0);
}

} // namespace
} // namespace tazu
