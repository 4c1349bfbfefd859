/*
 * Turns a message from the settings page into a later call on the application delegate: the
 * operation name is read at once, and everything else waits for the main queue.
 */
#include "app/shell/SettingsBridge.hpp"

#include "app/shell/AppDelegate.hpp"
#include "app/shell/SettingsOperations.hpp"
#include "platform/dispatch/MainQueue.hpp"

namespace tazu {

void SettingsBridge::didReceive(const Json& body, const std::shared_ptr<WebView>& from)
{
    auto operation = SettingsOperations::operationName(body);
    if (!operation) {
        return;
    }
    // The body is copied because the reference may end before the queued work runs; a view that
    // has gone by then arrives as null.
    MainQueue::async(
        [weakSelf = weak_from_this(), operation = *operation, body, weakFrom = std::weak_ptr<WebView>(from)] {
            auto self = weakSelf.lock();
            auto delegate = self ? self->app.lock() : nullptr;
            if (delegate) {
                delegate->handleSettingsMessage(operation, body, weakFrom.lock().get());
            }
        });
}

} // namespace tazu
