#pragma once
// The handler of the settings page's "vodaDazeruzo" messages: checks that a message names an
// operation and hands it to the application delegate at the main queue's next turn.
#include <memory>

#include "platform/webview/WebView.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {

class AppDelegate;

class SettingsBridge : public std::enable_shared_from_this<SettingsBridge> {
public:
    // Set during launch; the bridge does nothing once the delegate is gone.
    std::weak_ptr<AppDelegate> app;

    // A body that is not an object with a string "op" is ignored. The operation runs after the
    // current main-queue work; neither the bridge nor the sending view is kept alive for it.
    void didReceive(const Json& body, const std::shared_ptr<WebView>& from);
};

} // namespace tazu
