// One tick of the sender at a time, on a clock the test sets: which OSC messages each tick
// carries, byte for byte.
#include <gtest/gtest.h>

#include <cmath>

#include "link-plugin/LinkSender.hpp"
#include "tests/link-plugin/LinkTestSupport.hpp"

namespace tazu {
namespace {

using test::Bytes;
using test::osc;
using test::oscFloat;
using test::oscInt;
using test::oscString;
using Messages = std::vector<Bytes>;

constexpr std::int64_t kMs = 1'000'000;

std::uint32_t midi(unsigned status, unsigned data1, unsigned data2 = 0)
{
    return status | data1 << 8 | data2 << 16;
}

class SenderLoopTest : public ::testing::Test {
protected:
    // Runs the tick at `ms` milliseconds after the start and returns the messages it carries.
    Messages tickAt(std::int64_t ms)
    {
        lastSize = loop.tick(kStart + ms * kMs);
        if (lastSize == 0) {
            return {};
        }
        const Bytes datagram(reinterpret_cast<const char*>(loop.datagram()), lastSize);
        EXPECT_TRUE(test::kitDecoderAgrees(datagram));
        auto messages = test::splitBundle(datagram);
        EXPECT_TRUE(messages.has_value());
        return messages.value_or(Messages{});
    }

    // What the audio thread stores for one block, stamped `ageMs` before the tick at `ms`.
    void hostBlock(std::int64_t ms, double tempo, double position, bool playing, bool musicValid = true,
                   std::int64_t ageMs = 0)
    {
        shared.tempo = tempo;
        shared.projectTimeMusic = position;
        shared.playing = playing ? 1 : 0;
        shared.musicTimeValid = musicValid ? 1 : 0;
        shared.stampNs = kStart + (ms - ageMs) * kMs;
    }

    static constexpr std::int64_t kStart = 50'000 * kMs;
    SharedBlock shared;
    SenderLoop loop{shared, "VST3", "Test Host"};
    std::size_t lastSize = 0;
    const Bytes hello = osc("/tazu/link/hello", {oscString("VST3"), oscString("Test Host")});
};

TEST_F(SenderLoopTest, WithoutHostActivityOnlyTheHelloGoesOutOncePerSecond)
{
    std::vector<std::pair<std::int64_t, Messages>> sent;
    for (std::int64_t ms = 0; ms <= 2500; ms += 10) {
        auto messages = tickAt(ms);
        if (!messages.empty()) {
            sent.emplace_back(ms, messages);
        }
    }
    const std::vector<std::pair<std::int64_t, Messages>> expected = {{0, {hello}}, {1000, {hello}}, {2000, {hello}}};
    EXPECT_EQ(sent, expected);
}

TEST_F(SenderLoopTest, TheDatagramIsAnImmediateOscBundle)
{
    tickAt(0);
    const Bytes expected("#bundle\0"                // bundle marker
                         "\0\0\0\0\0\0\0\x01"       // time tag 1: immediately
                         "\0\0\0\x2c"               // element size 44
                         "/tazu/link/hello\0\0\0\0" // address
                         ",ss\0"                    // type tags
                         "VST3\0\0\0\0"             // kind
                         "Test Host\0\0\0",         // host name
                         16 + 4 + 44);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(loop.datagram()), lastSize), expected);
}

TEST_F(SenderLoopTest, DiscreteParametersSendTheirStep)
{
    struct Case {
        int param;
        float value;
        Messages expected;
    };
    const std::vector<Case> cases = {
        {kPreset, 1.0f / 32, {osc("/tazu/preset/0")}},
        {kPreset, 0.100f, {osc("/tazu/preset/2")}},
        {kPreset, 0.105f, {}}, // the same step
        {kPreset, 0.120f, {osc("/tazu/preset/3")}},
        {kPreset, 0.0f, {}}, // "Off"
        {kPreset, 1.0f, {osc("/tazu/preset/31")}},
        {kLook, 1.0f, {osc("/tazu/look/15")}},
        {kLook, 0.5f, {osc("/tazu/look/7")}},
        {kLook, 0.5001f, {}},
        {kSend, 0.6f, {}}, // still on; Send itself is never sent
    };
    tickAt(0);
    std::int64_t ms = 0;
    for (const auto& c : cases) {
        shared.params[c.param] = c.value;
        EXPECT_EQ(tickAt(ms += 10), c.expected) << "param " << c.param << " value " << c.value;
    }
}

TEST_F(SenderLoopTest, ContinuousParametersWaitThirtyThreeMillisecondsBetweenMessages)
{
    tickAt(0);
    shared.params[kIntensity] = 0.00005f; // below the change threshold
    EXPECT_EQ(tickAt(10), Messages{});
    shared.params[kIntensity] = 0.5f;
    EXPECT_EQ(tickAt(20), Messages{osc("/tazu/intensity", {oscFloat(0.5f)})});
    shared.params[kIntensity] = 0.6f;
    shared.params[kMacro1 + 1] = 0.25f; // Macro 2 keeps its own time
    EXPECT_EQ(tickAt(30), Messages{osc("/tazu/macro/2", {oscFloat(0.25f)})});
    EXPECT_EQ(tickAt(40), Messages{});
    EXPECT_EQ(tickAt(52), Messages{});
    shared.params[kIntensity] = 0.7f; // the value of the moment goes out
    EXPECT_EQ(tickAt(53), Messages{osc("/tazu/intensity", {oscFloat(0.7f)})});
    shared.params[kMacro1 + 3] = 1.0f;
    EXPECT_EQ(tickAt(63), Messages{osc("/tazu/macro/4", {oscFloat(1.0f)})});
}

TEST_F(SenderLoopTest, ChangesMadeWhileSendIsOffAreNeverSent)
{
    tickAt(0);
    shared.params[kSend] = 0.0f;
    EXPECT_EQ(tickAt(10), Messages{});
    shared.params[kPreset] = 5.0f / 32;
    shared.params[kIntensity] = 0.4f;
    EXPECT_EQ(tickAt(20), Messages{});
    shared.params[kSend] = 0.49f;
    EXPECT_EQ(tickAt(30), Messages{});
    shared.params[kSend] = 0.5f;
    EXPECT_EQ(tickAt(40), Messages{});
    EXPECT_EQ(tickAt(100), Messages{});
}

TEST_F(SenderLoopTest, MidiCuesFollowTheCueTable)
{
    tickAt(0);
    const std::vector<std::uint32_t> played = {
        midi(0x90, 36, 100), // Paint
        midi(0x9F, 65, 1),   // Geode, channel 16
        midi(0x90, 96, 127), // drop impact
        midi(0x90, 96, 0),   // note-off written as note-on: nothing
        midi(0x90, 35, 100), // below the table
        midi(0x90, 66, 100), // above the table
        midi(0x80, 36, 64),  // note-off
        midi(0xB0, 7, 100),  // controller
        midi(0xC0, 0),       // program 0
        midi(0xC5, 127),     // program 127, channel 6
        midi(0x95, 59, 90),  // Crystal Corridor
    };
    for (auto message : played) {
        ASSERT_TRUE(shared.pushMidi(message));
    }
    const Messages expected = {
        osc("/tazu/mode", {oscString("Paint")}),
        osc("/tazu/mode", {oscString("Geode")}),
        osc("/tazu/action/drop-impact"),
        osc("/tazu/preset/0"),
        osc("/tazu/preset/127"),
        osc("/tazu/mode", {oscString("Crystal Corridor")}),
    };
    EXPECT_EQ(tickAt(10), expected);
    EXPECT_EQ(expected[4].size(), 24u);
    EXPECT_EQ(tickAt(20), Messages{});
}

TEST_F(SenderLoopTest, MidiWaitsInTheRingWhileSendIsOff)
{
    tickAt(0);
    shared.params[kSend] = 0.0f;
    ASSERT_TRUE(shared.pushMidi(midi(0x90, 37, 80)));
    ASSERT_TRUE(shared.pushMidi(midi(0xC1, 4)));
    EXPECT_EQ(tickAt(10), Messages{});
    EXPECT_EQ(tickAt(20), Messages{});
    shared.params[kSend] = 1.0f;
    const Messages expected = {osc("/tazu/mode", {oscString("Color Powder")}), osc("/tazu/preset/4")};
    EXPECT_EQ(tickAt(30), expected);
}

TEST(SharedBlockTest, TheRingHoldsSixtyThreeMessages)
{
    SharedBlock shared;
    for (std::uint32_t i = 0; i < 63; ++i) {
        ASSERT_TRUE(shared.pushMidi(midi(0x90, 36 + i % 30, 1 + i)));
    }
    EXPECT_FALSE(shared.pushMidi(midi(0x90, 96, 127))); // the 64th is dropped
    std::uint32_t message = 0;
    for (std::uint32_t i = 0; i < 63; ++i) {
        ASSERT_TRUE(shared.popMidi(message));
        EXPECT_EQ(message, midi(0x90, 36 + i % 30, 1 + i));
    }
    EXPECT_FALSE(shared.popMidi(message));
    // After wrapping round the ring still takes 63.
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(shared.pushMidi(midi(0xC0, 1)));
    }
    EXPECT_FALSE(shared.pushMidi(midi(0xC0, 1)));
}

TEST(SharedBlockTest, StartsWithSendOnAndEverythingElseZero)
{
    SharedBlock shared;
    EXPECT_EQ(shared.params[kSend].load(), 1.0f);
    for (int i = 1; i < kParamCount; ++i) {
        EXPECT_EQ(shared.params[i].load(), 0.0f);
    }
    EXPECT_EQ(shared.stampNs.load(), 0);
}

TEST_F(SenderLoopTest, TempoIsSentOnlyFromTwentyToFourHundred)
{
    for (const auto& [tempo, sent] : std::vector<std::pair<double, bool>>{
             {19.9, false}, {20.0, true}, {120.0, true}, {400.0, true}, {400.1, false}, {0.0, false}}) {
        SharedBlock block;
        SenderLoop fresh(block, "VST3", "");
        block.tempo = tempo;
        block.stampNs = kStart;
        const std::size_t size = fresh.tick(kStart);
        const Bytes datagram(reinterpret_cast<const char*>(fresh.datagram()), size);
        EXPECT_TRUE(test::kitDecoderAgrees(datagram));
        auto messages = test::splitBundle(datagram);
        ASSERT_TRUE(messages);
        const bool hasBpm = !messages->empty() && (*messages)[0] == osc("/tazu/bpm", {oscFloat(float(tempo))});
        EXPECT_EQ(hasBpm, sent) << tempo;
    }
}

TEST_F(SenderLoopTest, TransportBeatAndTempoFollowTheHost)
{
    hostBlock(0, 120.0, 4.0, true, true, 5);
    // Playing: the position moves on by the stamp's age (5 ms at 120 bpm = 0.01 quarter notes).
    Messages expected = {osc("/tazu/bpm", {oscFloat(120.0f)}), osc("/tazu/transport", {oscInt(1)}),
                         osc("/tazu/beat", {oscFloat(float(4.0 + 0.005 * 120.0 / 60.0))}), hello};
    EXPECT_EQ(tickAt(0), expected);

    // While playing, a beat at most every 100 ms; nothing else while nothing changes.
    std::vector<std::int64_t> beatTimes;
    for (std::int64_t ms = 10; ms <= 300; ms += 10) {
        hostBlock(ms, 120.0, 4.0 + ms / 500.0, true);
        for (const auto& m : tickAt(ms)) {
            EXPECT_EQ(test::oscAddress(m), "/tazu/beat");
            beatTimes.push_back(ms);
        }
    }
    EXPECT_EQ(beatTimes, (std::vector<std::int64_t>{100, 200, 300}));

    // A tempo change of a thousandth or less is not news; more is.
    hostBlock(310, 120.0005, 4.62, true);
    EXPECT_EQ(tickAt(310), Messages{});
    hostBlock(320, 120.01, 4.64, true);
    EXPECT_EQ(tickAt(320), Messages{osc("/tazu/bpm", {oscFloat(120.01f)})});

    // Stopping sends the transport and one beat at once, without moving the position on.
    hostBlock(330, 120.01, 4.66, false, true, 5);
    expected = {osc("/tazu/transport", {oscInt(0)}), osc("/tazu/beat", {oscFloat(4.66f)})};
    EXPECT_EQ(tickAt(330), expected);

    // While stopped, transport and beat come again only with the heartbeat.
    for (std::int64_t ms = 340; ms < 1000; ms += 10) {
        hostBlock(ms, 120.01, 4.66, false);
        EXPECT_EQ(tickAt(ms), Messages{}) << ms;
    }
    hostBlock(1000, 120.01, 4.66, false);
    expected = {osc("/tazu/bpm", {oscFloat(120.01f)}), osc("/tazu/transport", {oscInt(0)}),
                osc("/tazu/beat", {oscFloat(4.66f)}), hello};
    EXPECT_EQ(tickAt(1000), expected);
}

TEST_F(SenderLoopTest, WithoutValidMusicalTimeNoBeatIsSent)
{
    hostBlock(0, 90.0, 0.0, true, false);
    const Messages expected = {osc("/tazu/bpm", {oscFloat(90.0f)}), osc("/tazu/transport", {oscInt(1)}), hello};
    EXPECT_EQ(tickAt(0), expected);
    hostBlock(150, 90.0, 0.0, true, false);
    EXPECT_EQ(tickAt(150), Messages{});
}

TEST_F(SenderLoopTest, StaleHostDataStopsTimingButNotTheHeartbeat)
{
    hostBlock(0, 128.0, 0.0, true);
    EXPECT_EQ(tickAt(0).size(), 4u);
    EXPECT_EQ(tickAt(499).size(), 1u);  // still fresh: a beat
    EXPECT_EQ(tickAt(500), Messages{}); // 500 ms old: stale
    EXPECT_EQ(tickAt(1000), Messages{hello});
    EXPECT_EQ(tickAt(2000), Messages{hello});
    hostBlock(2100, 128.0, 8.0, true); // the host comes back
    const Messages expected = {osc("/tazu/beat", {oscFloat(8.0f)})};
    EXPECT_EQ(tickAt(2100), expected);
}

TEST_F(SenderLoopTest, ADatagramStopsGrowingAtFourteenHundredBytes)
{
    tickAt(0);
    // Each "Crystal Corridor" cue takes 40 bytes: 34 fit after the 16-byte header, leaving 24
    // bytes, exactly the size of the program change behind them.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(shared.pushMidi(midi(0x90, 59, 100)));
    }
    ASSERT_TRUE(shared.pushMidi(midi(0xC0, 0)));
    const Messages messages = tickAt(10);
    EXPECT_EQ(lastSize, 1400u);
    ASSERT_EQ(messages.size(), 35u);
    EXPECT_EQ(messages[33], osc("/tazu/mode", {oscString("Crystal Corridor")}));
    EXPECT_EQ(messages[34], osc("/tazu/preset/0"));
    EXPECT_EQ(tickAt(20), Messages{}); // what did not fit is gone
}

TEST(SenderLoopLimits, LongestKindAndHostNameStillFitTheHeartbeat)
{
    SharedBlock shared;
    const std::string kind(15, 'k');
    const std::string host(63, 'h');
    SenderLoop loop(shared, kind.c_str(), host.c_str());
    const std::size_t size = loop.tick(5'000 * kMs);
    const Bytes datagram(reinterpret_cast<const char*>(loop.datagram()), size);
    EXPECT_TRUE(test::kitDecoderAgrees(datagram));
    auto messages = test::splitBundle(datagram);
    ASSERT_TRUE(messages);
    EXPECT_EQ(*messages, Messages{osc("/tazu/link/hello", {oscString(kind), oscString(host)})});
}

TEST(StepTest, ValuesRoundToTheNearestStepWithinRange)
{
    const std::vector<std::tuple<double, int, int>> cases = {
        {0.0, 32, 0},  {1.0 / 32, 32, 1}, {0.100, 32, 3}, {0.120, 32, 4},    {1.0, 32, 32},       {1.5, 32, 32},
        {-0.2, 32, 0}, {0.49, 1, 0},      {0.5, 1, 1},    {5.0 / 32, 32, 5}, {15.0 / 16, 16, 15}, {std::nan(""), 16, 0},
    };
    for (const auto& [v, count, step] : cases) {
        EXPECT_EQ(stepOf(v, count), step) << v << " of " << count;
    }
}

} // namespace
} // namespace tazu
