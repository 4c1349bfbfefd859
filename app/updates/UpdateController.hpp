#pragma once
// The application's side of the software updater. It starts the updater only when the build carries
// the updater's public signing key, and answers the updater so that no check, prompt, install or
// relaunch happens while the update gate is closed (full-screen output, live audio or a live show).
// What was held back is resumed or applied once the gate opens again, or at quit.
//
// Everything here runs on the main thread: the shell calls it there, the updater calls its delegate
// there, and the controller's own deferred work is posted to the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AppConfig.hpp"
#include "app/ServiceInterfaces.hpp"
#include "platform/updater/UpdateEngine.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/UpdateGate.hpp"

namespace tazu {

class UpdateController : public UpdateControllerAPI,
                         public UpdateEngineDelegate,
                         public std::enable_shared_from_this<UpdateController> {
public:
    static constexpr const char* errorDomain = "app.tazu.updater";
    static constexpr std::int64_t checkDeferredCode = 1001;
    static constexpr std::int64_t updateDeferredCode = 1002;

    // Builds the controller over the updater and tries to start it. `info` is the bundle's Info.json.
    static std::shared_ptr<UpdateController> create(const AppConfig& config, bool offFront,
                                                    std::shared_ptr<UpdateEngine> engine, const Json& info);
    ~UpdateController() override;

    // Shown for a user check in a build that cannot update itself: a message and its informative text.
    std::function<void(const std::string& message, const std::string& informative)> showAlert;

    void checkForUpdates() override;
    void checkForUpdatesInBackground() override;
    void updateActivity(const ShowActivityState& activity) override;
    Json statusDict() override;
    std::function<void()> takePostponedInstall() override;

    UpdateGateCoordinator& gate() { return gate_; }
    UpdateEngine& engine() { return *engine_; }

    // A text from Info.json, trimmed, when it is not empty and holds no unexpanded "$(" reference.
    static std::optional<std::string> cleanInfoString(const Json& info, std::string_view key);

    // UpdateEngineDelegate
    std::optional<std::string> feedURLString() override;
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    std::optional<UpdateError> mayPerformUpdateCheck(UpdateCheckKind kind) override;
    std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item, UpdateCheckKind kind) override;
    void didFindValidUpdate(const UpdateItem& item) override;
    void didNotFindUpdate() override;
    bool shouldPostponeRelaunchForUpdate(const UpdateItem& item, std::function<void()> relaunch) override;
    bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
    void updaterWillRelaunchApplication() override;
    void didAbortWithError(const UpdateError& error) override;
    void didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateError>& error) override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) override;
    void standardUserDriverWillHandleShowingUpdate(bool handleShowing, const UpdateItem& item) override;

private:
    UpdateController(const AppConfig& config, bool offFront, std::shared_ptr<UpdateEngine> engine, const Json& info);
    void configureAndStartIfReady();
    // A check of this kind (a user's or a background one) now, or held back while the gate is closed.
    void startOrHoldBack(UpdateDeferredKind kind);
    void resumeCheck(UpdateDeferredKind kind);
    void beforeRelaunch();
    void relaunchAbandoned();
    // Runs a held install block; when it started no relaunch, the run goes on.
    void runInstallBlock(std::function<void()> block);
    std::string reasonsText() const;
    static UpdateDeferredKind deferredKindOf(UpdateCheckKind kind);
    static std::string versionText(const UpdateItem& item);

    AppConfig config_;
    bool offFront_ = false;
    Json info_;
    UpdateGateCoordinator gate_;
    std::shared_ptr<UpdateEngine> engine_;
    bool updaterStarted_ = false;
    bool publicKeyConfigured_ = false;
    std::string lastCycleStatus_ = "idle";
    std::optional<std::string> lastFoundVersion_;
    std::optional<std::string> lastErrorMessage_;
    bool relaunchPrepared_ = false; // onBeforeRelaunch ran and nothing has taken it back yet
    bool relaunchStarted_ = false;  // the updater said it relaunches now
};

} // namespace tazu
