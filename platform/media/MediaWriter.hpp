#pragma once
// The one road for writing H.264/AAC MP4 (and AAC M4A) files: libavformat muxing, libx264 through
// libavcodec, the native AAC encoder fed through libswresample and a FIFO.
//
// One worker thread per writer does all encoding and muxing; callers hand it frames and audio
// through a bounded input queue and never wait for the encoder unless they ask to ("ready" means the
// queue has room). Frames come from the writer's own pool and are reference-counted; a held picture
// is passed as a count of slots, not as a frame, so it copies nothing, and with `copyRepeats` encodes
// nothing either.
// Every outcome is a value: state, error text and a completion at the end.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tazu {

enum class PixelLayout {
    nv12,    // a luma plane and one plane of interleaved Cb/Cr pairs ("420v")
    yuv420p, // three planes: luma, Cb, Cr
};

enum class ContainerLayout {
    fragmentedMP4, // empty movie box (written with the first fragment) and fragments of about a
                   // second first, each as long as all before it, up to `fragmentSeconds`: a crash
                   // leaves a playable file, early on too, and a failed write (a full disk) leaves
                   // the file cut back to its last whole fragment
    fastStartMP4,  // one movie box, moved to the front when the file is finished
    fastStartM4A,  // audio only, Apple's M4A flavour of the same
};

struct VideoTrackOptions {
    int width = 0;  // even
    int height = 0; // even
    int fps = 30;   // also the timescale of the frames' presentation times
    std::int64_t bitRate = 24'000'000;
    int keyFrameInterval = 30; // frames
    bool bFrames = false;
    PixelLayout pixels = PixelLayout::nv12;
    std::string preset; // x264 preset; empty chooses by pixel rate (presetForPixelRate…)
    int threads = 1;    // encoder threads; 0 lets x264 use every core (offline export)
    // A held slot (repeatVideo) is written as a copy of the previous picture (every block skipped)
    // instead of being encoded: it costs next to nothing.
    // Needs one reference frame and an encoder that holds no picture back (no lookahead, `threads`
    // as slices of each picture), which this sets; without it repeats are encoded. A held slot is a
    // key frame when keyFrameInterval slots have passed since the last one: the held picture's own
    // key frame again when it has one, else the picture encoded as a key frame.
    bool copyRepeats = false;
};

struct AudioTrackOptions {
    int sampleRate = 48000; // the track's rate; input at other rates is resampled to it
    int channels = 2;
    std::int64_t bitRate = 256'000;
};

struct MediaWriterOptions {
    ContainerLayout container = ContainerLayout::fragmentedMP4;
    double fragmentSeconds = 10;
    std::optional<VideoTrackOptions> video; // encoded from appended frames
    std::optional<AudioTrackOptions> audio;
    // Instead of `video`: the H.264 track of this file is copied packet by packet, not re-encoded.
    std::optional<std::filesystem::path> copyVideoFrom;
    std::size_t videoQueueLimit = 8; // frames waiting for the worker
    double audioQueueSeconds = 5;    // audio waiting for the worker, in seconds of input
    // Placement of audio by position: silence fills a hole before a packet for at most this long; a
    // longer hole makes the audio clock jump (and overlapping samples are trimmed).
    double maxAudioFillSeconds = 10;
    // A fragmented file's first fragment is on the disk: the file plays from here on. Called once, on
    // the writer's thread.
    std::function<void()> firstFragmentWritten;
};

// A picture in the writer's pixel layout. The planes belong to `storage` (a pooled buffer for a
// real writer); rows may be longer than the width: write through `stride`.
struct VideoFrame {
    int width = 0;
    int height = 0;
    int planeCount = 0;
    std::array<std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
    std::shared_ptr<void> storage;
    const void* owner = nullptr; // the writer that made it; a writer takes only its own frames
};

// What the recorder and the export service need of a writer; tests give them a fake.
class MediaSink {
public:
    enum class State { writing, completed, failed, cancelled };
    struct Result {
        bool completed = false;
        std::string error; // empty when completed
    };

    virtual ~MediaSink() = default;

    // A frame for the video track, from the writer's pool; nothing when no buffer can be had.
    virtual std::shared_ptr<VideoFrame> newFrame() = 0;
    // The input queue has room for a frame / for audio.
    virtual bool isVideoReady() = 0;
    virtual bool isAudioReady() = 0;
    // Queues a new picture for presentation time pts (in 1/fps). False when not writing, the queue
    // is full, pts does not follow the last slot appended, or the frame is not of this writer's size.
    virtual bool appendVideo(std::shared_ptr<const VideoFrame> frame, std::int64_t pts) = 0;
    // The last picture appended, held on `slots` slots from pts on (pts, pts + 1, …). False as for
    // appendVideo, and when no picture came before. A writer that writes held slots as copies takes
    // them while the queue is full: they need no room there.
    virtual bool repeatVideo(std::int64_t pts, std::int64_t slots) = 0;
    // Queues interleaved float samples (frames × channels) at `sampleRate`. `position` is the first
    // sample frame's place on the timeline in that rate; nothing means right after the last packet.
    virtual bool appendAudio(const float* samples, std::int64_t frames, int channels, int sampleRate,
                             std::optional<std::int64_t> position) = 0;
    virtual State state() = 0;
    virtual std::string error() = 0; // the writer's error text, empty when none
    // Writes what is queued, flushes the encoders and closes the file; `done` runs once, on the
    // writer's thread. Later appends are refused.
    virtual void finish(std::function<void(Result)> done) = 0;
    // Drops what is queued and stops; the file is closed as it is (no trailer).
    virtual void cancel() = 0;
};

class MediaWriter final : public MediaSink {
public:
    struct Created {
        std::unique_ptr<MediaWriter> writer;
        std::string error; // why there is no writer
    };

    // Opens the file (created or truncated) and writes its header. An audio track whose rate or
    // channel count the AAC encoder refuses is left out (hasAudio() says so); no other failure is
    // partial.
    static Created create(const std::filesystem::path& file, const MediaWriterOptions& options);

    // The x264 preset that keeps a stream of this many pixels per second in real time on two cores.
    static std::string presetForPixelRate(std::int64_t pixelsPerSecond);
    // The same for a stream written with copyRepeats (its encoder holds no picture back).
    static std::string presetForPixelRateCopyingRepeats(std::int64_t pixelsPerSecond);
    // Whether the AAC encoder takes this sample rate.
    static bool isAACSampleRate(int sampleRate);

    ~MediaWriter() override; // cancels when neither finished nor cancelled
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;

    bool hasAudio() const;
    const MediaWriterOptions& options() const;

    std::shared_ptr<VideoFrame> newFrame() override;
    bool isVideoReady() override;
    bool isAudioReady() override;
    bool appendVideo(std::shared_ptr<const VideoFrame> frame, std::int64_t pts) override;
    bool repeatVideo(std::int64_t pts, std::int64_t slots) override;
    bool appendAudio(const float* samples, std::int64_t frames, int channels, int sampleRate,
                     std::optional<std::int64_t> position) override;
    State state() override;
    std::string error() override;
    void finish(std::function<void(Result)> done) override;
    void cancel() override;

    // Waits until the queue has room for a frame (or audio), the writer stops writing, or the time
    // passes; for callers that are not real time (export).
    bool waitVideoReady(std::chrono::milliseconds limit);
    bool waitAudioReady(std::chrono::milliseconds limit);
    // finish() and wait for its result.
    Result finishAndWait();

    struct EncoderStatus {
        int threads = 0;                      // the H.264 encoder's threads
        std::string preset;                   // its preset, chosen when it opened
        std::int64_t encoded = 0, copied = 0; // pictures encoded, repeats written as copies (a held
                                              // key frame written again counts as a copy)
    };
    EncoderStatus encoderStatus();

    // The cores this process may run on.
    static int usableCores();

    struct Impl;

private:
    explicit MediaWriter(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_; // shared with the worker: a finishing writer outlives its handle
};

} // namespace tazu
