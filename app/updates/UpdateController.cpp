/*
 * Puts the software updater behind a gate that closes while a show is running. With the gate open,
 * checks and installs go straight to the engine; with it closed, a check is noted in the gate, an
 * install is parked there as a block, and updateActivity() brings either back once the gate
 * reports idle. The engine asks its questions through the delegate methods, whose refusals carry
 * this controller's own error domain so that they can be told apart from real failures. Installs
 * and relaunches started here run beforeRelaunch() first, and relaunchAbandoned() takes that back
 * when no relaunch follows.
 */
#include "app/updates/UpdateController.hpp"

#include "app/AppLog.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

// Every line of the update component begins with this word.
void log(const std::string& text)
{
    AppLog::log("updater: " + text);
}

// Keeps only the host for the log, not the whole address. An address that does not split, or whose
// host is missing or empty, gives "?".
std::string hostOf(const std::string& address)
{
    auto parts = URL::split(address);
    return parts && parts->host && !parts->host->empty() ? std::string(*parts->host) : "?";
}

std::string heldBackMessage(const std::string& subject, const std::string& reasons)
{
    return subject + " deferred while live show, fullscreen output, or audio is active (" + reasons + ").";
}

} // namespace

std::shared_ptr<UpdateController> UpdateController::create(const AppConfig& config, bool offFront,
                                                           std::shared_ptr<UpdateEngine> engine, const Json& info)
{
    // Starting waits until the shared pointer owns the controller, because weak_from_this() yields
    // nothing inside the constructor and start() may already call the delegate. The constructor is
    // private, hence new and not make_shared.
    std::shared_ptr<UpdateController> controller(new UpdateController(config, offFront, std::move(engine), info));
    controller->configureAndStartIfReady();
    return controller;
}

UpdateController::UpdateController(const AppConfig& config, bool offFront, std::shared_ptr<UpdateEngine> engine,
                                   const Json& info)
    : config_(config), offFront_(offFront), info_(info), gate_(ShowActivityState{}), engine_(std::move(engine))
{
    engine_->setDelegate(this);
}

UpdateController::~UpdateController()
{
    // The engine was given a plain pointer to this object and is shared, so it can outlive the
    // controller; without this line it would call into freed memory.
    engine_->setDelegate(nullptr);
}

std::optional<std::string> UpdateController::cleanInfoString(const Json& info, std::string_view key)
{
    // Info that is not a JSON object takes end() here, so the next test covers it together with a
    // missing key. A value such as "  abc " comes back as "abc", while "$(KEY)" counts as not set.
    auto entry = info.is_object() ? info.find(std::string(key)) : info.end();
    if (entry == info.end() || !entry->is_string()) {
        return std::nullopt;
    }
    auto text = std::string(Whitespace::trimmed(entry->get<std::string>()));
    if (text.empty() || text.find("$(") != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

// ---- Start ----

void UpdateController::configureAndStartIfReady()
{
    publicKeyConfigured_ = cleanInfoString(info_, updatePublicKeyInfoKey).has_value();
    if (!publicKeyConfigured_) {
        lastCycleStatus_ = "unconfigured_no_ed_key";
        log(std::string(updatePublicKeyInfoKey) + " not configured; auto-updater idle");
        return;
    }
    // Set before start(), so the updater begins with these settings. When the option is off,
    // whatever the engine already has is left alone.
    if (config_.autoInstallWhenIdle) {
        engine_->setAutomaticallyDownloadsUpdates(true);
        engine_->setAutomaticallyChecksForUpdates(true);
    }
    // Also before start(), so that a feed address left in the user defaults cannot be the one the
    // updater starts with.
    if (auto removed = engine_->clearFeedURLFromUserDefaults()) {
        log("removed " + std::string(updateFeedURLInfoKey) + " from user defaults (" + hostOf(*removed) + ")");
    }
    if (auto error = engine_->start()) {
        // A failed start leaves this false, so later checks never reach the engine and
        // statusDict() reports "start_failed" with the error's text.
        updaterStarted_ = false;
        lastCycleStatus_ = "start_failed";
        lastErrorMessage_ = error->description;
        log("failed to start updater: " + error->description);
        return;
    }
    updaterStarted_ = true;
    lastCycleStatus_ = "ready";
    // Worked out for the log line only: the configured address, else the one from Info.json, else
    // the word "default". The engine gets its answer from feedURLString().
    auto feed = config_.feedURL && !config_.feedURL->empty()
                    ? *config_.feedURL
                    : cleanInfoString(info_, updateFeedURLInfoKey).value_or("default");
    log("updater started (feed=" + feed + ")");
}

// ---- Checks the shell asks for ----

void UpdateController::checkForUpdates()
{
    if (!updaterStarted_) {
        log("checkForUpdates ignored (" + std::string(updatePublicKeyInfoKey) + " not configured)");
        // The log line above is written in either case; the alert needs both a run that is not off
        // front and a handler set by the shell.
        if (!offFront_ && showAlert) {
            showAlert("Software updates are not configured in this build",
                      "This development build was compiled without the updater's public signing key (" +
                          std::string(updatePublicKeyInfoKey) + "), so it cannot check for or install updates.");
        }
        return;
    }
    startOrHoldBack(UpdateDeferredKind::userInitiatedCheck);
}

void UpdateController::checkForUpdatesInBackground()
{
    if (!updaterStarted_) {
        return;
    }
    startOrHoldBack(UpdateDeferredKind::backgroundCheck);
}

void UpdateController::startOrHoldBack(UpdateDeferredKind kind)
{
    const bool user = kind == UpdateDeferredKind::userInitiatedCheck;
    if (gate_.currentDecision().canPromptOrInstall) {
        // Set before the engine is called, because the engine may report back at once, and a
        // result such as "up_to_date" must not be overwritten by "checking".
        lastCycleStatus_ = user ? "checking_user" : "checking_background";
        user ? engine_->checkForUpdates() : engine_->checkForUpdatesInBackground();
        return;
    }
    // No version is passed, since nothing has been looked up yet. The gate keeps the kind, and
    // updateActivity() later resumes the check from it.
    gate_.recordDeferral(kind, std::nullopt);
    lastCycleStatus_ = "deferred";
    log(std::string(user ? "user" : "background") + " update check deferred while busy (" + reasonsText() + ")");
}

// ---- Activity ----

void UpdateController::updateActivity(const ShowActivityState& activity)
{
    auto outcome = gate_.updateActivity(activity);
    if (!outcome.decision.canPromptOrInstall) {
        return;
    }
    // A parked install goes before a held-back check: when the gate hands one over, this call
    // returns without looking at the resume action.
    if (outcome.postponedBlock) {
        log("show is idle; applying postponed update install");
        lastCycleStatus_ = "installing_postponed";
        // Runs now, while the block itself is only posted, so the shell has prepared for the
        // relaunch before any install work begins.
        beforeRelaunch();
        runInstallBlock(std::move(outcome.postponedBlock));
        return;
    }
    if (outcome.resumeAction && outcome.resumeAction->kind == UpdateResumeAction::Kind::resumeCheck &&
        updaterStarted_) {
        auto kind = outcome.resumeAction->checkKind;
        log("show is idle; resuming deferred update check (" + std::string(rawValue(kind)) + ")");
        // The check starts in a later turn of the main queue, after the activity report has
        // returned. By then the controller may be gone or the show live again, hence the weak
        // pointer here and the second look at the gate in resumeCheck().
        std::weak_ptr<UpdateController> weak = weak_from_this();
        MainQueue::async([weak, kind] {
            if (auto self = weak.lock()) {
                self->resumeCheck(kind);
            }
        });
    }
}

void UpdateController::resumeCheck(UpdateDeferredKind kind)
{
    if (!gate_.currentDecision().canPromptOrInstall) {
        return; // closed again: the held-back check is dropped
    }
    // An off-front run resumes even a user's check as a background one.
    if (kind == UpdateDeferredKind::userInitiatedCheck && !offFront_) {
        lastCycleStatus_ = "checking_user_resumed";
        engine_->checkForUpdates();
    } else {
        lastCycleStatus_ = "checking_background_resumed";
        engine_->checkForUpdatesInBackground();
    }
}

std::function<void()> UpdateController::takePostponedInstall()
{
    // The caller gets the bare block: neither beforeRelaunch() nor the follow-up of
    // runInstallBlock() is wrapped around it.
    return gate_.takePostponedInstall();
}

// Can run twice for one relaunch, for example from updateActivity() and again from
// updaterWillRelaunchApplication(), so onBeforeRelaunch must bear being repeated. It also clears
// relaunchStarted_, so a caller that wants that flag set has to do so afterwards.
void UpdateController::beforeRelaunch()
{
    relaunchPrepared_ = true;
    relaunchStarted_ = false;
    if (onBeforeRelaunch) {
        onBeforeRelaunch();
    }
}

void UpdateController::relaunchAbandoned()
{
    // Only a preparation still standing is taken back. This makes the call harmless after an
    // ordinary failed check, and when both didAbortWithError() and runInstallBlock() report the
    // same failed install.
    if (!relaunchPrepared_) {
        return;
    }
    relaunchPrepared_ = false;
    log("no relaunch; the run goes on");
    if (onRelaunchAbandoned) {
        onRelaunchAbandoned();
    }
}

void UpdateController::runInstallBlock(std::function<void()> block)
{
    std::weak_ptr<UpdateController> weak = weak_from_this();
    // The block runs even if the controller has gone by then; only the follow-up needs it. If
    // updaterWillRelaunchApplication() came while the block ran, relaunchStarted_ is true and the
    // preparation stands. Otherwise it is taken back, and a relaunch announced later prepares
    // afresh.
    MainQueue::async([weak, block = std::move(block)] {
        block();
        auto self = weak.lock();
        if (self && !self->relaunchStarted_) {
            self->relaunchAbandoned();
        }
    });
}

// ---- The updater's questions ----

std::optional<std::string> UpdateController::feedURLString()
{
    if (config_.feedURL && !config_.feedURL->empty()) {
        return config_.feedURL;
    }
    // No override: the status then shows the address from Info.json, if there is one.
    return std::nullopt;
}

// An empty answer lets the check go on and an error refuses it. The refusal is recorded first, so
// the same kind of check can be resumed when the gate opens.
std::optional<UpdateError> UpdateController::mayPerformUpdateCheck(UpdateCheckKind kind)
{
    if (gate_.currentDecision().canPromptOrInstall) {
        return std::nullopt;
    }
    auto reasons = reasonsText();
    gate_.recordDeferral(deferredKindOf(kind), std::nullopt);
    lastCycleStatus_ = "deferred";
    log("mayPerformUpdateCheck(" + std::to_string(static_cast<int>(kind)) + ") blocked & deferred (" + reasons + ")");
    return UpdateError{errorDomain, checkDeferredCode, heldBackMessage("Update check", reasons)};
}

// The second question of a cycle, asked with an update in hand: the gate may have closed since the
// check was allowed. Here the version is known and is recorded with the deferral.
std::optional<UpdateError> UpdateController::shouldProceedWithUpdate(const UpdateItem& item, UpdateCheckKind kind)
{
    if (gate_.currentDecision().canPromptOrInstall) {
        return std::nullopt;
    }
    auto version = versionText(item);
    auto reasons = reasonsText();
    gate_.recordDeferral(deferredKindOf(kind), version);
    lastFoundVersion_ = version;
    lastCycleStatus_ = "deferred";
    log("shouldProceedWithUpdate deferred for " + version + " (" + reasons + ")");
    return UpdateError{errorDomain, updateDeferredCode, heldBackMessage("Update " + version, reasons)};
}

void UpdateController::didFindValidUpdate(const UpdateItem& item)
{
    lastFoundVersion_ = versionText(item);
    lastCycleStatus_ = "found_update";
    log("found valid update " + *lastFoundVersion_);
}

void UpdateController::didNotFindUpdate()
{
    lastCycleStatus_ = "up_to_date";
    // A check that got this far clears the error of an earlier one; the last found version stays.
    lastErrorMessage_.reset();
    log("no new update found");
}

// True tells the updater to wait for the relaunch block, which the gate now holds; false lets it
// go on at once, which is why beforeRelaunch() has to run before that answer.
bool UpdateController::shouldPostponeRelaunchForUpdate(const UpdateItem& item, std::function<void()> relaunch)
{
    if (gate_.currentDecision().canPromptOrInstall) {
        beforeRelaunch();
        return false;
    }
    auto version = versionText(item);
    gate_.storePostponedInstall(version, UpdateDeferredKind::postponedRelaunch, std::move(relaunch));
    lastCycleStatus_ = "postponed_relaunch";
    log("postponed relaunch for " + version + " (" + reasonsText() + ")");
    return true;
}

// True means this controller has taken over installNow, either posted to run shortly or parked in
// the gate. False leaves the block unused.
bool UpdateController::willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow)
{
    auto version = versionText(item);
    if (gate_.currentDecision().canPromptOrInstall) {
        if (!config_.autoInstallWhenIdle) {
            return false; // the updater installs when the application quits
        }
        lastCycleStatus_ = "installing_immediate";
        log("idle + autoInstallWhenIdle, installing " + version + " immediately");
        beforeRelaunch();
        runInstallBlock(std::move(installNow));
        return true;
    }
    gate_.storePostponedInstall(version, UpdateDeferredKind::installOnQuit, std::move(installNow));
    lastCycleStatus_ = "deferred_install_on_quit";
    log("update " + version + " ready, deferred until idle or quit (" + reasonsText() + ")");
    return true;
}

void UpdateController::updaterWillRelaunchApplication()
{
    log("updaterWillRelaunchApplication");
    beforeRelaunch();
    // Must follow beforeRelaunch(), which clears the flag; in the other order runInstallBlock()
    // would take a relaunch under way for an abandoned one.
    relaunchStarted_ = true;
}

void UpdateController::didAbortWithError(const UpdateError& error)
{
    relaunchAbandoned(); // an install that failed, or a relaunch that could not start
    lastErrorMessage_ = error.description;
    // Errors of the own domain are the refusals given above, with codes 1001 and 1002. For these
    // the status stays at "deferred" and does not turn into "aborted".
    if (error.domain != errorDomain) {
        lastCycleStatus_ = "aborted";
        log("aborted with error " + error.domain + "(" + std::to_string(error.code) + "): " + error.description);
    }
}

void UpdateController::didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateError>& error)
{
    if (error && error->domain != errorDomain) {
        lastErrorMessage_ = error->description;
    }
    log("finished update cycle check=" + std::to_string(static_cast<int>(kind)) + " status=" + lastCycleStatus_);
}

// Only answers the question. The deferral is recorded in
// standardUserDriverWillHandleShowingUpdate() when that is called with handleShowing false.
bool UpdateController::standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool)
{
    if (gate_.currentDecision().canPromptOrInstall) {
        return true;
    }
    log("gentle reminder suppressed scheduled UI for " + item.displayVersion);
    return false;
}

void UpdateController::standardUserDriverWillHandleShowingUpdate(bool handleShowing, const UpdateItem& item)
{
    if (handleShowing) {
        return;
    }
    auto version = versionText(item);
    gate_.recordDeferral(UpdateDeferredKind::scheduledPrompt, version);
    lastFoundVersion_ = version;
    lastCycleStatus_ = "deferred";
    log("deferred scheduled update prompt for " + version);
}

// ---- Status ----

Json UpdateController::statusDict()
{
    // One snapshot feeds the whole gate part, so its fields agree with each other.
    auto snapshot = gate_.snapshot();
    Json reasons = Json::array();
    for (auto reason : snapshot.blockReasons) {
        reasons.push_back(std::string(rawValue(reason)));
    }
    // A missing text becomes JSON null, so the key is there in every reply.
    auto orNull = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    Json gate{
        {"canPromptOrInstall", snapshot.canPromptOrInstall},
        {"outputFullscreen", snapshot.activity.outputFullscreen},
        {"audioActive", snapshot.activity.audioActive},
        {"showLive", snapshot.activity.showLive},
        {"blockReasons", reasons},
        {"deferredKind", snapshot.deferredKind ? Json(std::string(rawValue(*snapshot.deferredKind))) : Json(nullptr)},
        {"deferredVersion", orNull(snapshot.deferredVersion)},
        {"hasPostponedInstall", snapshot.hasPostponedInstall},
        {"deferralCount", snapshot.deferralCount},
        {"resumedCount", snapshot.resumedCount}};
    auto feed = feedURLString().value_or(cleanInfoString(info_, updateFeedURLInfoKey).value_or(""));
    return Json{{"started", updaterStarted_},
                {"publicKeyConfigured", publicKeyConfigured_},
                {"feedURL", feed},
                {"canCheckForUpdates", updaterStarted_ && engine_->canCheckForUpdates()},
                {"automaticallyDownloadsUpdates", engine_->automaticallyDownloadsUpdates()},
                {"autoInstallWhenIdle", config_.autoInstallWhenIdle},
                {"lastCycleStatus", lastCycleStatus_},
                {"lastFoundVersion", orNull(lastFoundVersion_)},
                {"lastError", orNull(lastErrorMessage_)},
                {"gate", gate}};
}

// ---- Texts ----

std::string UpdateController::reasonsText() const
{
    // Joins the reasons with commas and no spaces, as in "a,b"; an open gate without reasons gives
    // an empty text.
    std::string text;
    for (auto reason : gate_.currentDecision().reasons) {
        text += (text.empty() ? "" : ",") + std::string(rawValue(reason));
    }
    return text;
}

UpdateDeferredKind UpdateController::deferredKindOf(UpdateCheckKind kind)
{
    // Every kind other than background counts as the user's, so it is resumed as a user check.
    return kind == UpdateCheckKind::background ? UpdateDeferredKind::backgroundCheck
                                               : UpdateDeferredKind::userInitiatedCheck;
}

std::string UpdateController::versionText(const UpdateItem& item)
{
    // Display version first, then the build's version: "1.2" and "34" give "1.2 (34)".
    return item.displayVersion + " (" + item.version + ")";
}

} // namespace tazu
