/*
 * Pins what a fixed-size stereo ring holds and reports after writes and reads. Ramps written into
 * it show by their values which frames survived, and readAll drains it and trims both planes to
 * the count returned. Writes past the capacity push out the oldest frames and add to a running
 * overrun total, while reads remove what they return. The capture stamp belongs to the ring as a
 * whole: a read reports that of the latest write that stored something.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tazu/kit/audio/AudioStereoRingBuffer.hpp"

using namespace tazu;

namespace {

std::vector<float> ramp(int n, float start = 0)
{
    std::vector<float> values(static_cast<std::size_t>(n));
    std::iota(values.begin(), values.end(), start);
    return values;
}

struct Drained {
    std::vector<float> left, right;
    AudioStereoRingBuffer::ReadResult result;
};

Drained readAll(AudioStereoRingBuffer& ring, std::int64_t maxFrames)
{
    Drained out;
    // A negative maxFrames would turn into a huge size here, so the buffers stop at zero; the ring
    // still receives the number unchanged.
    out.left.resize(static_cast<std::size_t>(std::max<std::int64_t>(maxFrames, 0)));
    out.right.resize(out.left.size());
    out.result = ring.readPlanar(out.left.data(), out.right.data(), maxFrames);
    // Cutting the planes to the frames delivered lets the tests compare whole vectors.
    out.left.resize(static_cast<std::size_t>(out.result.frames));
    out.right.resize(static_cast<std::size_t>(out.result.frames));
    return out;
}

TEST(AudioStereoRingBuffer, CapacityIsAtLeast512)
{
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 512}, {100, 512}, {-5, 512}, {513, 513}, {32768, 32768}};
    for (auto [asked, got] : cases) {
        EXPECT_EQ(AudioStereoRingBuffer(asked).capacityFrames(), got) << asked;
    }
}

TEST(AudioStereoRingBuffer, ABlockLargerThanTheRingKeepsItsNewestFrames)
{
    AudioStereoRingBuffer ring(512);
    auto left = ramp(600);
    auto right = ramp(600, 1000);
    ring.writePlanar(left.data(), right.data(), 600, 42);
    auto stats = ring.stats();
    EXPECT_EQ(stats.available, 512);
    // The 600 - 512 = 88 frames that do not fit count as overruns and stay out of framesWritten.
    EXPECT_EQ(stats.overruns, 88u);
    EXPECT_EQ(stats.framesWritten, 512u);
    auto got = readAll(ring, 1024);
    EXPECT_EQ(got.left, std::vector<float>(left.begin() + 88, left.end()));
    EXPECT_EQ(got.right, std::vector<float>(right.begin() + 88, right.end()));
    EXPECT_EQ(got.result.captureUptimeNs, 42u);
    EXPECT_EQ(got.result.overruns, 88u);
}

TEST(AudioStereoRingBuffer, AFullRingDropsItsOldestFrames)
{
    AudioStereoRingBuffer ring(512);
    auto first = ramp(512);
    ring.writePlanar(first.data(), nullptr, 512, 1);
    auto more = ramp(10, 5000);
    ring.writePlanar(more.data(), nullptr, 10, 2);
    EXPECT_EQ(ring.availableFrames(), 512);
    EXPECT_EQ(ring.stats().overruns, 10u);
    auto got = readAll(ring, 512);
    ASSERT_EQ(got.left.size(), 512u);
    EXPECT_EQ(got.left.front(), 10.0f); // frames 0…9 went first
    EXPECT_EQ(got.left.back(), 5009.0f);
    EXPECT_EQ(got.left, got.right); // no right plane: the left fills both
}

TEST(AudioStereoRingBuffer, InterleavedChannelsMapOntoTwoPlanes)
{
    struct Case {
        std::int64_t channels;
        std::vector<float> samples;
        std::vector<float> left, right;
    };
    const Case cases[] = {
        {1, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
        {2, {1, -1, 2, -2}, {1, 2}, {-1, -2}},
        {6, {1, -1, 9, 9, 9, 9, 2, -2, 9, 9, 9, 9}, {1, 2}, {-1, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        AudioStereoRingBuffer ring(512);
        // samples.size() counts single values, so 12 values in 6 channels are 2 frames. The planes
        // take the first two channels of a frame, so the 9s must vanish; a single channel fills
        // both.
        auto frames = static_cast<std::int64_t>(c.samples.size()) / c.channels;
        ring.writeInterleaved(c.samples.data(), frames, c.channels, 5);
        auto got = readAll(ring, 16);
        EXPECT_EQ(got.left, c.left);
        EXPECT_EQ(got.right, c.right);
    }
}

TEST(AudioStereoRingBuffer, EmptyWritesChangeNothingNotEvenTheStamp)
{
    AudioStereoRingBuffer ring(512);
    float sample = 1;
    ring.writePlanar(&sample, nullptr, 1, 11);
    // The stamp 99 marks the calls that must be ignored: zero or negative frames, and zero
    // channels. Seeing it later would date the stored frame wrongly.
    ring.writePlanar(&sample, nullptr, 0, 99);
    ring.writePlanar(&sample, nullptr, -3, 99);
    ring.writeInterleaved(&sample, 1, 0, 99);
    ring.writeInterleaved(&sample, 0, 2, 99);
    auto got = readAll(ring, 8);
    EXPECT_EQ(got.result.frames, 1);
    EXPECT_EQ(got.result.captureUptimeNs, 11u);
    EXPECT_EQ(ring.stats().framesWritten, 1u);
}

TEST(AudioStereoRingBuffer, ReadsOfZeroAndReadsOfAnEmptyRing)
{
    AudioStereoRingBuffer ring(512);
    auto values = ramp(600);
    ring.writePlanar(values.data(), nullptr, 600, 77);
    // Asking for nothing gives an all-zero result, although stamp 77 and 88 overruns are there to
    // report.
    auto none = readAll(ring, 0);
    EXPECT_EQ(none.result.frames, 0);
    EXPECT_EQ(none.result.captureUptimeNs, 0u);
    EXPECT_EQ(none.result.overruns, 0u);
    EXPECT_EQ(ring.availableFrames(), 512);

    // Once drained, a real request also gives no frames, but it does carry the last stamp and the
    // overrun total.
    readAll(ring, 512);
    auto empty = readAll(ring, 256);
    EXPECT_EQ(empty.result.frames, 0);
    EXPECT_EQ(empty.result.captureUptimeNs, 77u);
    EXPECT_EQ(empty.result.overruns, 88u);
}

TEST(AudioStereoRingBuffer, ReadsWrapAroundTheEndOfThePlanes)
{
    AudioStereoRingBuffer ring(512);
    auto a = ramp(400);
    ring.writePlanar(a.data(), nullptr, 400, 1);
    // This leaves the ring empty with its position at 400, so the next 300 frames split into 112
    // up to the end and 188 from the start.
    readAll(ring, 400);
    auto b = ramp(300, 1000);
    ring.writePlanar(b.data(), nullptr, 300, 2);
    auto got = readAll(ring, 300);
    EXPECT_EQ(got.left, b);
}

TEST(AudioStereoRingBuffer, ResetEmptiesTheRingButKeepsTheTotals)
{
    AudioStereoRingBuffer ring(512);
    auto values = ramp(600);
    ring.writePlanar(values.data(), nullptr, 600, 5);
    ring.reset();
    auto stats = ring.stats();
    EXPECT_EQ(stats.available, 0);
    EXPECT_EQ(stats.overruns, 88u);
    EXPECT_EQ(stats.framesWritten, 512u);
    // reset clears the stamp along with the frames, so a read before the next write reports 0 and
    // not 5.
    EXPECT_EQ(readAll(ring, 10).result.captureUptimeNs, 0u);
    ring.writePlanar(values.data(), nullptr, 3, 6);
    auto got = readAll(ring, 10);
    EXPECT_EQ(got.left, std::vector<float>({0, 1, 2}));
    EXPECT_EQ(got.result.captureUptimeNs, 6u);
}

} // namespace
