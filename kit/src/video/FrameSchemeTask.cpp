#include "tazu/kit/video/FrameSchemeTask.hpp"

#include <algorithm>

#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/video/FrameSchemeAddress.hpp"
#include "tazu/kit/video/VideoOutputCore.hpp"

namespace tazu {

std::string frameSchemeOperation(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return URL::percentDecoded(last).value_or(std::string(last));
}

std::uint64_t frameSchemeBodyLimit(const FrameSchemeTask& task, std::uint64_t ceiling)
{
    auto request = VideoFrameRequest::fromQuery(task.query);
    if (task.host == FrameSchemeAddress::recorderHost) {
        if (frameSchemeOperation(task.path) != "frame") {
            return ceiling;
        }
        request.format.kind = VideoOutputFrameFormat::Kind::nv12;
    }
    auto size = request.format.expectedByteCount(request.width, request.height);
    return size ? std::min(static_cast<std::uint64_t>(*size), ceiling) : 0;
}

} // namespace tazu
