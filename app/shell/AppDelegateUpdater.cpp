// The software updater: our engine over the appcast, the controller that holds it back while a show
// is live, the dialogs through which the user hears of an update, and the launch-time check for the
// newest published release, kept for the native information.
#include <filesystem>

#include "app/AppLog.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/updates/UpdateController.hpp"
#include "platform/bundle/Bundle.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/download/HTTPTransfers.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Dialog.hpp"
#include "platform/updater/LatestReleaseChecker.hpp"
#include "platform/updater/LinuxUpdateEngine.hpp"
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

void AppDelegate::startUpdater()
{
    const auto& bundle = Bundle::main();
    auto env = UserFolders::currentEnvironment();
    std::error_code ignored;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
    std::weak_ptr<AppDelegate> weak = weak_from_this();

    LinuxUpdateEngine::Options options;
    options.infoFeedURL = UpdateController::cleanInfoString(bundle.info(), updateFeedURLInfoKey);
    options.publicKeyBase64 = UpdateController::cleanInfoString(bundle.info(), updatePublicKeyInfoKey);
    options.current = AppReleaseVersion::current(bundle.info());
    options.defaults = defaults;
    options.installFolder = LinuxUpdateEngine::installFolderOf(executable);
    options.cacheFolder = LinuxUpdateEngine::defaultCacheFolder(env);
    options.offerUpdate = [current = options.current](const UpdateItem& item, std::function<void(bool)> answer) {
        offerUpdate(current, item, std::move(answer));
    };
    options.inform = showMessage;
    options.requestQuit = whileAlive(weak, [](AppDelegate& self) { self.application_.quit(); });
    options.arguments = UserDefaults::processArguments();
    updateEngine = LinuxUpdateEngine::make(std::move(options));

    auto controller = UpdateController::create(*config, offFront, updateEngine, bundle.info());
    controller->showAlert = showMessage;
    // The relaunched program must not take the update for a crash.
    controller->onBeforeRelaunch = whileAlive(weak, [](AppDelegate& self) {
        if (self.showState) {
            self.showState->markCleanExit(true);
            self.showState->flush();
        }
    });
    // The install or its relaunch failed and this run goes on: its show state is saved again.
    controller->onRelaunchAbandoned = whileAlive(weak, [](AppDelegate& self) {
        if (self.showState) {
            self.showState->liftCleanExitMark();
        }
    });
    updater = controller;
}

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
