#include "platform/media/AudioExport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/media/AudioDecoder.hpp"
#include "tazu/kit/export/WAV.hpp"

namespace tazu::AudioExport {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

bool hasAudioTrack(const std::filesystem::path& file)
{
    return AudioDecoder::open(file, AudioDecoder::Samples::int32) != nullptr;
}

Outcome writeWAV(const std::filesystem::path& input, const std::filesystem::path& output)
{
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
    std::uint64_t dataBytes = 0;
    std::vector<std::uint8_t> packed;
    std::string writeError;
    const auto write = [&](const void* samples, int frames) {
        const std::size_t count = static_cast<std::size_t>(frames) * WAV::channels;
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
        return {false, writeError.empty() ? decodeError : writeError};
    }
    const std::string header = *WAV::header(dataBytes);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() || std::fclose(file.release()) != 0) {
        return {false, std::strerror(errno)};
    }
    return {true, {}};
}

} // namespace tazu::AudioExport
