#include "platform/media/MediaWriter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <variant>
#include <vector>

#include "platform/media/H264Repeats.hpp"

#include "platform/media/Libav.hpp"

namespace tazu {
namespace {

std::string describe(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    libav().av_strerror(code, text, sizeof text);
    return text;
}

// avio_tell(), which FFmpeg's header defines inline over avio_seek().
std::int64_t bytesSoFar(AVIOContext* io)
{
    return libav().avio_seek(io, 0, SEEK_CUR);
}

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { libav().avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { libav().av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { libav().av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { libav().swr_free(&s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { libav().av_audio_fifo_free(f); }
};
struct PoolFree {
    void operator()(AVBufferPool* p) const { libav().av_buffer_pool_uninit(&p); }
};
struct InputClose {
    void operator()(AVFormatContext* c) const { libav().avformat_close_input(&c); }
};
struct OutputClose {
    void operator()(AVFormatContext* c) const
    {
        if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) {
            libav().avio_closep(&c->pb);
        }
        libav().avformat_free_context(c);
    }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

constexpr int frameAlignment = 64;

// What copies of the last picture need of the stream: one reference frame, and an encoder that holds
// no picture back (no lookahead, threads that share each picture as slices, and a constant rate so
// it need not wait for a picture's successor to learn its duration), so that every picture is
// written as it goes in and the copies after it never wait for it.
constexpr const char* copyRepeatsSettings = "ref=1:rc-lookahead=0:sync-lookahead=0:sliced-threads=1:force-cfr=1";

// x264's presets, fastest first.
constexpr const char* presets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                   "medium",    "slow",      "slower",   "veryslow", "placebo"};

std::optional<std::string> fasterPreset(const std::string& preset)
{
    for (std::size_t i = 1; i < std::size(presets); ++i) {
        if (preset == presets[i]) {
            return presets[i - 1];
        }
    }
    return std::nullopt;
}

int aligned(int value)
{
    return (value + frameAlignment - 1) / frameAlignment * frameAlignment;
}

// A new picture on slot pts, or (no frame) the picture before held on `slots` slots from pts on.
struct VideoItem {
    std::shared_ptr<const VideoFrame> frame;
    std::int64_t pts = 0;
    std::int64_t slots = 1;
};

// Held slots waiting for the worker: they hold no buffer and are written as copies, so a burst of
// them does not wait for room; bounded all the same.
constexpr std::size_t repeatQueueLimit = 4096;
// A fragmented file's first fragment: a crash after a few seconds still leaves those on the disk.
constexpr double firstFragmentSeconds = 1;
struct AudioItem {
    std::vector<float> samples;
    std::int64_t frames = 0;
    int channels = 0;
    int sampleRate = 0;
    std::optional<std::int64_t> position;
};
struct FinishItem {
    std::function<void(MediaSink::Result)> done;
};
using Item = std::variant<VideoItem, AudioItem, FinishItem>;

} // namespace

struct MediaWriter::Impl {
    MediaWriterOptions options;
    std::unique_ptr<AVFormatContext, OutputClose> output;

    // Video: encoded from pooled frames, or copied from another file.
    CodecContext videoEncoder;
    AVStream* videoStream = nullptr;
    std::shared_ptr<const VideoFrame> lastPicture; // the last one given to the encoder
    std::optional<H264Repeats> repeats;            // repeats written as copies, when the stream allows
    std::deque<std::int64_t> encoding;             // pts given to the encoder, its packet not yet out
    std::deque<std::int64_t> waitingCopies;        // pts of repeats behind a picture still encoding
    std::optional<std::int64_t> lastKeyPts;        // of the last key frame written
    // The last picture's key frame as the encoder wrote it, while the encoder has taken nothing
    // since: a key frame due on a held slot writes it again, at the quality it had.
    std::vector<std::uint8_t> heldKeyFrame;
    bool copiedSinceHeldKeyFrame = false; // two IDR pictures in a row must not be the same
    std::array<std::unique_ptr<AVBufferPool, PoolFree>, 3> pools;
    std::array<int, 3> strides{};
    std::array<int, 3> planeHeights{};
    int planeCount = 0;
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    std::unique_ptr<AVFormatContext, InputClose> copySource; // open until its last packet is written
    int copySourceStream = -1;
    Packet copyPending; // read from the source, not yet written

    // Audio: resampled to the track's rate and layout, framed by the FIFO.
    CodecContext audioEncoder;
    AVStream* audioStream = nullptr;
    std::unique_ptr<SwrContext, SwrFree> resampler;
    std::unique_ptr<AVAudioFifo, FifoFree> fifo;
    int inputRate = 0;
    int inputChannels = 0;
    std::int64_t inputNext = 0;     // where the next input sample continues, in inputRate
    std::int64_t audioNextPts = 0;  // pts of the FIFO's first sample, in the track's rate
    std::int64_t trackProduced = 0; // samples given to the FIFO so far, jumps included

    // Fragments: how long the next must be at least, and the bytes on the disk so far.
    double fragmentMinimum = 0;
    std::int64_t bytesWritten = 0;
    bool fragmentWritten = false;
    // Where the last whole fragment ends, and a handle of our own on the file (its name may change
    // while it is written) to cut a fragment that a failed write left torn.
    std::int64_t wholeFragmentsEnd = 0;
    int fragmentedFile = -1;

    // Shared with the callers.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;
    std::size_t queuedFrames = 0;
    std::size_t queuedRepeats = 0;
    bool pictureAppended = false; // a held slot needs a picture before it
    bool copyingRepeats = false;  // the encoder's stream takes copies
    double queuedAudioSeconds = 0;
    std::optional<std::int64_t> lastVideoPts;
    EncoderStatus encoderStatus;
    State currentState = State::writing;
    bool finishing = false;
    std::string errorText;
    std::thread worker;

    ~Impl()
    {
        if (worker.joinable()) {
            worker.detach();
        }
        if (fragmentedFile >= 0) {
            ::close(fragmentedFile);
        }
    }

    // ---- set-up (on the creating thread) ----

    std::string openVideo(const VideoTrackOptions& video)
    {
        const AVCodec* codec = libav().avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) {
            return "no H.264 encoder (libx264) in this libavcodec";
        }
        if (video.width < 2 || video.height < 2 || video.width % 2 != 0 || video.height % 2 != 0 || video.fps < 1) {
            return "bad video size " + std::to_string(video.width) + "x" + std::to_string(video.height);
        }
        const std::int64_t pixelRate = std::int64_t{video.width} * video.height * video.fps;
        auto preset = !video.preset.empty() ? video.preset
                      : video.copyRepeats   ? presetForPixelRateCopyingRepeats(pixelRate)
                                            : presetForPixelRate(pixelRate);
        auto failure = openEncoder(video, preset);
        if (!failure.empty()) {
            return failure;
        }
        videoStream = libav().avformat_new_stream(output.get(), nullptr);
        videoStream->time_base = videoEncoder->time_base;
        videoStream->avg_frame_rate = {video.fps, 1};
        libav().avcodec_parameters_from_context(videoStream->codecpar, videoEncoder.get());
        makePools(video);
        return "";
    }

    // The H.264 encoder, its settings chosen once: its parameter sets hold for the whole track. The
    // repeats follow them.
    std::string openEncoder(const VideoTrackOptions& video, const std::string& preset)
    {
        const AVCodec* codec = libav().avcodec_find_encoder_by_name("libx264");
        videoEncoder.reset(libav().avcodec_alloc_context3(codec));
        auto* c = videoEncoder.get();
        c->width = video.width;
        c->height = video.height;
        c->time_base = {1, video.fps};
        c->framerate = {video.fps, 1};
        c->bit_rate = video.bitRate;
        c->gop_size = std::max(1, video.keyFrameInterval);
        c->max_b_frames = video.bFrames ? -1 : 0; // -1 leaves the count to the preset
        c->thread_count = std::max(0, video.threads);
        pixelFormat = video.pixels == PixelLayout::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        c->pix_fmt = pixelFormat;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        if (output->oformat->flags & AVFMT_GLOBALHEADER) {
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        AVDictionary* settings = nullptr;
        libav().av_dict_set(&settings, "preset", preset.c_str(), 0);
        libav().av_dict_set(&settings, "profile", "high", 0);
        if (video.copyRepeats) {
            libav().av_dict_set(&settings, "x264-params", copyRepeatsSettings, 0);
            libav().av_dict_set(&settings, "forced-idr", "1", 0); // a key frame forced on a held slot
        }
        int status = libav().avcodec_open2(c, codec, &settings);
        libav().av_dict_free(&settings);
        if (status < 0) {
            return "cannot open the H.264 encoder: " + describe(status);
        }
        {
            std::lock_guard lock(mutex);
            encoderStatus.threads = c->thread_count;
            encoderStatus.preset = preset;
        }
        if (video.copyRepeats && c->extradata != nullptr) {
            repeats = H264Repeats::make(std::string_view(reinterpret_cast<const char*>(c->extradata),
                                                         static_cast<std::size_t>(c->extradata_size)));
        }
        std::lock_guard lock(mutex);
        copyingRepeats = repeats.has_value();
        return "";
    }

    void makePools(const VideoTrackOptions& video)
    {
        if (video.pixels == PixelLayout::nv12) {
            planeCount = 2;
            strides = {aligned(video.width), aligned(video.width), 0};
            planeHeights = {video.height, video.height / 2, 0};
        } else {
            planeCount = 3;
            strides = {aligned(video.width), aligned(video.width / 2), aligned(video.width / 2)};
            planeHeights = {video.height, video.height / 2, video.height / 2};
        }
        for (int i = 0; i < planeCount; ++i) {
            std::size_t size = static_cast<std::size_t>(strides[i]) * planeHeights[i] + AV_INPUT_BUFFER_PADDING_SIZE;
            pools[i].reset(libav().av_buffer_pool_init(size, nullptr));
        }
    }

    std::string openCopySource(const std::filesystem::path& file)
    {
        AVFormatContext* input = nullptr;
        int status = libav().avformat_open_input(&input, file.c_str(), nullptr, nullptr);
        if (status < 0) {
            return "cannot open " + file.string() + ": " + describe(status);
        }
        copySource.reset(input);
        if ((status = libav().avformat_find_stream_info(input, nullptr)) < 0) {
            return "cannot read " + file.string() + ": " + describe(status);
        }
        copySourceStream = libav().av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (copySourceStream < 0) {
            return "no video track in " + file.string();
        }
        AVStream* source = input->streams[copySourceStream];
        videoStream = libav().avformat_new_stream(output.get(), nullptr);
        libav().avcodec_parameters_copy(videoStream->codecpar, source->codecpar);
        videoStream->codecpar->codec_tag = 0;
        videoStream->time_base = source->time_base;
        videoStream->avg_frame_rate = source->avg_frame_rate;
        return "";
    }

    // False when the encoder refuses the rate or layout: the file then has no audio track.
    bool openAudio(const AudioTrackOptions& audio)
    {
        const AVCodec* codec = libav().avcodec_find_encoder_by_name("aac");
        if (codec == nullptr || !isAACSampleRate(audio.sampleRate) || audio.channels < 1 || audio.channels > 2) {
            return false;
        }
        audioEncoder.reset(libav().avcodec_alloc_context3(codec));
        auto* c = audioEncoder.get();
        c->sample_rate = audio.sampleRate;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        libav().av_channel_layout_default(&c->ch_layout, audio.channels);
        c->bit_rate = audio.bitRate;
        c->time_base = {1, audio.sampleRate};
        if (output->oformat->flags & AVFMT_GLOBALHEADER) {
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        if (libav().avcodec_open2(c, codec, nullptr) < 0) {
            audioEncoder.reset();
            return false;
        }
        audioStream = libav().avformat_new_stream(output.get(), nullptr);
        audioStream->time_base = c->time_base;
        libav().avcodec_parameters_from_context(audioStream->codecpar, c);
        fifo.reset(libav().av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio.channels, c->frame_size * 4));
        return true;
    }

    std::string writeHeader(const std::filesystem::path& file)
    {
        int status = libav().avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE);
        if (status < 0) {
            return "cannot open " + file.string() + ": " + describe(status);
        }
        AVDictionary* settings = nullptr;
        if (options.container == ContainerLayout::fragmentedMP4) {
            // A fragment begins at the first key frame after at least fragmentMinimum. The movie box
            // waits for the first fragment, so that it can give the AAC track an edit list that skips
            // the encoder's priming; otherwise the muxer shifts every track by the priming and the
            // frames leave their slots.
            libav().av_dict_set(&settings, "movflags", "frag_keyframe+empty_moov+default_base_moof+delay_moov", 0);
            fragmentMinimum = std::min(firstFragmentSeconds, std::max(0.0, options.fragmentSeconds));
            libav().av_dict_set_int(&settings, "min_frag_duration", static_cast<std::int64_t>(fragmentMinimum * 1e6),
                                    0);
            libav().av_dict_set(&settings, "flush_packets", "1", 0); // a finished fragment reaches the disk at once
        } else {
            libav().av_dict_set(&settings, "movflags", "+faststart", 0);
        }
        status = libav().avformat_write_header(output.get(), &settings);
        libav().av_dict_free(&settings);
        if (status < 0) {
            return "cannot write the file header: " + describe(status);
        }
        bytesWritten = bytesSoFar(output->pb);
        wholeFragmentsEnd = bytesWritten;
        if (options.container == ContainerLayout::fragmentedMP4) {
            fragmentedFile = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        }
        return "";
    }

    // ---- the worker ----

    void run()
    {
        while (true) {
            Item item;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || currentState != State::writing; });
                if (currentState != State::writing) {
                    break;
                }
                item = std::move(queue.front());
                queue.pop_front();
                if (auto* video = std::get_if<VideoItem>(&item)) {
                    unqueue(*video);
                } else if (auto* audio = std::get_if<AudioItem>(&item)) {
                    queuedAudioSeconds = std::max(0.0, queuedAudioSeconds - secondsOf(*audio));
                }
            }
            changed.notify_all();
            if (auto* finish = std::get_if<FinishItem>(&item)) {
                complete(std::move(finish->done));
                return;
            }
            std::string failure = std::holds_alternative<VideoItem>(item) ? placeVideo(std::get<VideoItem>(item))
                                                                          : placeAudio(std::get<AudioItem>(item));
            if (!failure.empty()) {
                fail(failure);
                break;
            }
            noteFragments();
        }
        stopWorking();
    }

    // A fragment reached the disk (the muxer writes nothing in between): the next may be twice as
    // long, so that a crash early on loses at most half of what was recorded.
    void noteFragments()
    {
        if (options.container != ContainerLayout::fragmentedMP4 || output->pb == nullptr) {
            return;
        }
        const std::int64_t size = bytesSoFar(output->pb);
        if (size <= bytesWritten) {
            return;
        }
        const bool first = !fragmentWritten;
        fragmentWritten = true;
        bytesWritten = size;
        fragmentMinimum = std::min(2 * fragmentMinimum, std::max(0.0, options.fragmentSeconds));
        libav().av_opt_set_int(output->priv_data, "min_frag_duration", static_cast<std::int64_t>(fragmentMinimum * 1e6),
                               0);
        if (first && options.firstFragmentWritten) {
            options.firstFragmentWritten();
        }
    }

    static double secondsOf(const AudioItem& item)
    {
        return item.sampleRate > 0 ? static_cast<double>(item.frames) / item.sampleRate : 0.0;
    }

    // After a failure or a cancel: queued work and pending finishes are answered, the file closed as it is.
    void stopWorking()
    {
        std::vector<std::function<void(Result)>> pending;
        Result result;
        bool failed = false;
        {
            std::lock_guard lock(mutex);
            failed = currentState == State::failed;
            for (auto& item : queue) {
                if (auto* finish = std::get_if<FinishItem>(&item)) {
                    pending.push_back(std::move(finish->done));
                }
            }
            queue.clear();
            queuedFrames = 0;
            queuedRepeats = 0;
            queuedAudioSeconds = 0;
            result.error = errorText.empty() ? "cancelled" : errorText;
        }
        changed.notify_all();
        closeFile(failed);
        for (auto& done : pending) {
            if (done) {
                done(result);
            }
        }
    }

    void fail(const std::string& text)
    {
        {
            std::lock_guard lock(mutex);
            if (currentState == State::writing) {
                currentState = State::failed;
            }
            errorText = text;
        }
        changed.notify_all();
    }

    // Closes the file as it is. A fragmented file whose writing failed keeps what its whole fragments
    // hold: the part of one that a failed write (a full disk) left behind would not decode.
    void closeFile(bool failed = false)
    {
        lastPicture.reset(); // back to the pool
        if (output && output->pb != nullptr) {
            libav().avio_closep(&output->pb);
        }
        if (fragmentedFile >= 0) {
            if (failed) {
                keepWholeFragments();
            }
            ::close(fragmentedFile);
            fragmentedFile = -1;
        }
    }

    // False when the file could not be cut: the fragments before the torn part still play.
    bool keepWholeFragments() { return ::ftruncate(fragmentedFile, wholeFragmentsEnd) == 0; }

    // Every packet goes to the muxer here. A fragmented file's muxer holds packets until their
    // fragment is whole and then writes all of it, so where the file stands after a write that
    // succeeded is the end of a whole fragment.
    int mux(AVPacket* packet)
    {
        int status = libav().av_interleaved_write_frame(output.get(), packet);
        if (status >= 0) {
            wholeFragmentsEnd = bytesSoFar(output->pb);
        }
        return status;
    }

    void complete(std::function<void(Result)> done)
    {
        std::string failure = flushAudio();
        if (failure.empty() && copySource) {
            failure = copyVideoUntil(std::nullopt);
        }
        if (failure.empty() && videoEncoder) {
            failure = drain(videoEncoder.get(), videoStream, nullptr);
        }
        if (failure.empty() && repeats) {
            failure = writeDueCopies(); // none is left once the last picture is out; kept for safety
        }
        if (failure.empty()) {
            int status = mux(nullptr);
            if (status >= 0) {
                status = libav().av_write_trailer(output.get());
            }
            if (status < 0) {
                failure = "cannot finish the file: " + describe(status);
            }
        }
        closeFile(!failure.empty());
        Result result;
        {
            std::lock_guard lock(mutex);
            result.completed = failure.empty();
            currentState = result.completed ? State::completed : State::failed;
            errorText = failure;
            result.error = failure;
        }
        changed.notify_all();
        if (done) {
            done(result);
        }
    }

    std::string write(AVPacket* packet, AVCodecContext* encoder, AVStream* stream)
    {
        if (encoder == videoEncoder.get() && (packet->flags & AV_PKT_FLAG_KEY) != 0) {
            lastKeyPts = packet->pts;
        }
        packet->stream_index = stream->index;
        libav().av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        if (copySource && stream == audioStream) {
            // Copied video up to this packet's time first: the file interleaves the two tracks.
            auto failure = copyVideoUntil(std::pair{packet->dts, stream->time_base});
            if (!failure.empty()) {
                return failure;
            }
        }
        if (encoder == videoEncoder.get()) {
            return writeEncodedVideo(packet);
        }
        int status = mux(packet);
        return status < 0 ? "cannot write to the file: " + describe(status) : "";
    }

    // A picture from the encoder (its times in the stream's base), then the copies due after it.
    std::string writeEncodedVideo(AVPacket* packet)
    {
        if (repeats) {
            std::string_view picture(reinterpret_cast<const char*>(packet->data),
                                     static_cast<std::size_t>(packet->size));
            if (H264Repeats::isIdrPicture(picture)) {
                heldKeyFrame.assign(picture.begin(), picture.end());
                copiedSinceHeldKeyFrame = false;
            }
            auto failure = replaceData(packet, repeats->pass(picture));
            if (!failure.empty()) {
                return failure;
            }
        }
        auto failure = writeVideoPacket(packet);
        if (!encoding.empty()) {
            encoding.pop_front();
        }
        return failure.empty() ? writeDueCopies() : failure;
    }

    static std::string replaceData(AVPacket* packet, const std::vector<std::uint8_t>& bytes)
    {
        Packet replaced(libav().av_packet_alloc());
        if (libav().av_new_packet(replaced.get(), static_cast<int>(bytes.size())) < 0 ||
            libav().av_packet_copy_props(replaced.get(), packet) < 0) {
            return "out of memory for video";
        }
        std::copy(bytes.begin(), bytes.end(), replaced->data);
        libav().av_packet_unref(packet);
        libav().av_packet_move_ref(packet, replaced.get());
        return "";
    }

    std::string writeVideoPacket(AVPacket* packet)
    {
        if (packet->duration == 0) {
            packet->duration = libav().av_rescale_q(1, videoEncoder->time_base, videoStream->time_base);
        }
        int status = mux(packet);
        return status < 0 ? "cannot write to the file: " + describe(status) : "";
    }

    // Copies whose picture is in the file and that come before the next picture still encoding.
    std::string writeDueCopies()
    {
        while (!waitingCopies.empty() && (encoding.empty() || waitingCopies.front() < encoding.front())) {
            auto failure = writeCopy(waitingCopies.front());
            waitingCopies.pop_front();
            if (!failure.empty()) {
                return failure;
            }
        }
        return "";
    }

    std::string writeCopy(std::int64_t pts)
    {
        copiedSinceHeldKeyFrame = true;
        return writeRepeat(repeats->repeat(), pts, false);
    }

    // The held picture's key frame again: the decoder gets the very picture it had, and the encoder,
    // whose last picture it is, goes on from it as before.
    std::string writeHeldKeyFrame(std::int64_t pts)
    {
        auto failure = writeDueCopies();
        if (!failure.empty()) {
            return failure;
        }
        std::string_view picture(reinterpret_cast<const char*>(heldKeyFrame.data()), heldKeyFrame.size());
        copiedSinceHeldKeyFrame = false;
        lastKeyPts = pts;
        return writeRepeat(repeats->pass(picture), pts, true);
    }

    std::string writeRepeat(const std::vector<std::uint8_t>& bytes, std::int64_t pts, bool key)
    {
        Packet packet(libav().av_packet_alloc());
        if (libav().av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
            return "out of memory for video";
        }
        std::copy(bytes.begin(), bytes.end(), packet->data);
        packet->pts = pts;
        packet->dts = pts;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        packet->stream_index = videoStream->index;
        libav().av_packet_rescale_ts(packet.get(), videoEncoder->time_base, videoStream->time_base);
        count(&EncoderStatus::copied);
        return writeVideoPacket(packet.get());
    }

    // Sends the frame (nothing flushes) and writes every packet the encoder gives back.
    std::string drain(AVCodecContext* encoder, AVStream* stream, const AVFrame* frame)
    {
        int status = libav().avcodec_send_frame(encoder, frame);
        if (status < 0) {
            return "encoder refused a frame: " + describe(status);
        }
        Packet packet(libav().av_packet_alloc());
        while ((status = libav().avcodec_receive_packet(encoder, packet.get())) >= 0) {
            auto failure = write(packet.get(), encoder, stream);
            if (!failure.empty()) {
                return failure;
            }
        }
        return status == AVERROR(EAGAIN) || status == AVERROR_EOF ? "" : "encoder failed: " + describe(status);
    }

    std::string placeVideo(const VideoItem& item)
    {
        if (item.frame) {
            return encodePicture(item.frame, item.pts);
        }
        for (std::int64_t slot = item.pts; slot < item.pts + item.slots; ++slot) {
            auto failure = holdPicture(slot);
            if (!failure.empty()) {
                return failure;
            }
            noteFragments(); // a fragment may end on any held slot, as on a picture
        }
        return "";
    }

    // Key frames keep their interval in slots, held ones included: a cut-off recording loses at most
    // a fragment, however seldom new pictures come.
    bool keyDue(std::int64_t pts) const { return repeats && lastKeyPts && pts - *lastKeyPts >= videoEncoder->gop_size; }

    // The last picture on one more slot: a copy, its key frame again, or (when a key frame is due
    // or the stream takes no copies) the picture encoded again.
    std::string holdPicture(std::int64_t pts)
    {
        if (repeats && !keyDue(pts)) {
            waitingCopies.push_back(pts);
            return writeDueCopies();
        }
        if (repeats && !heldKeyFrame.empty() && copiedSinceHeldKeyFrame) {
            return writeHeldKeyFrame(pts);
        }
        if (!lastPicture) {
            return "no picture to hold";
        }
        return encodePicture(lastPicture, pts);
    }

    std::string encodePicture(std::shared_ptr<const VideoFrame> picture, std::int64_t pts)
    {
        const bool key = keyDue(pts);
        heldKeyFrame.clear(); // the encoder moves on from it
        lastPicture = std::move(picture);
        encoding.push_back(pts);
        count(&EncoderStatus::encoded);
        Frame frame(libav().av_frame_alloc());
        const auto* source = static_cast<const AVFrame*>(lastPicture->storage.get());
        int status = libav().av_frame_ref(frame.get(), source); // shares the pooled planes: no copy
        if (status < 0) {
            return "cannot take a frame: " + describe(status);
        }
        frame->pts = pts;
        if (key) {
            frame->pict_type = AV_PICTURE_TYPE_I;
        }
        return drain(videoEncoder.get(), videoStream, frame.get());
    }

    void count(std::int64_t EncoderStatus::*counter)
    {
        std::lock_guard lock(mutex);
        ++(encoderStatus.*counter);
    }

    // Writes the copied video's packets whose decoding time is not after `until` (a time and its
    // time base; nothing: to the end). The source is closed after its last packet.
    std::string copyVideoUntil(std::optional<std::pair<std::int64_t, AVRational>> until)
    {
        AVStream* source = copySource->streams[copySourceStream];
        while (true) {
            if (!copyPending) {
                Packet packet(libav().av_packet_alloc());
                int status = 0;
                while ((status = libav().av_read_frame(copySource.get(), packet.get())) >= 0 &&
                       packet->stream_index != copySourceStream) {
                    libav().av_packet_unref(packet.get());
                }
                if (status == AVERROR_EOF) {
                    copySource.reset();
                    return "";
                }
                if (status < 0) {
                    return "cannot read the video: " + describe(status);
                }
                copyPending = std::move(packet);
            }
            if (until && copyPending->dts != AV_NOPTS_VALUE && until->first != AV_NOPTS_VALUE &&
                libav().av_compare_ts(copyPending->dts, source->time_base, until->first, until->second) > 0) {
                return "";
            }
            Packet packet = std::move(copyPending);
            packet->stream_index = videoStream->index;
            libav().av_packet_rescale_ts(packet.get(), source->time_base, videoStream->time_base);
            packet->pos = -1;
            if (int status = mux(packet.get()); status < 0) {
                return "cannot write to the file: " + describe(status);
            }
        }
    }

    // ---- audio placement ----

    int trackRate() const { return audioEncoder->sample_rate; }
    int trackChannels() const { return audioEncoder->ch_layout.nb_channels; }

    std::string placeAudio(AudioItem& item)
    {
        if (!audioEncoder) {
            return "";
        }
        if (!resampler || item.sampleRate != inputRate || item.channels != inputChannels) {
            auto failure = switchInput(item.sampleRate, item.channels);
            if (!failure.empty()) {
                return failure;
            }
        }
        std::int64_t position = item.position.value_or(inputNext);
        const float* samples = item.samples.data();
        std::int64_t frames = item.frames;
        if (position < inputNext) { // overlap: the part already on the timeline is trimmed
            std::int64_t overlap = inputNext - position;
            if (overlap >= frames) {
                return "";
            }
            samples += overlap * item.channels;
            frames -= overlap;
            position = inputNext;
        }
        if (position > inputNext) {
            auto failure = fillHole(position - inputNext);
            if (!failure.empty()) {
                return failure;
            }
        }
        inputNext = position + frames;
        return resample(samples, frames);
    }

    // Input of another rate or layout: what the old resampler holds is written first, and the
    // input clock continues where the track has got to.
    std::string switchInput(int rate, int channels)
    {
        if (resampler) {
            auto failure = resample(nullptr, 0);
            if (!failure.empty()) {
                return failure;
            }
        }
        AVChannelLayout in{};
        libav().av_channel_layout_default(&in, channels);
        SwrContext* context = nullptr;
        int status = libav().swr_alloc_set_opts2(&context, &audioEncoder->ch_layout, AV_SAMPLE_FMT_FLTP, trackRate(),
                                                 &in, AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
        libav().av_channel_layout_uninit(&in);
        resampler.reset(context);
        if (status < 0 || (status = libav().swr_init(context)) < 0) {
            resampler.reset();
            return "cannot resample audio: " + describe(status);
        }
        inputNext = libav().av_rescale(trackProduced, rate, trackRate());
        inputRate = rate;
        inputChannels = channels;
        return "";
    }

    // A hole before a packet: silence for at most maxAudioFillSeconds, then the clock jumps.
    std::string fillHole(std::int64_t missing)
    {
        auto bound = static_cast<std::int64_t>(std::max(0.0, options.maxAudioFillSeconds) * inputRate);
        std::int64_t fill = std::min(missing, bound);
        std::vector<float> silence(static_cast<std::size_t>(std::min<std::int64_t>(fill, inputRate)) * inputChannels);
        for (std::int64_t done = 0; done < fill;) {
            std::int64_t part = std::min<std::int64_t>(fill - done, inputRate);
            auto failure = resample(silence.data(), part);
            if (!failure.empty()) {
                return failure;
            }
            done += part;
        }
        if (missing > fill) {
            return jump(libav().av_rescale(missing - fill, trackRate(), inputRate));
        }
        return "";
    }

    // Moves the track clock ahead: what is buffered is encoded first (its last frame padded with
    // silence, which counts toward the jump).
    std::string jump(std::int64_t trackSamples)
    {
        auto failure = resample(nullptr, 0);
        if (!failure.empty()) {
            return failure;
        }
        int frameSize = audioEncoder->frame_size;
        int partial = libav().av_audio_fifo_size(fifo.get()) % frameSize;
        if (partial != 0) {
            int pad = frameSize - partial;
            failure = pushSilence(pad);
            trackSamples -= pad;
        }
        if (failure.empty()) {
            failure = encodeWholeFrames();
        }
        trackSamples = std::max<std::int64_t>(0, trackSamples);
        audioNextPts += trackSamples;
        trackProduced += trackSamples;
        return failure;
    }

    std::string pushSilence(int samples)
    {
        std::vector<std::vector<float>> planes(trackChannels(), std::vector<float>(samples, 0.0f));
        std::vector<void*> data;
        for (auto& plane : planes) {
            data.push_back(plane.data());
        }
        if (libav().av_audio_fifo_write(fifo.get(), data.data(), samples) < samples) {
            return "out of memory for audio";
        }
        trackProduced += samples;
        return "";
    }

    // Feeds input frames (nothing drains the resampler) and encodes every whole AAC frame.
    std::string resample(const float* samples, std::int64_t frames)
    {
        if (!resampler) {
            return "";
        }
        int capacity = libav().swr_get_out_samples(resampler.get(), static_cast<int>(frames));
        if (capacity < 0) {
            return "cannot resample audio: " + describe(capacity);
        }
        Frame converted(libav().av_frame_alloc());
        converted->format = AV_SAMPLE_FMT_FLTP;
        converted->nb_samples = std::max(capacity, 1);
        libav().av_channel_layout_copy(&converted->ch_layout, &audioEncoder->ch_layout);
        if (libav().av_frame_get_buffer(converted.get(), 0) < 0) {
            return "out of memory for audio";
        }
        const auto* input = reinterpret_cast<const std::uint8_t*>(samples);
        int produced = libav().swr_convert(resampler.get(), converted->data, converted->nb_samples,
                                           samples != nullptr ? &input : nullptr, static_cast<int>(frames));
        if (produced < 0) {
            return "cannot resample audio: " + describe(produced);
        }
        if (produced > 0) {
            if (libav().av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->data), produced) <
                produced) {
                return "out of memory for audio";
            }
            trackProduced += produced;
        }
        return encodeWholeFrames();
    }

    std::string encodeWholeFrames(bool includingLast = false)
    {
        int frameSize = audioEncoder->frame_size;
        while (libav().av_audio_fifo_size(fifo.get()) >= frameSize ||
               (includingLast && libav().av_audio_fifo_size(fifo.get()) > 0)) {
            int count = std::min(frameSize, libav().av_audio_fifo_size(fifo.get()));
            Frame frame(libav().av_frame_alloc());
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->nb_samples = count;
            frame->sample_rate = trackRate();
            libav().av_channel_layout_copy(&frame->ch_layout, &audioEncoder->ch_layout);
            if (libav().av_frame_get_buffer(frame.get(), 0) < 0) {
                return "out of memory for audio";
            }
            libav().av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), count);
            frame->pts = audioNextPts;
            audioNextPts += count;
            auto failure = drain(audioEncoder.get(), audioStream, frame.get());
            if (!failure.empty()) {
                return failure;
            }
        }
        return "";
    }

    std::string flushAudio()
    {
        if (!audioEncoder) {
            return "";
        }
        auto failure = resample(nullptr, 0);
        if (failure.empty()) {
            failure = encodeWholeFrames(true);
        }
        if (failure.empty()) {
            failure = drain(audioEncoder.get(), audioStream, nullptr);
        }
        return failure;
    }

    // ---- callers' side ----

    bool videoRoom() const { return queuedFrames < options.videoQueueLimit; }

    // Held slots of a stream that takes copies wait beside the pictures; all else takes a picture's place.
    bool queuedAsCopies(const VideoItem& item) const { return !item.frame && copyingRepeats; }
    bool roomFor(const VideoItem& item) const
    {
        return queuedAsCopies(item) ? item.slots <= static_cast<std::int64_t>(repeatQueueLimit - queuedRepeats)
                                    : videoRoom();
    }
    void enqueue(VideoItem item)
    {
        if (queuedAsCopies(item)) {
            queuedRepeats += static_cast<std::size_t>(item.slots);
        } else {
            ++queuedFrames;
        }
        lastVideoPts = item.pts + item.slots - 1;
        pictureAppended = true;
        queue.push_back(std::move(item));
    }
    void unqueue(const VideoItem& item)
    {
        if (queuedAsCopies(item)) {
            queuedRepeats -= static_cast<std::size_t>(item.slots);
        } else {
            --queuedFrames;
        }
    }
    // Under the lock: the item can be queued now.
    bool takes(const VideoItem& item) const
    {
        return currentState == State::writing && !finishing && roomFor(item) &&
               (!lastVideoPts || item.pts > *lastVideoPts) && (item.frame || pictureAppended);
    }
    bool audioRoom() const { return queuedAudioSeconds < options.audioQueueSeconds; }

    bool appendVideo(VideoItem item)
    {
        {
            std::lock_guard lock(mutex);
            if (!takes(item)) {
                return false;
            }
            enqueue(std::move(item));
        }
        changed.notify_all();
        return true;
    }

    bool push(Item item)
    {
        {
            std::lock_guard lock(mutex);
            if (currentState != State::writing || finishing) {
                return false;
            }
            queue.push_back(std::move(item));
        }
        changed.notify_all();
        return true;
    }
};

MediaWriter::Created MediaWriter::create(const std::filesystem::path& file, const MediaWriterOptions& options)
{
    if (const auto& failed = loadLibav()) {
        return {nullptr, *failed};
    }
    static std::once_flag quiet;
    std::call_once(quiet,
                   [] { libav().av_log_set_level(AV_LOG_ERROR); }); // the encoders' statistics are not ours to print
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    const char* format = options.container == ContainerLayout::fastStartM4A ? "ipod" : "mp4";
    AVFormatContext* output = nullptr;
    int status = libav().avformat_alloc_output_context2(&output, nullptr, format, file.c_str());
    if (status < 0 || output == nullptr) {
        return {nullptr, "cannot make an MP4 writer: " + describe(status)};
    }
    impl->output.reset(output);

    std::string failure;
    if (options.copyVideoFrom) {
        failure = impl->openCopySource(*options.copyVideoFrom);
    } else if (options.video) {
        failure = impl->openVideo(*options.video);
    }
    if (failure.empty() && options.audio) {
        impl->openAudio(*options.audio);
    }
    if (failure.empty() && impl->videoStream == nullptr && impl->audioStream == nullptr) {
        failure = "nothing to write: no video and no audio track";
    }
    if (failure.empty()) {
        failure = impl->writeHeader(file);
    }
    if (!failure.empty()) {
        impl->closeFile();
        return {nullptr, failure};
    }
    impl->worker = std::thread([impl] {
        pthread_setname_np(pthread_self(), "tazu.mediawrite");
        impl->run();
    });
    return {std::unique_ptr<MediaWriter>(new MediaWriter(impl)), ""};
}

std::string MediaWriter::presetForPixelRate(std::int64_t pixelsPerSecond)
{
    // Measured with bench_media_writer on two cores: each row keeps its largest stream in real time.
    struct Row {
        std::int64_t upTo;
        const char* preset;
    };
    static constexpr Row rows[] = {
        {1280LL * 720 * 30, "fast"},
        {1920LL * 1080 * 30, "faster"},
        {1920LL * 1080 * 60, "veryfast"},
        {3840LL * 2160 * 30, "superfast"},
    };
    for (const auto& row : rows) {
        if (pixelsPerSecond <= row.upTo) {
            return row.preset;
        }
    }
    return "ultrafast";
}

std::string MediaWriter::presetForPixelRateCopyingRepeats(std::int64_t pixelsPerSecond)
{
    // Threads as slices of each picture and no lookahead use two cores less well than frame threads:
    // measured with bench_record_page's ffmpeg reference, a step faster keeps each row in real time.
    auto preset = presetForPixelRate(pixelsPerSecond);
    return fasterPreset(preset).value_or(preset);
}

bool MediaWriter::isAACSampleRate(int sampleRate)
{
    if (loadLibav()) {
        return false;
    }
    const AVCodec* codec = libav().avcodec_find_encoder_by_name("aac");
    if (codec == nullptr || codec->supported_samplerates == nullptr) {
        return false;
    }
    for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate) {
        if (*rate == sampleRate) {
            return true;
        }
    }
    return false;
}

MediaWriter::MediaWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaWriter::~MediaWriter()
{
    bool finishing = false;
    {
        std::lock_guard lock(impl_->mutex);
        finishing = impl_->finishing && impl_->currentState == State::writing;
    }
    if (!finishing) {
        cancel();
    }
    // A finishing worker keeps the shared state and ends by itself; a stopped one is joined, unless
    // this is the worker itself (a completion that drops its writer).
    if (impl_->worker.joinable()) {
        if (finishing || impl_->worker.get_id() == std::this_thread::get_id()) {
            impl_->worker.detach();
        } else {
            impl_->worker.join();
        }
    }
}

bool MediaWriter::hasAudio() const
{
    return impl_->audioStream != nullptr;
}

const MediaWriterOptions& MediaWriter::options() const
{
    return impl_->options;
}

std::shared_ptr<VideoFrame> MediaWriter::newFrame()
{
    if (!impl_->videoEncoder) {
        return nullptr;
    }
    Frame picture(libav().av_frame_alloc());
    picture->format = impl_->pixelFormat;
    picture->width = impl_->videoEncoder->width;
    picture->height = impl_->videoEncoder->height;
    auto frame = std::make_shared<VideoFrame>();
    frame->width = picture->width;
    frame->height = picture->height;
    frame->planeCount = impl_->planeCount;
    for (int i = 0; i < impl_->planeCount; ++i) {
        picture->buf[i] = libav().av_buffer_pool_get(impl_->pools[i].get());
        if (picture->buf[i] == nullptr) {
            return nullptr;
        }
        picture->data[i] = picture->buf[i]->data;
        picture->linesize[i] = impl_->strides[i];
        frame->planes[i] = picture->data[i];
        frame->strides[i] = impl_->strides[i];
    }
    frame->storage = std::shared_ptr<AVFrame>(picture.release(), FrameFree{});
    frame->owner = impl_.get();
    return frame;
}

bool MediaWriter::isVideoReady()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->currentState == State::writing && impl_->videoRoom();
}

bool MediaWriter::isAudioReady()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->currentState == State::writing && impl_->audioRoom();
}

bool MediaWriter::appendVideo(std::shared_ptr<const VideoFrame> frame, std::int64_t pts)
{
    if (!frame || frame->owner != impl_.get() || !impl_->videoEncoder) {
        return false;
    }
    return impl_->appendVideo(VideoItem{std::move(frame), pts, 1});
}

bool MediaWriter::repeatVideo(std::int64_t pts, std::int64_t slots)
{
    if (slots < 1 || slots > static_cast<std::int64_t>(repeatQueueLimit) ||
        pts > std::numeric_limits<std::int64_t>::max() - slots || !impl_->videoEncoder) {
        return false;
    }
    return impl_->appendVideo(VideoItem{nullptr, pts, slots});
}

bool MediaWriter::appendAudio(const float* samples, std::int64_t frames, int channels, int sampleRate,
                              std::optional<std::int64_t> position)
{
    if (!impl_->audioEncoder || samples == nullptr || frames < 1 || channels < 1 || channels > 8 || sampleRate < 1 ||
        (position && *position < 0)) {
        return false;
    }
    AudioItem item{std::vector<float>(samples, samples + frames * channels), frames, channels, sampleRate, position};
    double seconds = Impl::secondsOf(item);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->currentState != State::writing || impl_->finishing || !impl_->audioRoom()) {
            return false;
        }
        impl_->queuedAudioSeconds += seconds;
        impl_->queue.push_back(std::move(item));
    }
    impl_->changed.notify_all();
    return true;
}

MediaSink::State MediaWriter::state()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->currentState;
}

std::string MediaWriter::error()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->errorText;
}

void MediaWriter::finish(std::function<void(Result)> done)
{
    std::optional<Result> already;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->currentState != State::writing || impl_->finishing) {
            bool completed = impl_->currentState == State::completed;
            already = Result{completed, completed || !impl_->errorText.empty() ? impl_->errorText : "not writing"};
        } else {
            impl_->finishing = true;
            impl_->queue.push_back(FinishItem{std::move(done)});
        }
    }
    if (already) {
        if (done) {
            done(*already); // answered here: the worker has stopped or owns the first finish
        }
        return;
    }
    impl_->changed.notify_all();
}

void MediaWriter::cancel()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->currentState != State::writing) {
            return;
        }
        impl_->currentState = State::cancelled;
    }
    impl_->changed.notify_all();
}

bool MediaWriter::waitVideoReady(std::chrono::milliseconds limit)
{
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->currentState != State::writing || impl_->videoRoom(); });
    return impl_->currentState == State::writing && impl_->videoRoom();
}

bool MediaWriter::waitAudioReady(std::chrono::milliseconds limit)
{
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->currentState != State::writing || impl_->audioRoom(); });
    return impl_->currentState == State::writing && impl_->audioRoom();
}

MediaWriter::EncoderStatus MediaWriter::encoderStatus()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->encoderStatus;
}

int MediaWriter::usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) {
        return std::max(1u, std::thread::hardware_concurrency());
    }
    return std::max(1, CPU_COUNT(&cores));
}

MediaSink::Result MediaWriter::finishAndWait()
{
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> outcome;
    finish([&](Result result) {
        std::lock_guard lock(mutex);
        outcome = std::move(result);
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    return *outcome;
}

} // namespace tazu
