#pragma once
// What the video output is asked to do: the output size, the layout of a posted frame and a whole
// start request. Plain values; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tazu/kit/text/JSON.hpp"

namespace tazu {

// The output size: 1080p (1920 × 1080) or 4k (3840 × 2160).
struct VideoOutputResolution {
    enum class Size { hd1080, uhd4k };
    Size size = Size::hd1080;

    int width() const { return size == Size::uhd4k ? 3840 : 1920; }
    int height() const { return size == Size::uhd4k ? 2160 : 1080; }
    std::int64_t nv12ByteCount() const { return std::int64_t{width()} * height() * 3 / 2; }
    std::int64_t rgbaByteCount() const { return std::int64_t{width()} * height() * 4; }
    std::string_view rawValue() const { return size == Size::uhd4k ? "4k" : "1080p"; }

    // Exactly "1080p" or "4k" (case-sensitive), else nothing.
    static std::optional<VideoOutputResolution> fromRawValue(std::string_view text);
    // Trimmed, any case: "4k", "2160p", "3840x2160" and "uhd" give 4k; anything else 1080p.
    static VideoOutputResolution parse(const std::optional<std::string>& text);
    static constexpr Size allCases[] = {Size::hd1080, Size::uhd4k};

    bool operator==(const VideoOutputResolution&) const = default;
};

// The two layouts a page posts: NV12 (a luma plane, then width/2 × height/2 interleaved U-V pairs,
// halves rounded down) and RGBA (4 bytes per pixel). Neither has padding.
struct VideoOutputFrameFormat {
    enum class Kind { nv12, rgba };
    Kind kind = Kind::nv12;

    std::string_view rawValue() const { return kind == Kind::rgba ? "rgba" : "nv12"; }
    // Exactly "nv12" or "rgba", else nothing.
    static std::optional<VideoOutputFrameFormat> fromRawValue(std::string_view text);

    // The bytes of a frame of this size; nothing for a negative size or a count past 64 bits.
    std::optional<std::int64_t> expectedByteCount(std::int64_t width, std::int64_t height) const;

    bool operator==(const VideoOutputFrameFormat&) const = default;
};

// One start of the video output, with the frame rate clamped and the source name cleaned.
struct VideoOutputStartRequest {
    bool syphon = false;
    bool ndi = false;
    VideoOutputResolution resolution;
    std::int64_t fps = 60;
    std::string sourceName = "TAZU";

    // fps limited to 1...120; the name trimmed of white space and line breaks, "TAZU" when empty.
    static VideoOutputStartRequest make(bool syphon, bool ndi, VideoOutputResolution resolution, std::int64_t fps,
                                        std::string_view sourceName);

    // The five keys; decoding needs all of them with the right types and stores them unchanged.
    Json toJSON() const;
    static std::optional<VideoOutputStartRequest> fromJSON(const Json& object);

    bool operator==(const VideoOutputStartRequest&) const = default;
};

// The items of a frame request's query ("w", "h", "fmt"), read the way the page's URLs are meant:
// percent-decoded, "+" kept as a plus sign, items without "=" ignored. Width and height are 0 unless
// the text is a plain decimal integer.
struct VideoFrameRequest {
    std::int64_t width = 0;
    std::int64_t height = 0;
    VideoOutputFrameFormat format;

    static VideoFrameRequest fromQuery(std::string_view rawQuery);
};

} // namespace tazu
