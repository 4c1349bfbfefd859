#pragma once
// The software updater as the application drives it: it checks an appcast feed on its own schedule
// or when asked, downloads a signed update, installs it and relaunches. Before every step it asks
// its delegate, so the application decides each check, prompt, install and relaunch.
//
// Every call into an engine and every delegate call it makes happen on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {

// The updater's own entries in Info.json: the feed it checks (LatestReleaseSource::updateFeedURLInfoKey,
// which the release check reads too), and base64 of the 32 raw bytes of the Ed25519 public key every
// update archive must be signed with. Without a key the updater never starts.
using LatestReleaseSource::updateFeedURLInfoKey;
inline constexpr std::string_view updatePublicKeyInfoKey = "updatePublicEDKey";

// An update offered by the feed.
struct UpdateItem {
    std::string displayVersion; // the marketing version users see, e.g. "2.5"
    std::string version;        // the internal build version, e.g. "812"
    std::string url;            // the archive
    std::int64_t length = 0;    // its size in bytes as the feed gives it, 0 when not given
    std::string edSignature;    // base64 of the Ed25519 signature of the whole archive; empty when missing
};

// The numbers are the engine's own, as its log lines print them.
enum class UpdateCheckKind { userInitiated = 0, background = 1, updateInformation = 2 };

struct UpdateError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

// The application's answers. Every method is called on the main thread.
class UpdateEngineDelegate {
public:
    virtual ~UpdateEngineDelegate() = default;

    // The feed to use, or nothing for the one named in Info.json.
    virtual std::optional<std::string> feedURLString() = 0;
    virtual bool shouldPromptForPermissionToCheckForUpdates() = 0;
    // Nothing: go ahead. An error: the check does not run; the cycle ends with that error.
    virtual std::optional<UpdateError> mayPerformUpdateCheck(UpdateCheckKind kind) = 0;
    // Nothing: go on with the found update. An error: stop here; the cycle ends with that error.
    virtual std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item, UpdateCheckKind kind) = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void didNotFindUpdate() = 0;
    // After installing: true keeps the relaunch back, to be resumed by calling `relaunch`.
    virtual bool shouldPostponeRelaunchForUpdate(const UpdateItem& item, std::function<void()> relaunch) = 0;
    // A downloaded update waits for the application to quit. True: the application takes over and
    // runs `installNow` when it sees fit (it installs and relaunches); false: the engine installs at quit.
    virtual bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
    virtual void updaterWillRelaunchApplication() = 0;
    virtual void didAbortWithError(const UpdateError& error) = 0;
    virtual void didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateError>& error) = 0;

    // The user-driver side: how a scheduled (background) find is shown.
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
    virtual void standardUserDriverWillHandleShowingUpdate(bool handleShowing, const UpdateItem& item) = 0;
};

class UpdateEngine {
public:
    virtual ~UpdateEngine() = default;

    // Set once, before start(); the engine does not own it.
    virtual void setDelegate(UpdateEngineDelegate* delegate) = 0;

    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // Forgets a feed address kept in the user's settings; answers the address it removed.
    virtual std::optional<std::string> clearFeedURLFromUserDefaults() = 0;

    // Starts the schedule. Nothing on success, else why it could not start.
    virtual std::optional<UpdateError> start() = 0;
    // False while a cycle runs, and before start().
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for: found updates are offered in the engine's own window.
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdatesInBackground() = 0;
};

} // namespace tazu
