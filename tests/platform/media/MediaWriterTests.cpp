// The media writer against ffprobe: what a player sees in the files it writes (codec, profile,
// B-frames, rate, colour tags, key frames, fragments, audio track and its length).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/MediaWriter.hpp"
#include "support/FFprobe.hpp"
#include "support/Files.hpp"
#include "support/LibavPlayback.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

#define REQUIRE_FFPROBE()                                                                                              \
    if (!test::hasFFprobe())                                                                                           \
    GTEST_SKIP() << "ffprobe missing (scripts/setup installs ffmpeg)"

// A moving gradient, so the encoder has something to code and no scene cuts.
void paint(VideoFrame& frame, int index)
{
    for (int plane = 0; plane < frame.planeCount; ++plane) {
        int rows = plane == 0 ? frame.height : frame.height / 2;
        int width = plane == 0 || frame.planeCount == 2 ? frame.width : frame.width / 2;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < width; ++x) {
                frame.planes[plane][y * frame.strides[plane] + x] =
                    static_cast<std::uint8_t>(plane == 0 ? 16 + (x + y + index * 2) % 200 : 128 + (x % 8));
            }
        }
    }
}

std::vector<float> tone(std::int64_t frames, int channels, int rate)
{
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            samples[i * channels + c] = 0.25f * std::sin(6.2831853f * 440.0f * i / rate);
        }
    }
    return samples;
}

void appendFrames(MediaWriter& writer, int count)
{
    for (int i = 0; i < count; ++i) {
        auto frame = writer.newFrame();
        ASSERT_TRUE(frame);
        paint(*frame, i);
        ASSERT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
        ASSERT_TRUE(writer.appendVideo(frame, i));
    }
}

MediaWriterOptions recording(int width, int height, int fps, bool audio)
{
    MediaWriterOptions options;
    options.video = VideoTrackOptions{width, height, fps, 2'000'000, fps, false, PixelLayout::nv12, ""};
    if (audio) {
        options.audio = AudioTrackOptions{};
    }
    return options;
}

class MediaWriterFiles : public ::testing::Test {
protected:
    test::TempDir dir{"media-writer"};
};

TEST_F(MediaWriterFiles, FragmentedRecordingIsHighProfileWithoutBFramesTaggedBT709AndHasAAC)
{
    REQUIRE_FFPROBE();
    auto file = dir.path() / "rec.mp4";
    auto created = MediaWriter::create(file, recording(320, 240, 30, true));
    ASSERT_TRUE(created.writer) << created.error;
    auto& writer = *created.writer;
    ASSERT_TRUE(writer.hasAudio());
    appendFrames(writer, 60);
    auto audio = tone(48000 * 2, 2, 48000);
    for (std::int64_t at = 0; at < 96000; at += 4800) {
        ASSERT_TRUE(writer.waitAudioReady(std::chrono::seconds(10)));
        ASSERT_TRUE(writer.appendAudio(audio.data() + at * 2, 4800, 2, 48000, at));
    }
    auto result = writer.finishAndWait();
    ASSERT_TRUE(result.completed) << result.error;
    EXPECT_EQ(writer.state(), MediaSink::State::completed);

    auto probed = test::probe(file);
    ASSERT_TRUE(probed);
    auto video = test::streamOf(*probed, "video");
    ASSERT_TRUE(video);
    test::expectWrittenVideo(*video);
    EXPECT_EQ((*video)["r_frame_rate"], "30/1");
    EXPECT_EQ((*video)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*video)["nb_read_frames"], "60");
    auto sound = test::streamOf(*probed, "audio");
    ASSERT_TRUE(sound);
    test::expectWrittenAudio(*sound);
    EXPECT_NEAR(test::numberOf(*sound, "duration"), 2.0, 0.05);

    auto boxes = test::topLevelBoxes(file);
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
    EXPECT_EQ(test::keyFrameIndexes(file), (std::vector<int>{0, 30}));
}

TEST_F(MediaWriterFiles, FragmentsStartAtASecondAndGrowToTheirIntervalAtKeyFrames)
{
    REQUIRE_FFPROBE();
    struct Case {
        double fragmentSeconds;
        int frames; // at 10 fps, a key frame every second
        long fragments;
    };
    const Case cases[] = {
        {2, 50, 3},   // at 0, 1 and 3 s
        {10, 160, 5}, // at 0, 1, 3, 7 and 15 s: a crash early on keeps at least half of it
    };
    for (const auto& c : cases) {
        auto file = dir.path() / ("fragments-" + std::to_string(c.frames) + ".mp4");
        auto options = recording(64, 64, 10, false);
        options.fragmentSeconds = c.fragmentSeconds;
        auto created = MediaWriter::create(file, options);
        ASSERT_TRUE(created.writer) << created.error;
        appendFrames(*created.writer, c.frames);
        ASSERT_TRUE(created.writer->finishAndWait().completed);
        auto boxes = test::topLevelBoxes(file);
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), c.fragments) << c.frames;
        EXPECT_EQ(boxes.front(), "ftyp");
        EXPECT_EQ(boxes[1], "moov"); // empty movie box first: a cut-off file still plays
    }
}

TEST_F(MediaWriterFiles, FastStartExportHasBFramesItsKeyIntervalAndTheMovieBoxFirst)
{
    REQUIRE_FFPROBE();
    auto file = dir.path() / "export.mp4";
    MediaWriterOptions options;
    options.container = ContainerLayout::fastStartMP4;
    options.video = VideoTrackOptions{320, 180, 30, 4'000'000, 15, true, PixelLayout::yuv420p, "medium"};
    auto created = MediaWriter::create(file, options);
    ASSERT_TRUE(created.writer) << created.error;
    appendFrames(*created.writer, 45);
    ASSERT_TRUE(created.writer->finishAndWait().completed);

    auto probed = test::probe(file);
    ASSERT_TRUE(probed);
    auto video = test::streamOf(*probed, "video");
    ASSERT_TRUE(video);
    EXPECT_GT((*video)["has_b_frames"].get<int>(), 0);
    EXPECT_EQ((*video)["nb_read_frames"], "45");
    EXPECT_EQ(test::keyFrameIndexes(file), (std::vector<int>{0, 15, 30}));
    auto boxes = test::topLevelBoxes(file);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    EXPECT_LT(moov, mdat);
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
}

// Audio is placed by position: holes are filled with silence up to the bound (then the clock jumps),
// overlaps trimmed, other rates and mono resampled to the track. The track's length tells.
TEST_F(MediaWriterFiles, AudioIsPlacedByPosition)
{
    REQUIRE_FFPROBE();
    struct Packet {
        std::int64_t frames;
        int channels;
        int rate;
        std::optional<std::int64_t> position;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        double seconds; // the audio track's length
    };
    const std::vector<Case> cases = {
        {"contiguous without positions", {{24000, 2, 48000, {}}, {24000, 2, 48000, {}}}, 1.0},
        {"a hole is filled with silence", {{24000, 2, 48000, 0}, {24000, 2, 48000, 96000}}, 2.5},
        {"past the bound the clock jumps to the packet", {{24000, 2, 48000, 0}, {24000, 2, 48000, 48000 * 5}}, 5.5},
        {"an overlap is trimmed", {{48000, 2, 48000, 0}, {48000, 2, 48000, 24000}}, 1.5},
        {"a packet inside what is written is dropped", {{48000, 2, 48000, 0}, {12000, 2, 48000, 6000}}, 1.0},
        {"another rate is resampled", {{44100, 2, 44100, 0}}, 1.0},
        {"mono is resampled and placed in its own rate", {{22050, 1, 44100, 22050}}, 1.0},
        {"a first packet after zero starts with silence", {{48000, 2, 48000, 48000}}, 2.0},
    };
    for (const auto& c : cases) {
        auto file = dir.path() / "audio.m4a";
        MediaWriterOptions options;
        options.container = ContainerLayout::fastStartM4A;
        options.audio = AudioTrackOptions{48000, 2, 128000};
        options.maxAudioFillSeconds = 1;
        auto created = MediaWriter::create(file, options);
        ASSERT_TRUE(created.writer) << c.name << ": " << created.error;
        for (const auto& packet : c.packets) {
            auto samples = tone(packet.frames, packet.channels, packet.rate);
            ASSERT_TRUE(created.writer->waitAudioReady(std::chrono::seconds(10)));
            ASSERT_TRUE(created.writer->appendAudio(samples.data(), packet.frames, packet.channels, packet.rate,
                                                    packet.position))
                << c.name;
        }
        auto result = created.writer->finishAndWait();
        ASSERT_TRUE(result.completed) << c.name << ": " << result.error;
        auto probed = test::probe(file);
        ASSERT_TRUE(probed) << c.name;
        auto sound = test::streamOf(*probed, "audio");
        ASSERT_TRUE(sound) << c.name;
        EXPECT_NEAR(test::numberOf(*sound, "duration"), c.seconds, 0.05) << c.name;
    }
}

TEST_F(MediaWriterFiles, MuxCopiesTheVideoTrackAndEncodesTheAudio)
{
    REQUIRE_FFPROBE();
    auto silent = dir.path() / "silent_video.mp4";
    MediaWriterOptions first;
    first.container = ContainerLayout::fastStartMP4;
    first.video = VideoTrackOptions{160, 120, 25, 1'000'000, 13, true, PixelLayout::yuv420p, ""};
    auto video = MediaWriter::create(silent, first);
    ASSERT_TRUE(video.writer) << video.error;
    appendFrames(*video.writer, 50);
    ASSERT_TRUE(video.writer->finishAndWait().completed);

    auto muxed = dir.path() / "muxed.mp4";
    MediaWriterOptions second;
    second.container = ContainerLayout::fastStartMP4;
    second.copyVideoFrom = silent;
    second.audio = AudioTrackOptions{48000, 2, 320000};
    auto mux = MediaWriter::create(muxed, second);
    ASSERT_TRUE(mux.writer) << mux.error;
    auto samples = tone(96000, 2, 48000);
    ASSERT_TRUE(mux.writer->appendAudio(samples.data(), 96000, 2, 48000, 0));
    auto result = mux.writer->finishAndWait();
    ASSERT_TRUE(result.completed) << result.error;

    auto probed = test::probe(muxed);
    ASSERT_TRUE(probed);
    auto copied = test::streamOf(*probed, "video");
    ASSERT_TRUE(copied);
    EXPECT_EQ((*copied)["nb_read_frames"], "50");
    EXPECT_EQ((*copied)["r_frame_rate"], "25/1");
    auto sound = test::streamOf(*probed, "audio");
    ASSERT_TRUE(sound);
    EXPECT_NEAR(test::numberOf(*sound, "duration"), 2.0, 0.05);
}

TEST_F(MediaWriterFiles, RefusedInputIsAValue)
{
    // A folder that does not exist: no writer, a reason.
    auto missing = MediaWriter::create(dir.path() / "no" / "such" / "x.mp4", recording(64, 64, 30, false));
    EXPECT_FALSE(missing.writer);
    EXPECT_FALSE(missing.error.empty());
    // An odd size is refused before anything is written.
    auto odd = MediaWriter::create(dir.path() / "odd.mp4", recording(63, 64, 30, false));
    EXPECT_FALSE(odd.writer);
    // A rate the AAC encoder refuses leaves the audio out and records the video.
    auto options = recording(64, 64, 30, true);
    options.audio->sampleRate = 47000;
    auto noAudio = MediaWriter::create(dir.path() / "noaudio.mp4", options);
    ASSERT_TRUE(noAudio.writer) << noAudio.error;
    EXPECT_FALSE(noAudio.writer->hasAudio());
    EXPECT_FALSE(MediaWriter::isAACSampleRate(47000));
    EXPECT_TRUE(MediaWriter::isAACSampleRate(44100));

    auto& writer = *noAudio.writer;
    auto frame = writer.newFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(writer.appendVideo(frame, 5));
    EXPECT_FALSE(writer.appendVideo(frame, 5)) << "a time that does not follow the last one";
    auto foreign = std::make_shared<VideoFrame>(*frame);
    foreign->owner = nullptr;
    EXPECT_FALSE(writer.appendVideo(foreign, 6)) << "a frame that is not the writer's own";
    float sample[2] = {0, 0};
    EXPECT_FALSE(writer.appendAudio(sample, 1, 2, 48000, 0)) << "no audio track";
    EXPECT_TRUE(writer.finishAndWait().completed);
    EXPECT_FALSE(writer.appendVideo(frame, 7)) << "after the finish";
    EXPECT_FALSE(writer.isVideoReady());
}

TEST_F(MediaWriterFiles, ARepeatedFrameIsSharedAndAReleasedOneGoesBackToThePool)
{
    REQUIRE_FFPROBE();
    auto file = dir.path() / "held.mp4";
    auto created = MediaWriter::create(file, recording(64, 64, 30, false));
    ASSERT_TRUE(created.writer);
    auto& writer = *created.writer;
    auto frame = writer.newFrame();
    paint(*frame, 0);
    for (int pts = 0; pts < 5; ++pts) {
        ASSERT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
        ASSERT_TRUE(writer.appendVideo(frame, pts));
    }
    ASSERT_TRUE(writer.finishAndWait().completed);
    auto* planes = frame->planes[0];
    frame.reset();
    EXPECT_EQ(writer.newFrame()->planes[0], planes);
    auto probed = test::probe(file);
    ASSERT_TRUE(probed);
    EXPECT_EQ((*test::streamOf(*probed, "video"))["nb_read_frames"], "5");
}

// A held slot is a count of slots after a picture: refused before any picture and off the timeline;
// a stream that takes no copies encodes the held picture again on each slot.
TEST_F(MediaWriterFiles, HeldSlotsFollowAPictureAndAreEncodedWhenTheStreamTakesNoCopies)
{
    REQUIRE_FFPROBE();
    struct Case {
        bool copyRepeats;
        std::int64_t encoded, copied;
    };
    for (const auto& c : {Case{false, 5, 0}, Case{true, 2, 3}}) {
        SCOPED_TRACE(c.copyRepeats ? "copies" : "no copies");
        auto file = dir.path() / "repeats.mp4";
        auto options = recording(64, 64, 30, false);
        options.video->copyRepeats = c.copyRepeats;
        auto created = MediaWriter::create(file, options);
        ASSERT_TRUE(created.writer) << created.error;
        auto& writer = *created.writer;
        EXPECT_FALSE(writer.repeatVideo(0, 1)) << "no picture before";
        auto first = writer.newFrame();
        paint(*first, 0);
        ASSERT_TRUE(writer.appendVideo(first, 5));
        EXPECT_FALSE(writer.repeatVideo(5, 1)) << "a slot that does not follow the last one";
        EXPECT_FALSE(writer.repeatVideo(6, 0)) << "no slots";
        EXPECT_TRUE(writer.repeatVideo(6, 3));
        auto second = writer.newFrame();
        paint(*second, 1);
        EXPECT_FALSE(writer.appendVideo(second, 8)) << "the held slots come before it";
        ASSERT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
        ASSERT_TRUE(writer.appendVideo(second, 9));
        ASSERT_TRUE(writer.finishAndWait().completed);
        EXPECT_FALSE(writer.repeatVideo(10, 1)) << "after the finish";

        auto status = writer.encoderStatus();
        EXPECT_EQ(status.encoded, c.encoded);
        EXPECT_EQ(status.copied, c.copied);
        auto decoded = test::decodedPictures(file);
        EXPECT_EQ(decoded.errors, "");
        ASSERT_EQ(decoded.pictures.size(), 5u);
        for (std::size_t n = 1; n < 4; ++n) {
            EXPECT_EQ(decoded.pictures[n].second, decoded.pictures[0].second) << "held slot " << n;
        }
        EXPECT_NE(decoded.pictures[4].second, decoded.pictures[0].second);
    }
}

// Appends pictures as a recorder does: a run of slots per picture, the picture on its first slot and
// held on the rest. Returns the picture each slot shows.
std::vector<int> appendRuns(MediaWriter& writer, const std::vector<std::pair<int, int>>& runs)
{
    std::vector<int> shown;
    for (auto [picture, slots] : runs) {
        auto frame = writer.newFrame();
        EXPECT_TRUE(frame);
        if (!frame) {
            return shown;
        }
        paint(*frame, picture * 7);
        EXPECT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
        EXPECT_TRUE(writer.appendVideo(frame, static_cast<std::int64_t>(shown.size())));
        if (slots > 1) {
            EXPECT_TRUE(writer.repeatVideo(static_cast<std::int64_t>(shown.size()) + 1, slots - 1));
        }
        shown.insert(shown.end(), slots, picture);
    }
    return shown;
}

// Every slot is decoded at its time, without complaint.
test::DecodedPictures expectEverySlotAtItsTime(const fs::path& file, int fps, std::size_t slots)
{
    auto decoded = test::decodedPictures(file);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(decoded.pictures.size(), slots);
    EXPECT_GT(decoded.timeBaseDen, 0);
    for (std::size_t n = 0; n < decoded.pictures.size(); ++n) {
        EXPECT_EQ(decoded.pictures[n].first * decoded.timeBaseNum * fps,
                  static_cast<std::int64_t>(n) * decoded.timeBaseDen)
            << "slot " << n;
    }
    return decoded;
}

// Each slot shows the picture appended for it: a held slot the very pixels of the slot before,
// unless a key frame falls on it (every `keyInterval` slots), where the picture is encoded again.
void expectEverySlotShows(const test::DecodedPictures& decoded, const std::vector<int>& shown, int keyInterval)
{
    ASSERT_EQ(decoded.pictures.size(), shown.size());
    for (std::size_t n = 1; n < shown.size(); ++n) {
        const auto& md5 = decoded.pictures[n].second;
        const auto& before = decoded.pictures[n - 1].second;
        if (shown[n] != shown[n - 1]) {
            EXPECT_NE(md5, before) << "slot " << n << " still shows the picture before";
        } else if (n % keyInterval != 0) {
            EXPECT_EQ(md5, before) << "slot " << n << " does not show picture " << shown[n];
        }
    }
}

// Copies in both entropy coders: CABAC (the presets of ordinary rates) and CAVLC (ultrafast).
TEST_F(MediaWriterFiles, HeldSlotsAreWrittenAsCopiesThatShowThePictureOnItsSlot)
{
    REQUIRE_FFPROBE();
    for (const char* preset : {"veryfast", "ultrafast"}) {
        SCOPED_TRACE(preset);
        auto file = dir.path() / (std::string(preset) + ".mp4");
        auto options = recording(320, 240, 30, true);
        options.video->copyRepeats = true;
        options.video->preset = preset;
        auto created = MediaWriter::create(file, options);
        ASSERT_TRUE(created.writer);
        auto& writer = *created.writer;
        // Held from the first slot, short and long holds (300 slots: past the stream's frame_num
        // range), then 40 single pictures (past a key frame, where the numbering starts again), then
        // a last hold.
        std::vector<std::pair<int, int>> runs = {{0, 5}, {1, 1}, {2, 3}, {3, 300}};
        for (int picture = 4; picture < 44; ++picture) {
            runs.emplace_back(picture, 1);
        }
        runs.emplace_back(44, 3);
        auto shown = appendRuns(writer, runs);
        auto samples = tone(48000 * 14, 2, 48000);
        ASSERT_TRUE(writer.waitAudioReady(std::chrono::seconds(10)));
        ASSERT_TRUE(writer.appendAudio(samples.data(), 48000 * 14, 2, 48000, 0));
        ASSERT_TRUE(writer.finishAndWait().completed);

        // Each picture is encoded once. Through the long hold a key frame is due every 30 slots (30,
        // 60 … 300): the first encodes the held picture as a key frame, the others are that key
        // frame written again.
        auto status = writer.encoderStatus();
        EXPECT_EQ(status.encoded, 45 + 1);
        EXPECT_EQ(status.copied, static_cast<std::int64_t>(shown.size()) - 46);
        expectEverySlotShows(expectEverySlotAtItsTime(file, 30, shown.size()), shown, 30);
        std::vector<int> everySecond;
        for (int slot = 0; slot < static_cast<int>(shown.size()); slot += 30) {
            everySecond.push_back(slot);
        }
        EXPECT_EQ(test::keyFrameIndexes(file), everySecond);
    }
}

// Pictures the held-quality test holds: fine detail (noise over a pattern) and a checkerboard.
void paintDetail(VideoFrame& frame)
{
    std::uint32_t state = 2463534242u;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            frame.planes[0][y * frame.strides[0] + x] = static_cast<std::uint8_t>(16 + ((x * y) % 97 + state % 120));
        }
    }
    for (int y = 0; y < frame.height / 2; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            frame.planes[1][y * frame.strides[1] + x] = static_cast<std::uint8_t>(96 + (x * 3 + y * 5) % 64);
        }
    }
}

void paintCheckerboard(VideoFrame& frame)
{
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            frame.planes[0][y * frame.strides[0] + x] = ((x / 4 + y / 4) % 2) != 0 ? 235 : 16;
        }
    }
    for (int y = 0; y < frame.height / 2; ++y) {
        std::fill_n(frame.planes[1] + y * frame.strides[1], frame.width, std::uint8_t{128});
    }
}

double lumaPSNR(const std::string& decoded, const std::string& posted)
{
    double squares = 0;
    for (std::size_t i = 0; i < decoded.size() && i < posted.size(); ++i) {
        double difference = static_cast<std::uint8_t>(decoded[i]) - static_cast<std::uint8_t>(posted[i]);
        squares += difference * difference;
    }
    double mean = squares / static_cast<double>(std::max<std::size_t>(1, posted.size()));
    return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

// A held picture keeps the quality of its first encoding through the key frames due while it is
// held (one a second), whether it is held from the first slot or comes after moving pictures.
TEST_F(MediaWriterFiles, AHeldPictureKeepsTheQualityOfItsFirstEncoding)
{
    struct Case {
        const char* name;
        void (*paintHeld)(VideoFrame&);
        int movingSlots; // moving pictures before the held one
    };
    const std::vector<Case> cases = {
        {"detail held from the start", paintDetail, 0},
        {"detail held after moving pictures", paintDetail, 40},
        {"checkerboard held from the start", paintCheckerboard, 0},
        {"checkerboard held after moving pictures", paintCheckerboard, 40},
    };
    constexpr int fps = 30, heldSlots = 4 * fps, width = 640, height = 360;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir.path() / "held.mp4";
        auto options = recording(width, height, fps, false);
        options.video->copyRepeats = true;
        options.video->threads = 2;
        auto created = MediaWriter::create(file, options);
        ASSERT_TRUE(created.writer) << created.error;
        auto& writer = *created.writer;
        for (int slot = 0; slot < c.movingSlots; ++slot) {
            auto moving = writer.newFrame();
            paint(*moving, slot * 5);
            ASSERT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
            ASSERT_TRUE(writer.appendVideo(moving, slot));
        }
        auto held = writer.newFrame();
        c.paintHeld(*held);
        std::string posted;
        for (int y = 0; y < height; ++y) {
            posted.append(reinterpret_cast<const char*>(held->planes[0] + y * held->strides[0]), width);
        }
        ASSERT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
        ASSERT_TRUE(writer.appendVideo(held, c.movingSlots));
        for (int slot = c.movingSlots + 1; slot < c.movingSlots + heldSlots; ++slot) {
            ASSERT_TRUE(writer.repeatVideo(slot, 1));
        }
        held.reset();
        ASSERT_TRUE(writer.finishAndWait().completed);

        std::map<std::int64_t, double> quality; // by slot
        auto played = test::play(file, [&](int, double seconds, const AVFrame& frame) {
            auto slot = std::llround(seconds * fps);
            if (slot >= c.movingSlots) {
                quality[slot] = lumaPSNR(test::lumaOf(frame), posted);
            }
        });
        ASSERT_EQ(played.error, "");
        ASSERT_EQ(quality.size(), static_cast<std::size_t>(heldSlots));
        const double first = quality.begin()->second;
        auto worst = std::min_element(quality.begin(), quality.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_GE(worst->second, first - 1.0) << "slot " << worst->first << " against " << first << " dB first";
    }
}

// Horizontal bands that move three rows a slot: the encoder finds a scene cut every few pictures,
// so key frames fall off the one-a-second grid.
void paintBands(VideoFrame& frame, int index)
{
    for (int y = 0; y < frame.height; ++y) {
        std::fill_n(frame.planes[0] + y * frame.strides[0], frame.width,
                    static_cast<std::uint8_t>(16 + (index * 3 + y) % 200));
    }
    for (int y = 0; y < frame.height / 2; ++y) {
        std::fill_n(frame.planes[1] + y * frame.strides[1], frame.width, std::uint8_t{128});
    }
}

// A recorder that drops frames fills their slots with the last picture, or leaves a slot out when
// the writer has no room. Fragments still end within a key interval of their length on those slots:
// while the writer runs, the disk holds everything but the fragment in progress.
TEST_F(MediaWriterFiles, HeldAndMissingSlotsStillEndFragmentsOnTheDisk)
{
    REQUIRE_FFPROBE();
    struct Case {
        const char* name;
        int movingSlots;             // pictures that move, then the last one is held
        std::pair<int, int> missing; // slots left out of the hold [first, end)
    };
    const Case cases[] = {
        {"held after scene cuts", 73, {0, 0}},
        {"held with slots left out", 73, {96, 106}},
        {"held from the first second", 20, {40, 45}},
    };
    // The first fragment ends at the first key frame after 1 s, the second after 2 s more; key frames
    // are at most 30 slots apart, so by slot 150 both are on the disk, whatever the hold.
    constexpr int fps = 30, slots = 180;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir.path() / "dropped.mp4";
        auto options = recording(320, 240, fps, false);
        options.fragmentSeconds = 10;
        options.video->copyRepeats = true;
        auto created = MediaWriter::create(file, options);
        ASSERT_TRUE(created.writer) << created.error;
        auto& writer = *created.writer;
        for (int slot = 0; slot < slots; ++slot) {
            if (slot >= c.missing.first && slot < c.missing.second) {
                continue;
            }
            if (slot >= c.movingSlots) {
                ASSERT_TRUE(writer.repeatVideo(slot, 1)) << "slot " << slot;
                continue;
            }
            auto picture = writer.newFrame();
            ASSERT_TRUE(picture);
            paintBands(*picture, slot);
            ASSERT_TRUE(writer.waitVideoReady(std::chrono::seconds(10)));
            ASSERT_TRUE(writer.appendVideo(picture, slot)) << "slot " << slot;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool onDisk = false;
        for (int poll = 0; poll < 300 && !onDisk && std::chrono::steady_clock::now() < deadline; ++poll) {
            onDisk = test::secondsOnDisk(file) >= 2.99;
            if (!onDisk) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_TRUE(onDisk) << test::secondsOnDisk(file) << " s on the disk after " << slots << " slots";
        EXPECT_EQ(test::decodedPictures(file).errors, "");
        writer.cancel();
    }
}

TEST_F(MediaWriterFiles, CancelStopsAndRefusesMore)
{
    auto created = MediaWriter::create(dir.path() / "cancelled.mp4", recording(64, 64, 30, true));
    ASSERT_TRUE(created.writer);
    auto& writer = *created.writer;
    writer.cancel();
    EXPECT_EQ(writer.state(), MediaSink::State::cancelled);
    EXPECT_FALSE(writer.appendVideo(writer.newFrame(), 0));
    auto result = writer.finishAndWait();
    EXPECT_FALSE(result.completed);
    EXPECT_FALSE(result.error.empty());
}

TEST(MediaWriterPresets, PixelRateChoosesAPresetThatStaysRealTime)
{
    struct Case {
        std::int64_t w, h, fps;
        const char* preset;
        const char* copyingRepeats; // a step faster: its encoder holds no picture back
    };
    for (const auto& c : std::vector<Case>{{640, 360, 30, "fast", "faster"},
                                           {1280, 720, 30, "fast", "faster"},
                                           {1080, 1920, 30, "faster", "veryfast"},
                                           {1920, 1080, 60, "veryfast", "superfast"},
                                           {3840, 2160, 30, "superfast", "ultrafast"},
                                           {3840, 2160, 60, "ultrafast", "ultrafast"}}) {
        EXPECT_EQ(MediaWriter::presetForPixelRate(c.w * c.h * c.fps), c.preset) << c.w << "x" << c.h << "@" << c.fps;
        EXPECT_EQ(MediaWriter::presetForPixelRateCopyingRepeats(c.w * c.h * c.fps), c.copyingRepeats)
            << c.w << "x" << c.h << "@" << c.fps;
    }
}

} // namespace
