#include "app/ServiceInterfaces.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tazu {
namespace {
std::mutex sentryMutex;
std::shared_ptr<SentryServiceAPI> sharedSentry;
} // namespace

std::shared_ptr<SentryServiceAPI> SentryServiceAPI::shared()
{
    std::lock_guard lock(sentryMutex);
    return sharedSentry;
}

void SentryServiceAPI::setShared(std::shared_ptr<SentryServiceAPI> service)
{
    std::lock_guard lock(sentryMutex);
    sharedSentry = std::move(service);
}

VideoOutputResolution VideoOutputResolution::parse(const std::optional<std::string>& text)
{
    if (!text) {
        return {};
    }
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text->begin(), text->end(), isSpace);
    auto end = std::find_if_not(text->rbegin(), text->rend(), isSpace).base();
    std::string t = begin < end ? std::string(begin, end) : std::string();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "4k" || t == "2160p" || t == "3840x2160" || t == "uhd") {
        return {Size::uhd4k};
    }
    return {};
}

} // namespace tazu
