#pragma once
// Updates never interrupt a show. The gate says whether update work (a check, a prompt, an install
// or a relaunch) may go ahead for the show's current activity, remembers what was held back while
// it may not, and hands back exactly one thing to resume once the show is idle again.
//
// This file also holds the filter for an update-feed address given on the command line or in the
// environment: only https, or plain http to this machine, is taken.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

// The three activity flags that hold updates back while a show is live.
struct ShowActivityState {
    bool outputFullscreen = false;
    bool audioActive = false;
    bool showLive = false;

    bool isIdle() const { return !outputFullscreen && !audioActive && !showLive; }
    bool operator==(const ShowActivityState&) const = default;
};

enum class UpdateDeferReason { outputFullscreen, audioActive, showLive };
std::string_view rawValue(UpdateDeferReason reason);
std::optional<UpdateDeferReason> updateDeferReasonFrom(std::string_view raw);

enum class UpdateDeferredKind {
    backgroundCheck,
    userInitiatedCheck,
    scheduledPrompt,
    postponedRelaunch,
    installOnQuit
};
std::string_view rawValue(UpdateDeferredKind kind);
std::optional<UpdateDeferredKind> updateDeferredKindFrom(std::string_view raw);

struct UpdateGateDecision {
    bool canPromptOrInstall = true;
    std::vector<UpdateDeferReason> reasons;

    bool operator==(const UpdateGateDecision&) const = default;
};

// What an activity change hands back: a held install to run (with its version), or a check to start again.
struct UpdateResumeAction {
    enum class Kind { invokePostponedInstall, resumeCheck };
    Kind kind = Kind::resumeCheck;
    std::optional<std::string> version;                                 // invokePostponedInstall
    UpdateDeferredKind checkKind = UpdateDeferredKind::backgroundCheck; // resumeCheck

    static UpdateResumeAction invokePostponedInstall(std::optional<std::string> version)
    {
        return {Kind::invokePostponedInstall, std::move(version), UpdateDeferredKind::backgroundCheck};
    }
    static UpdateResumeAction resumeCheck(UpdateDeferredKind kind) { return {Kind::resumeCheck, std::nullopt, kind}; }
    bool operator==(const UpdateResumeAction& other) const
    {
        return kind == other.kind &&
               (kind == Kind::invokePostponedInstall ? version == other.version : checkKind == other.checkKind);
    }
};

struct UpdateGateSnapshot {
    ShowActivityState activity;
    bool canPromptOrInstall = true;
    std::vector<UpdateDeferReason> blockReasons;
    std::optional<UpdateDeferredKind> deferredKind;
    std::optional<std::string> deferredVersion;
    bool hasPostponedInstall = false;
    std::int64_t deferralCount = 0;
    std::int64_t resumedCount = 0;
};

// One per update controller. Every operation is one short critical section, so the decision, the
// pending work and the counters always agree; actions handed back are run by the caller afterwards,
// never inside it.
class UpdateGateCoordinator {
public:
    using Action = std::function<void()>;

    struct ActivityOutcome {
        UpdateGateDecision decision;
        std::optional<UpdateResumeAction> resumeAction;
        Action postponedBlock; // empty when none
    };

    explicit UpdateGateCoordinator(ShowActivityState initialActivity = {});

    static UpdateGateDecision evaluate(const ShowActivityState& activity);

    UpdateGateDecision currentDecision() const;
    ShowActivityState currentActivity() const;
    UpdateGateSnapshot snapshot() const;

    void recordDeferral(UpdateDeferredKind kind, const std::optional<std::string>& version);
    void storePostponedInstall(const std::optional<std::string>& version, UpdateDeferredKind kind, Action handler);
    // The held action (cleared), or an empty one.
    Action takePostponedInstall();
    ActivityOutcome updateActivity(const ShowActivityState& activity);

private:
    mutable std::mutex mutex_;
    ShowActivityState activity_;
    std::optional<UpdateDeferredKind> deferredKind_;
    std::optional<std::string> deferredVersion_;
    Action postponedInstallBlock_;
    std::int64_t deferralCount_ = 0;
    std::int64_t resumedCount_ = 0;
};

struct UpdateFeedOverridePolicy {
    // The trimmed address when it is a URL with a host and the scheme "https", or the scheme "http"
    // with a loopback host; nothing otherwise (the caller keeps its default feed).
    static std::optional<std::string> accept(const std::optional<std::string>& text);
};

} // namespace tazu
