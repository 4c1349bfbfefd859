/*
 * Exports a file's audio either as 24-bit WAV, written here through stdio, or as AAC through a
 * MediaWriter, alone or together with a video. Both ways pull samples from an AudioDecoder through
 * a callback that returns false to stop the decoding and can leave its reason in a variable the
 * caller reads afterwards. The two MediaWriter exports differ only in their options and share
 * writeWithAudio().
 */
#include "platform/media/AudioExport.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/media/AudioDecoder.hpp"
#include "platform/media/Libav.hpp"
#include "platform/media/MediaWriter.hpp"
#include "tazu/kit/export/WAV.hpp"

namespace tazu::AudioExport {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Decodes the input into the writer's audio track and finishes the file.
Outcome feedAndFinish(MediaWriter& writer, AudioDecoder& decoder)
{
    std::string stopped;
    // Holds the decoder back until the writer has room. The wait is cut into 100 ms slices so that
    // a writer which has stopped writing is noticed, instead of being waited on forever.
    const auto append = [&](const void* samples, int frames) {
        while (!writer.waitAudioReady(std::chrono::milliseconds(100))) {
            if (writer.state() != MediaSink::State::writing) {
                stopped = writer.error();
                return false;
            }
        }
        return writer.appendAudio(static_cast<const float*>(samples), frames, AudioDecoder::channels,
                                  AudioDecoder::sampleRate, std::nullopt);
    };
    std::string decodeError;
    if (!decoder.run(append, &decodeError)) {
        writer.cancel();
        // The most specific reason wins: the writer stopping during a wait, then a decoding
        // failure, then whatever the writer reports when appendAudio itself refused.
        const std::string why = !stopped.empty() ? stopped : !decodeError.empty() ? decodeError : writer.error();
        return {false, why.empty() ? "audio append failed" : why, true};
    }
    auto result = writer.finishAndWait();
    return {result.completed, result.error, true};
}

// The decoder is opened first, so an input without usable audio ends the export before a writer is
// created for the output.
Outcome writeWithAudio(const std::filesystem::path& audio, const std::filesystem::path& output,
                       const MediaWriterOptions& options)
{
    if (const auto& failed = loadLibav()) {
        return {false, *failed};
    }
    auto decoder = AudioDecoder::open(audio, AudioDecoder::Samples::float32);
    if (!decoder) {
        return {false, "no audio track"};
    }
    auto created = MediaWriter::create(output, options);
    if (!created.writer) {
        return {false, created.error};
    }
    // A writer can be created and still lack its audio track, so this is asked before any sample
    // is fed.
    if (!created.writer->hasAudio()) {
        created.writer->cancel();
        return {false, "no AAC encoder for 48 kHz stereo"};
    }
    return feedAndFinish(*created.writer, *decoder);
}

} // namespace

bool hasVideoTrack(const std::filesystem::path& file)
{
    if (loadLibav()) {
        return false;
    }
    AVFormatContext* format = nullptr;
    if (libav().avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    // av_find_best_stream gives a stream index, where 0 is valid, or a negative error. The result
    // is kept in a variable because the context must be closed either way.
    const bool found = libav().avformat_find_stream_info(format, nullptr) >= 0 &&
                       libav().av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0;
    libav().avformat_close_input(&format);
    return found;
}

Outcome writeM4A(const std::filesystem::path& input, const std::filesystem::path& output, int kbps)
{
    MediaWriterOptions options;
    options.container = ContainerLayout::fastStartM4A;
    // Widened before multiplying, so the bit rate is computed in 64 bits: 192 kbps becomes 192000.
    options.audio = AudioTrackOptions{AudioDecoder::sampleRate, AudioDecoder::channels, std::int64_t{kbps} * 1000};
    return writeWithAudio(input, output, options);
}

Outcome muxWithVideo(const std::filesystem::path& video, const std::filesystem::path& audio,
                     const std::filesystem::path& output, int kbps)
{
    MediaWriterOptions options;
    options.container = ContainerLayout::fastStartMP4;
    // The video reaches the writer only as a path; the samples fed to it come from the audio file
    // alone.
    options.copyVideoFrom = video;
    options.audio = AudioTrackOptions{AudioDecoder::sampleRate, AudioDecoder::channels, std::int64_t{kbps} * 1000};
    return writeWithAudio(audio, output, options);
}

// Opens the whole decoding chain, so a track whose codec cannot be opened counts as no audio. The
// sample format is of no importance, as nothing is decoded.
bool hasAudioTrack(const std::filesystem::path& file)
{
    return AudioDecoder::open(file, AudioDecoder::Samples::int32) != nullptr;
}

Outcome writeWAV(const std::filesystem::path& input, const std::filesystem::path& output)
{
    if (const auto& failed = loadLibav()) {
        return {false, *failed};
    }
    auto decoder = AudioDecoder::open(input, AudioDecoder::Samples::int32);
    if (!decoder) {
        return {false, "no audio track"};
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(output.c_str(), "wb"));
    if (!file) {
        return {false, std::strerror(errno)};
    }
    // The sizes are known only at the end: a placeholder header first, the real one last.
    const std::string placeholder = *WAV::header(0);
    if (std::fwrite(placeholder.data(), 1, placeholder.size(), file.get()) != placeholder.size()) {
        return {false, std::strerror(errno)};
    }
    Outcome failed{false, {}, true}; // from here on the writer has started
    std::uint64_t dataBytes = 0;
    std::vector<std::uint8_t> packed;
    std::string writeError;
    const auto write = [&](const void* samples, int frames) {
        // Samples, not frames: 1024 stereo frames are 2048 samples and 6144 packed bytes.
        // WAV::channels has to equal the decoder's channel count, or pack24 would read the wrong
        // amount.
        const std::size_t count = static_cast<std::size_t>(frames) * WAV::channels;
        // Checked before writing, so dataBytes never passes the limit and the final header can
        // hold it.
        if (dataBytes + count * 3 > WAV::maxDataBytes) {
            writeError = "too long for a WAV file (4 GiB)";
            return false;
        }
        packed.resize(count * 3);
        WAV::pack24(static_cast<const std::int32_t*>(samples), count, packed.data());
        if (std::fwrite(packed.data(), 1, packed.size(), file.get()) != packed.size()) {
            writeError = std::strerror(errno);
            return false;
        }
        dataBytes += packed.size();
        return true;
    };
    std::string decodeError;
    if (!decoder->run(write, &decodeError)) {
        // When write refused, decodeError is empty and the reason is in writeError.
        failed.error = writeError.empty() ? decodeError : writeError;
        return failed;
    }
    const std::string header = *WAV::header(dataBytes);
    // Closing is part of the check because buffered bytes may reach the disk only then, and a full
    // disk would show up here. release() keeps the deleter from closing the file twice; if seeking
    // or writing fails first, the deleter still closes it.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() || std::fclose(file.release()) != 0) {
        failed.error = std::strerror(errno);
        return failed;
    }
    return {true, {}, true};
}

} // namespace tazu::AudioExport
