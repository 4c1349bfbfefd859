/*
 * Decides whether an app update may prompt or install while a show is running, and holds on to the
 * work that had to wait. The first part vets an optional feed address, and the second maps the
 * reason and kind enums to stable names and back. The coordinator keeps the last reported
 * activity, one deferred kind, one version and at most one postponed install action, all guarded
 * by one mutex. Callers record a deferral when the gate is closed, then report each activity
 * change. The change that opens the gate hands the waiting work back for the caller to run.
 */
#include "tazu/kit/updates/UpdateGate.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tazu/kit/http/OriginPolicy.hpp"
#include "tazu/kit/text/URL.hpp"
#include "tazu/kit/text/Whitespace.hpp"

namespace tazu {
namespace {

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters a URL may hold literally (unreserved, reserved and "%").
bool isURLCharacter(char c)
{
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return isAlpha(c) || isDigit(c) || others.find(c) != std::string_view::npos;
}

} // namespace

// Returns the trimmed address only if each check passes, and nullopt for absent, blank or refused
// text, so callers can't tell these cases apart. The result is the text as typed minus outer
// whitespace, not a normalised URL.
std::optional<std::string> UpdateFeedOverridePolicy::accept(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string_view address = Whitespace::trimmed(*text);
    if (address.empty()) {
        return std::nullopt;
    }
    // Inner spaces, control characters and non-ASCII bytes fail here, before the text is parsed.
    // "%" is accepted on its own, as this test looks at single characters and not at whole
    // escapes.
    if (!std::all_of(address.begin(), address.end(), isURLCharacter)) {
        return std::nullopt;
    }
    auto parts = URL::split(address);
    if (!parts || !OriginPolicy::isHTTPSOrLocalHTTP(*parts)) {
        return std::nullopt;
    }
    return std::string(address);
}

// ---- Reasons and kinds ----

namespace {

// Both tables are indexed by the enum's numeric value, so their order must match the enumerators.
// Adding or moving an enumerator without its name shifts the meaning or reads past the end.
constexpr std::string_view reasonNames[] = {"outputFullscreen", "audioActive", "showLive"};
constexpr std::string_view kindNames[] = {"backgroundCheck", "userInitiatedCheck", "scheduledPrompt",
                                          "postponedRelaunch", "installOnQuit"};

// Inverse of the table lookup: the position of an exact, case-sensitive match becomes the enum
// value. Unknown names give nullopt.
template <typename E, std::size_t N> std::optional<E> fromName(const std::string_view (&names)[N], std::string_view raw)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view rawValue(UpdateDeferReason reason)
{
    return reasonNames[static_cast<std::size_t>(reason)];
}

std::optional<UpdateDeferReason> updateDeferReasonFrom(std::string_view raw)
{
    return fromName<UpdateDeferReason>(reasonNames, raw);
}

std::string_view rawValue(UpdateDeferredKind kind)
{
    return kindNames[static_cast<std::size_t>(kind)];
}

std::optional<UpdateDeferredKind> updateDeferredKindFrom(std::string_view raw)
{
    return fromName<UpdateDeferredKind>(kindNames, raw);
}

// ---- The gate ----

UpdateGateCoordinator::UpdateGateCoordinator(ShowActivityState initialActivity) : activity_(initialActivity) {}

// Collects each active reason in a fixed order, and the gate is open only when none was found. It
// takes no lock, so callers holding the mutex can use it.
UpdateGateDecision UpdateGateCoordinator::evaluate(const ShowActivityState& activity)
{
    UpdateGateDecision decision;
    if (activity.outputFullscreen) {
        decision.reasons.push_back(UpdateDeferReason::outputFullscreen);
    }
    if (activity.audioActive) {
        decision.reasons.push_back(UpdateDeferReason::audioActive);
    }
    if (activity.showLive) {
        decision.reasons.push_back(UpdateDeferReason::showLive);
    }
    decision.canPromptOrInstall = decision.reasons.empty();
    return decision;
}

UpdateGateDecision UpdateGateCoordinator::currentDecision() const
{
    std::lock_guard lock(mutex_);
    return evaluate(activity_);
}

ShowActivityState UpdateGateCoordinator::currentActivity() const
{
    std::lock_guard lock(mutex_);
    return activity_;
}

UpdateGateSnapshot UpdateGateCoordinator::snapshot() const
{
    // One lock covers the whole copy, so the decision, the deferred work and the counters belong
    // to the same moment.
    std::lock_guard lock(mutex_);
    auto decision = evaluate(activity_);
    return {activity_,        decision.canPromptOrInstall,  decision.reasons, deferredKind_,
            deferredVersion_, bool(postponedInstallBlock_), deferralCount_,   resumedCount_};
}

void UpdateGateCoordinator::recordDeferral(UpdateDeferredKind kind, const std::optional<std::string>& version)
{
    std::lock_guard lock(mutex_);
    // Counted even when the kind below is not stored, so the count can exceed the number of kind
    // changes.
    ++deferralCount_;
    // A check the user asked for outlives later background work; only an install replaces it.
    bool keepsUserCheck = deferredKind_ == UpdateDeferredKind::userInitiatedCheck &&
                          kind != UpdateDeferredKind::postponedRelaunch && kind != UpdateDeferredKind::installOnQuit;
    if (!keepsUserCheck) {
        deferredKind_ = kind;
    }
    // A missing or empty version leaves the earlier one in place instead of erasing it.
    if (version && !version->empty()) {
        deferredVersion_ = version;
    }
}

void UpdateGateCoordinator::storePostponedInstall(const std::optional<std::string>& version, UpdateDeferredKind kind,
                                                  Action handler)
{
    Action dropped;
    {
        std::lock_guard lock(mutex_);
        ++deferralCount_;
        // Unlike recordDeferral, this replaces a waiting user check without a test.
        deferredKind_ = kind;
        if (version && !version->empty()) {
            deferredVersion_ = version;
        }
        dropped = std::exchange(postponedInstallBlock_, std::move(handler));
    }
    // The replaced action is released outside the lock: it may own things that call back in.
}

UpdateGateCoordinator::Action UpdateGateCoordinator::takePostponedInstall()
{
    std::lock_guard lock(mutex_);
    if (!postponedInstallBlock_) {
        return {};
    }
    // Clearing the kind along with the action stops the next updateActivity from resuming the same
    // work as a check. The version stays.
    deferredKind_.reset();
    ++resumedCount_;
    return std::exchange(postponedInstallBlock_, nullptr);
}

// Stores the new activity and, if the gate is open, takes out the waiting work in the same locked
// step, so two callers can't both receive it. The action is returned, not run, which keeps it
// outside the lock.
UpdateGateCoordinator::ActivityOutcome UpdateGateCoordinator::updateActivity(const ShowActivityState& activity)
{
    std::lock_guard lock(mutex_);
    activity_ = activity;
    ActivityOutcome outcome{evaluate(activity), std::nullopt, nullptr};
    if (!outcome.decision.canPromptOrInstall) {
        return outcome;
    }
    // An install goes before a check. With both an action and a kind stored, one call returns the
    // action and clears both, so a second idle report resumes nothing.
    if (postponedInstallBlock_) {
        deferredKind_.reset();
        ++resumedCount_;
        outcome.resumeAction = UpdateResumeAction::invokePostponedInstall(deferredVersion_);
        outcome.postponedBlock = std::exchange(postponedInstallBlock_, nullptr);
    } else if (deferredKind_) {
        ++resumedCount_;
        outcome.resumeAction = UpdateResumeAction::resumeCheck(*std::exchange(deferredKind_, std::nullopt));
    }
    return outcome;
}

} // namespace tazu
