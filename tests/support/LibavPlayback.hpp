#pragma once
// An MP4 file's first video track as a libavcodec player reads it: decoded from the start, and
// after a seek back with the decoder flushed (its parameter sets stay, as in a player); and the
// H.264 parameter sets the track carries in its header (avcC) and inside its samples.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tazu::test {

// A decoded picture: which run (0 from the start, 1 after the seek back), its time in seconds, and
// the frame.
using PlayedPicture = std::function<void(int run, double seconds, const AVFrame& frame)>;

struct Playback {
    std::string error; // why the file could not be played; empty when it was
    int decodeErrors = 0;
};

namespace playback_detail {

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct DecoderFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

inline void receive(AVCodecContext* decoder, AVFrame* frame, int run, AVRational timeBase, const PlayedPicture& visit)
{
    while (avcodec_receive_frame(decoder, frame) >= 0) {
        visit(run, static_cast<double>(frame->best_effort_timestamp) * av_q2d(timeBase), *frame);
        av_frame_unref(frame);
    }
}

struct VideoTrack {
    std::unique_ptr<AVFormatContext, InputClose> input;
    int stream = -1;
    const AVCodec* codec = nullptr;
    std::string error;
};

inline VideoTrack openVideoTrack(const std::filesystem::path& file)
{
    VideoTrack track;
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) {
        track.error = "cannot open " + file.string();
        return track;
    }
    track.input.reset(opened);
    if (avformat_find_stream_info(opened, nullptr) >= 0) {
        track.stream = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, &track.codec, 0);
    }
    if (track.stream < 0 || track.codec == nullptr) {
        track.error = "no video track in " + file.string();
    }
    return track;
}

} // namespace playback_detail

// Plays the track to its end; with `seekBackTo` (seconds), then seeks back to the key frame at or
// before that time, flushes the decoder and plays to the end again.
inline Playback play(const std::filesystem::path& file, const PlayedPicture& visit,
                     std::optional<double> seekBackTo = std::nullopt)
{
    using namespace playback_detail;
    Playback result;
    auto track = openVideoTrack(file);
    if (!track.error.empty()) {
        result.error = track.error;
        return result;
    }
    auto& input = track.input;
    const int stream = track.stream;
    const AVCodec* codec = track.codec;
    const AVRational timeBase = input->streams[stream]->time_base;
    std::unique_ptr<AVCodecContext, DecoderFree> decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar);
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        result.error = "cannot open the decoder";
        return result;
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    const int runs = seekBackTo ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
        if (run == 1) {
            auto target = static_cast<std::int64_t>(*seekBackTo / av_q2d(timeBase));
            if (av_seek_frame(input.get(), stream, target, AVSEEK_FLAG_BACKWARD) < 0) {
                result.error = "cannot seek back";
                return result;
            }
            avcodec_flush_buffers(decoder.get());
        }
        while (av_read_frame(input.get(), packet.get()) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(decoder.get(), packet.get()) < 0) {
                ++result.decodeErrors;
            }
            av_packet_unref(packet.get());
            receive(decoder.get(), frame.get(), run, timeBase, visit);
        }
        avcodec_send_packet(decoder.get(), nullptr); // drain, then take packets again
        receive(decoder.get(), frame.get(), run, timeBase, visit);
        avcodec_flush_buffers(decoder.get());
    }
    return result;
}

// The luma plane of a decoded frame, rows packed.
inline std::string lumaOf(const AVFrame& frame)
{
    std::string luma;
    luma.reserve(static_cast<std::size_t>(frame.width) * frame.height);
    for (int y = 0; y < frame.height; ++y) {
        luma.append(reinterpret_cast<const char*>(frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0]),
                    static_cast<std::size_t>(frame.width));
    }
    return luma;
}

// A checksum of a decoded 4:2:0 frame's pixels (its three planes, rows without their padding).
inline std::size_t checksumOf(const AVFrame& frame)
{
    std::size_t sum = 0;
    for (int plane = 0; plane < 3; ++plane) {
        int width = plane == 0 ? frame.width : (frame.width + 1) / 2;
        int height = plane == 0 ? frame.height : (frame.height + 1) / 2;
        for (int y = 0; y < height; ++y) {
            std::string_view row(reinterpret_cast<const char*>(frame.data[plane] +
                                                               static_cast<std::ptrdiff_t>(y) * frame.linesize[plane]),
                                 static_cast<std::size_t>(width));
            sum = sum * 1000003u ^ std::hash<std::string_view>{}(row);
        }
    }
    return sum;
}

struct ParameterSets {
    std::vector<std::string> header;    // SPS and PPS NAL units of the avcC box
    std::vector<std::string> inSamples; // SPS and PPS NAL units found inside the track's samples
    std::string error;
};

// Whether a PPS NAL unit asks for CABAC (entropy_coding_mode_flag, after two Exp-Golomb ids).
inline bool entropyCodingIsCabac(const std::string& pps)
{
    std::size_t bit = 8; // past the NAL header
    auto next = [&] {
        bool set = bit / 8 < pps.size() && ((static_cast<std::uint8_t>(pps[bit / 8]) >> (7 - bit % 8)) & 1) != 0;
        ++bit;
        return set;
    };
    for (int id = 0; id < 2; ++id) { // pic_parameter_set_id, seq_parameter_set_id
        int zeros = 0;
        while (!next() && zeros < 32) {
            ++zeros;
        }
        bit += static_cast<std::size_t>(zeros);
    }
    return next();
}

// The H.264 track's parameter sets, from its avcC and from every sample (length-prefixed NAL units).
inline ParameterSets parameterSetsOf(const std::filesystem::path& file)
{
    using namespace playback_detail;
    ParameterSets sets;
    auto video = openVideoTrack(file);
    if (!video.error.empty()) {
        sets.error = video.error;
        return sets;
    }
    auto& input = video.input;
    const int stream = video.stream;
    const AVCodecParameters* track = input->streams[stream]->codecpar;
    if (track->extradata_size < 7 || track->extradata[0] != 1) {
        sets.error = "no avcC";
        return sets;
    }
    const std::uint8_t* avcC = track->extradata;
    const std::size_t size = static_cast<std::size_t>(track->extradata_size);
    const int lengthSize = (avcC[4] & 3) + 1;
    std::size_t at = 5;
    for (int kind = 0; kind < 2 && at < size; ++kind) { // the SPS list, then the PPS list
        int count = kind == 0 ? avcC[at] & 0x1f : avcC[at];
        ++at;
        for (int i = 0; i < count && at + 2 <= size; ++i) {
            std::size_t length = (std::size_t{avcC[at]} << 8) | avcC[at + 1];
            at += 2;
            if (at + length > size) {
                sets.error = "a short avcC";
                return sets;
            }
            sets.header.emplace_back(reinterpret_cast<const char*>(avcC + at), length);
            at += length;
        }
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        for (std::size_t p = 0; packet->stream_index == stream && p + lengthSize <= std::size_t(packet->size);) {
            std::size_t length = 0;
            for (int i = 0; i < lengthSize; ++i) {
                length = (length << 8) | packet->data[p + i];
            }
            p += lengthSize;
            if (length == 0 || p + length > std::size_t(packet->size)) {
                sets.error = "a sample with a broken NAL length";
                break;
            }
            int type = packet->data[p] & 0x1f;
            if (type == 7 || type == 8) {
                sets.inSamples.emplace_back(reinterpret_cast<const char*>(packet->data + p), length);
            }
            p += length;
        }
        av_packet_unref(packet.get());
    }
    return sets;
}

} // namespace tazu::test
