/*
 * Holds the process-wide reporting service under a mutex; shared() returns an owning copy, null
 * until setShared() has stored one.
 */
#include "app/ServiceInterfaces.hpp"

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

} // namespace tazu
