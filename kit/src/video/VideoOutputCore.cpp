/*
 * Defines the values that describe a video output: resolution, pixel format, start request and
 * frame request. Each is read from text, JSON or a query string, some strictly, returning nullopt,
 * and some leniently, falling back to a default. expectedByteCount ties the format to a buffer
 * size with overflow-checked arithmetic.
 */
#include "tazu/kit/video/VideoOutputCore.hpp"

#include <algorithm>
#include <cctype>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

std::string lowerASCII(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::int64_t> checkedProduct(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    // The builtin returns true when the exact product doesn't fit, so a wrapped number never gets
    // out.
    if (__builtin_mul_overflow(a, b, &out)) {
        return std::nullopt;
    }
    return out;
}

} // namespace

// Strict form: only the two exact, lower-case names count. VideoOutputStartRequest::fromJSON
// relies on this to reject others.
std::optional<VideoOutputResolution> VideoOutputResolution::fromRawValue(std::string_view text)
{
    if (text == "1080p") {
        return VideoOutputResolution{Size::hd1080};
    }
    if (text == "4k") {
        return VideoOutputResolution{Size::uhd4k};
    }
    return std::nullopt;
}

// Lenient form: trims, ignores case and knows several names for 4K. Anything else, including no
// text, gives the default resolution.
VideoOutputResolution VideoOutputResolution::parse(const std::optional<std::string>& text)
{
    auto t = lowerASCII(Whitespace::trimmed(text.value_or("")));
    if (t == "4k" || t == "2160p" || t == "3840x2160" || t == "uhd") {
        return {Size::uhd4k};
    }
    return {};
}

std::optional<VideoOutputFrameFormat> VideoOutputFrameFormat::fromRawValue(std::string_view text)
{
    if (text == "nv12") {
        return VideoOutputFrameFormat{Kind::nv12};
    }
    if (text == "rgba") {
        return VideoOutputFrameFormat{Kind::rgba};
    }
    return std::nullopt;
}

// RGBA takes 4 bytes per pixel. NV12 takes one per pixel plus 2 per pair of halved sides: 1920 x
// 1080 gives 2073600 + 1036800 = 3110400. Odd sides round down for chroma, so 5 x 5 gives 25 + 8 =
// 33. Negative sides and overflow give nullopt, while a zero side gives 0.
std::optional<std::int64_t> VideoOutputFrameFormat::expectedByteCount(std::int64_t width, std::int64_t height) const
{
    if (width < 0 || height < 0) {
        return std::nullopt;
    }
    auto pixels = checkedProduct(width, height);
    if (!pixels) {
        return std::nullopt;
    }
    if (kind == Kind::rgba) {
        return checkedProduct(*pixels, 4);
    }
    auto pairs = checkedProduct(width / 2, height / 2);
    auto chroma = pairs ? checkedProduct(*pairs, 2) : std::nullopt;
    std::int64_t total = 0;
    if (!chroma || __builtin_add_overflow(*pixels, *chroma, &total)) {
        return std::nullopt;
    }
    return total;
}

// Brings loose input into range: a rate of 0 becomes 1 and 500 becomes 120, and a blank name gets
// the default.
VideoOutputStartRequest VideoOutputStartRequest::make(bool syphon, bool ndi, VideoOutputResolution resolution,
                                                      std::int64_t fps, std::string_view sourceName)
{
    auto name = Whitespace::trimmed(sourceName);
    return {syphon, ndi, resolution, std::clamp<std::int64_t>(fps, 1, 120),
            name.empty() ? std::string("TAZU") : std::string(name)};
}

Json VideoOutputStartRequest::toJSON() const
{
    return Json{{"syphon", syphon},
                {"ndi", ndi},
                {"resolution", std::string(resolution.rawValue())},
                {"fps", fps},
                {"sourceName", sourceName}};
}

// Needs all five members with usable values. Unlike make, it neither clamps the rate nor trims the
// name, so both arrive as stored.
std::optional<VideoOutputStartRequest> VideoOutputStartRequest::fromJSON(const Json& object)
{
    const Json* syphon = JSON::member(object, "syphon");
    const Json* ndi = JSON::member(object, "ndi");
    const Json* fps = JSON::member(object, "fps");
    auto resolutionText = JSON::stringMember(object, "resolution");
    auto name = JSON::stringMember(object, "sourceName");
    if (!syphon || !syphon->is_boolean() || !ndi || !ndi->is_boolean() || !fps || !resolutionText || !name) {
        return std::nullopt;
    }
    auto resolution = VideoOutputResolution::fromRawValue(*resolutionText);
    auto rate = JSON::exactInt64(*fps);
    if (!resolution || !rate) {
        return std::nullopt;
    }
    return VideoOutputStartRequest{syphon->get<bool>(), ndi->get<bool>(), *resolution, *rate, *name};
}

// Never fails: a missing or unreadable width or height becomes 0, and a negative one passes
// through for expectedByteCount to refuse. A format other than "rgba", in any case, leaves the
// default kind.
VideoFrameRequest VideoFrameRequest::fromQuery(std::string_view rawQuery)
{
    const auto items = QueryText::values(rawQuery); // of two items with one name the later counts
    auto integerItem = [&](const char* name) -> std::int64_t {
        const auto found = items.find(name);
        return found == items.end() ? 0 : DecimalText::integer(found->second).value_or(0);
    };
    VideoFrameRequest request;
    request.width = integerItem("w");
    request.height = integerItem("h");
    if (const auto fmt = items.find("fmt"); fmt != items.end() && lowerASCII(fmt->second) == "rgba") {
        request.format.kind = VideoOutputFrameFormat::Kind::rgba;
    }
    return request;
}

} // namespace tazu
