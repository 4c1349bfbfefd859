// The software updater's side in the shell: the dialogs through which the user hears of an update,
// and the newest published release from the launch-time check, kept for the native information.
#include "app/shell/AppDelegate.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Dialog.hpp"
#include "platform/updater/UpdateEngine.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {
namespace {

void showMessage(const std::string& text, const std::string& secondary)
{
    Dialog::Message message;
    message.text = text;
    message.secondary = secondary;
    Dialog::message(nullptr, std::move(message), [](Dialog::Answer) {});
}

// Asks whether to install a found update now; closing the dialog counts as "not now".
void offerUpdate(const AppReleaseVersion& current, const UpdateItem& item, std::function<void(bool)> answer)
{
    Dialog::Message message;
    message.text = "TAZU " + item.displayVersion + " is available";
    message.secondary = "You have TAZU " + current.marketingVersion +
                        ". TAZU downloads the update, checks its signature, installs it and starts again.";
    message.buttons = {"Install and Relaunch", "Not Now"};
    Dialog::message(nullptr, std::move(message),
                    [answer = std::move(answer)](Dialog::Answer chosen) { answer(chosen.button == 0); });
}

} // namespace

void AppDelegate::addUpdateDialogs(AppServices::Options& options)
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    options.offerUpdate = [current = AppReleaseVersion::current(options.info)](const UpdateItem& item,
                                                                               std::function<void(bool)> answer) {
        offerUpdate(current, item, std::move(answer));
    };
    options.inform = showMessage;
    options.requestQuit = whileAlive(weak, [](AppDelegate& self) { self.application_.quit(); });
}

void AppDelegate::wireReleaseCheck()
{
    services->onCatalogRelease =
        whileAlive(weak_from_this(), [](AppDelegate& self, std::optional<AppReleaseVersion> release) {
            self.catalogRelease = release ? std::optional<Json>(release->payload()) : std::nullopt;
            if (self.windows[WindowName::settings].view) {
                self.pushNativeInfo();
            }
        });
}

} // namespace tazu
