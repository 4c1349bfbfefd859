/*
 * Works out which operation a request path names and how many body bytes its task may carry, never
 * more than the caller's ceiling.
 */
#include "tazu/kit/video/FrameSchemeTask.hpp"

#include <algorithm>

#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/QueryText.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"
#include "tazu/kit/video/VideoOutputCore.hpp"

namespace tazu {

std::string frameSchemeOperation(std::string_view path)
{
    // Trailing slashes are dropped first, so "/a/frame//" gives "frame".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Decoding comes after the split, so an escaped slash can't act as a separator. Text that
    // fails to decode is used as it stands.
    return URL::percentDecoded(last).value_or(std::string(last));
}

namespace {

// Read as the recorder reads them: the rate as a number, the channels as an integer.
std::uint64_t recorderAudioLimit(std::string_view query)
{
    const auto items = QueryText::values(query);
    const auto rateItem = items.find("sr");
    const auto channelsItem = items.find("ch");
    auto rate = rateItem == items.end() ? 48000 : DecimalText::finiteNumber(rateItem->second).value_or(48000);
    rate = std::clamp(rate, 0.0, recorderAudioHighestRate);
    auto channels = channelsItem == items.end() ? std::nullopt : DecimalText::integer(channelsItem->second);
    // Any readable count below 2 means one channel; a missing or unreadable one means two, the
    // larger limit. Two channels at 48000 allow 384000 bytes per second.
    const std::uint64_t channelCount = channels && *channels < 2 ? 1 : 2;
    return static_cast<std::uint64_t>(recorderAudioPostSeconds * rate) * channelCount * sizeof(float);
}

} // namespace

std::uint64_t frameSchemeBodyLimit(const FrameSchemeTask& task, std::uint64_t ceiling)
{
    auto request = VideoFrameRequest::fromQuery(task.query);
    if (task.host == FrameSchemeAddress::recorderHost) {
        const auto operation = frameSchemeOperation(task.path);
        if (operation == "audio") {
            return std::min(recorderAudioLimit(task.query), ceiling);
        }
        if (operation != "frame") {
            return ceiling;
        }
        // Recorder frames are measured as NV12 whatever the query's format says.
        request.format.kind = VideoOutputFrameFormat::Kind::nv12;
    }
    auto size = request.format.expectedByteCount(request.width, request.height);
    // A size that is negative or overflows gives a limit of 0, not the ceiling.
    return size ? std::min(static_cast<std::uint64_t>(*size), ceiling) : 0;
}

} // namespace tazu
