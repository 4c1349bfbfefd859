// The launch-time check for the newest published release, kept for the native information.
#include "app/shell/AppDelegate.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/download/HTTPTransfers.hpp"
#include "platform/updater/LatestReleaseChecker.hpp"

namespace tazu {

void AppDelegate::startReleaseCheck()
{
    if (!releaseTransfers) {
        releaseTransfers = std::make_shared<HTTPTransfers>();
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The answer comes on the transfers' worker; the delegate is only touched on the main queue.
    LatestReleaseChecker::load(LatestReleaseSource::feedURL(Bundle::main().info()), *releaseTransfers,
                               [weak](std::optional<AppReleaseVersion> release) {
                                   MainQueue::async([weak, release = std::move(release)] {
                                       auto self = weak.lock();
                                       if (!self) {
                                           return;
                                       }
                                       self->catalogRelease =
                                           release ? std::optional<Json>(release->payload()) : std::nullopt;
                                       if (self->windows[WindowName::settings].view) {
                                           self->pushNativeInfo();
                                       }
                                   });
                               });
}

} // namespace tazu
