#pragma once
// What ffprobe (the FFmpeg command-line reader, an outside reference) sees in a media file: its
// streams with counted frames, its format, its frames' key flags, and the top-level boxes of an MP4.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu::test {

inline std::string runCapturing(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

inline bool hasFFprobe()
{
    return std::system("command -v ffprobe >/dev/null 2>&1") == 0;
}

// {"streams": [...], "format": {...}}; nothing when ffprobe cannot read the file.
inline std::optional<Json> probe(const std::filesystem::path& file)
{
    auto text = runCapturing("ffprobe -v error -count_frames -show_streams -show_format -of json '" + file.string() +
                             "' 2>/dev/null");
    auto json = JSON::parse(text);
    if (!json || !json->is_object() || !json->contains("streams")) {
        return std::nullopt;
    }
    return json;
}

// The first stream of the kind ("video" or "audio"), or nothing.
inline std::optional<Json> streamOf(const Json& probed, const std::string& kind)
{
    for (const auto& stream : probed["streams"]) {
        if (stream.value("codec_type", "") == kind) {
            return stream;
        }
    }
    return std::nullopt;
}

// The video stream as the writer makes every recording: H.264 High without B-frames (a frame is shown
// as soon as it is decoded), BT.709 colour in TV range.
inline void expectWrittenVideo(const Json& video)
{
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["has_b_frames"], 0);
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_transfer"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["color_range"], "tv");
}

// The sound as the writer makes it: stereo AAC at 48 kHz.
inline void expectWrittenAudio(const Json& sound)
{
    EXPECT_EQ(sound["codec_name"], "aac");
    EXPECT_EQ(sound["sample_rate"], "48000");
    EXPECT_EQ(sound["channels"], 2);
}

// The indexes of the video frames that are key frames, in presentation order.
inline std::vector<int> keyFrameIndexes(const std::filesystem::path& file)
{
    auto text = runCapturing("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                             file.string() + "' 2>/dev/null");
    std::vector<int> keys;
    int index = 0;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) {
            if (line[0] == '1') {
                keys.push_back(index);
            }
            ++index;
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return keys;
}

// The four-character types of an MP4 file's top-level boxes, in file order.
inline std::vector<std::string> topLevelBoxes(const std::filesystem::path& file)
{
    auto bytes = readFile(file);
    std::vector<std::string> boxes;
    std::uint64_t at = 0;
    while (at + 8 <= bytes.size()) {
        auto byte = [&](std::uint64_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        std::uint64_t size =
            (std::uint64_t{byte(at)} << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        boxes.push_back(bytes.substr(at + 4, 4));
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) {
                size = (size << 8) | byte(at + 8 + i);
            }
        }
        if (size < 8) {
            break; // a box to the end of the file, or a broken one
        }
        at += size;
    }
    return boxes;
}

// The first video track decoded by the ffmpeg command line, every picture as it is stored (none
// repeated or dropped, times as stored): its time and a checksum of its pixels, and what the decoder complained of.
struct DecodedPictures {
    std::int64_t timeBaseNum = 0, timeBaseDen = 0;
    std::vector<std::pair<std::int64_t, std::string>> pictures; // (pts, MD5)
    std::string errors;
};

inline DecodedPictures decodedPictures(const std::filesystem::path& file)
{
    DecodedPictures decoded;
    auto errors = file.string() + ".decode-errors";
    auto text = runCapturing("ffmpeg -nostdin -v error -i '" + file.string() +
                             "' -copyts -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>'" + errors + "'");
    decoded.errors = runCapturing("cat '" + errors + "'");
    std::filesystem::remove(errors);
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        auto line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("#tb 0: ", 0) == 0) {
            auto slash = line.find('/');
            decoded.timeBaseNum = std::stoll(line.substr(7, slash - 7));
            decoded.timeBaseDen = std::stoll(line.substr(slash + 1));
        } else if (!line.empty() && line[0] != '#') {
            // stream, dts, pts, duration, size, MD5
            std::vector<std::string> fields;
            for (std::size_t from = 0;;) {
                auto comma = line.find(',', from);
                auto field = line.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                field.erase(0, field.find_first_not_of(' '));
                fields.push_back(field);
                if (comma == std::string::npos) {
                    break;
                }
                from = comma + 1;
            }
            if (fields.size() == 6) {
                decoded.pictures.emplace_back(std::stoll(fields[2]), fields[5]);
            }
        }
    }
    return decoded;
}

inline double numberOf(const Json& object, const char* key)
{
    if (!object.contains(key)) {
        return -1;
    }
    const auto& value = object[key];
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// The seconds a file plays as it is on the disk now (a recording still being written, too); 0 while
// there is no file or nothing in it plays.
inline double secondsOnDisk(const std::filesystem::path& file)
{
    auto probed = std::filesystem::exists(file) ? probe(file) : std::nullopt;
    return probed ? numberOf((*probed)["format"], "duration") : 0;
}

} // namespace tazu::test
