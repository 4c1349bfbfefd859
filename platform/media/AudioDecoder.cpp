/*
 * Turns the first audio stream of a media file into 48 kHz stereo samples pushed to a callback.
 * open() builds the chain of demuxer, decoder and resampler, or returns nothing at the first step
 * that fails. run() then moves packets from the demuxer to the decoder, whose frames go through
 * the resampler to the callback, and at the end of the file empties the decoder and the resampler
 * in that order. The FFmpeg calls go through libav(), so loadLibav() has to succeed before any of
 * them.
 */
#include "platform/media/AudioDecoder.hpp"

#include <algorithm>
#include <vector>

#include "platform/media/Libav.hpp"

namespace tazu {
namespace {

// The FFmpeg free functions take the address of a pointer and null it; here that is the deleter's
// own copy, which unique_ptr no longer needs.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { libav().avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { libav().avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { libav().av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { libav().av_frame_free(&frame); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { libav().swr_free(&context); }
};

std::string describe(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    libav().av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

// Members are destroyed in reverse order, so the resampler and the codec go before the format
// context they were set up from.
struct AudioDecoder::Impl {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecFreer> codec;
    std::unique_ptr<SwrContext, ResamplerFreer> resampler;
    int stream = -1;
    AVSampleFormat outFormat = AV_SAMPLE_FMT_S32;
    std::vector<std::uint8_t> converted;

    // Converts `frame` (or drains the resampler when null) and hands the result on.
    bool convert(const AVFrame* frame, const std::function<bool(const void*, int)>& take, std::string* error)
    {
        const int inCount = frame ? frame->nb_samples : 0;
        const int room = libav().swr_get_out_samples(resampler.get(), inCount);
        if (room < 0) {
            *error = describe(room);
            return false;
        }
        // Both output formats take 4 bytes a sample, so room for 1024 frames gives 1025 × 2 × 4 =
        // 8200 bytes. The extra frame keeps the buffer from being empty when the resampler expects
        // no output.
        converted.resize(static_cast<std::size_t>(room + 1) * channels * 4);
        std::uint8_t* out = converted.data();
        const int made =
            libav().swr_convert(resampler.get(), &out, room + 1,
                                frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, inCount);
        if (made < 0) {
            *error = describe(made);
            return false;
        }
        // The resampler may hold samples back and make none, which is no failure and skips take. A
        // refusal by take returns false without touching error.
        return made == 0 || take(converted.data(), made);
    }

    // Passes on every frame the decoder has ready. Needing more input (EAGAIN) and being fully
    // flushed (EOF) both end the loop as success.
    bool drainDecoder(AVFrame* frame, const std::function<bool(const void*, int)>& take, std::string* error)
    {
        while (true) {
            const int got = libav().avcodec_receive_frame(codec.get(), frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
                return true;
            }
            if (got < 0) {
                *error = describe(got);
                return false;
            }
            const bool ok = convert(frame, take, error);
            // Released before ok is looked at, so that a refusal does not leave the frame holding
            // its buffers.
            libav().av_frame_unref(frame);
            if (!ok) {
                return false;
            }
        }
    }
};

std::unique_ptr<AudioDecoder> AudioDecoder::open(const std::filesystem::path& file, Samples samples)
{
    if (loadLibav()) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    AVFormatContext* format = nullptr;
    if (libav().avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    // Owned only from here: on failure avformat_open_input frees the context itself.
    impl->format.reset(format);
    if (libav().avformat_find_stream_info(format, nullptr) < 0) {
        return nullptr;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            impl->stream = static_cast<int>(i);
            break;
        }
    }
    if (impl->stream < 0) {
        return nullptr;
    }
    const AVCodecParameters* parameters = format->streams[impl->stream]->codecpar;
    const AVCodec* decoder = libav().avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) {
        return nullptr;
    }
    impl->codec.reset(libav().avcodec_alloc_context3(decoder));
    if (!impl->codec || libav().avcodec_parameters_to_context(impl->codec.get(), parameters) < 0 ||
        libav().avcodec_open2(impl->codec.get(), decoder, nullptr) < 0) {
        return nullptr;
    }
    AVChannelLayout inLayout{};
    // Some files give a channel count without an order, which the resampler cannot map. The usual
    // layout for that count is assumed, stereo for 2, and mono when the count is 0.
    if (impl->codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || impl->codec->ch_layout.nb_channels == 0) {
        libav().av_channel_layout_default(&inLayout, std::max(1, impl->codec->ch_layout.nb_channels));
    } else {
        libav().av_channel_layout_copy(&inLayout, &impl->codec->ch_layout);
    }
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    impl->outFormat = samples == Samples::int32 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLT;
    SwrContext* resampler = nullptr;
    const int made = libav().swr_alloc_set_opts2(&resampler, &stereo, impl->outFormat, sampleRate, &inLayout,
                                                 impl->codec->sample_fmt, impl->codec->sample_rate, 0, nullptr);
    // The resampler options hold their own copy of the layout, so this one can go before swr_init.
    libav().av_channel_layout_uninit(&inLayout);
    // Taken over before the results are checked, so a resampler that fails to initialise is still
    // freed.
    impl->resampler.reset(resampler);
    if (made < 0 || libav().swr_init(resampler) < 0) {
        return nullptr;
    }
    return std::make_unique<AudioDecoder>(std::move(impl));
}

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
AudioDecoder::~AudioDecoder() = default;

// The file is read forward without seeking back and the codec ends up flushed, so one decoder
// serves one run.
bool AudioDecoder::run(const std::function<bool(const void* samples, int frames)>& take, std::string* error)
{
    std::string ignored;
    std::string& why = error ? *error : ignored;
    std::unique_ptr<AVPacket, PacketFreer> packet(libav().av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(libav().av_frame_alloc());
    if (!packet || !frame) {
        why = "out of memory";
        return false;
    }
    while (true) {
        const int read = libav().av_read_frame(impl_->format.get(), packet.get());
        if (read == AVERROR_EOF) {
            break;
        }
        if (read < 0) {
            why = describe(read);
            return false;
        }
        if (packet->stream_index == impl_->stream) {
            const int sent = libav().avcodec_send_packet(impl_->codec.get(), packet.get());
            libav().av_packet_unref(packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                why = describe(sent);
                return false;
            }
            // One packet may give no frame or several. Emptying the decoder each time makes room
            // for the next packet.
            if (!impl_->drainDecoder(frame.get(), take, &why)) {
                return false;
            }
        } else {
            libav().av_packet_unref(packet.get());
        }
    }
    // A null packet tells the decoder that input has ended, which releases the frames it delayed.
    // They must pass through the resampler before convert(nullptr) draws out its tail, or the end
    // of the track would be lost or out of order.
    libav().avcodec_send_packet(impl_->codec.get(), nullptr);
    return impl_->drainDecoder(frame.get(), take, &why) && impl_->convert(nullptr, take, &why);
}

} // namespace tazu
