/*
 * Exercises the gate that holds back update checks and installs while a show is running. Most
 * tests start a coordinator in the live state, feed it deferrals or a postponed install, and then
 * either report new activity or take the install directly. Snapshots read along the way expose the
 * pending kind, the version and the counters. Held installs are lambdas that leave a trace when
 * run, so being handed back can be told apart from being invoked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/updates/UpdateGate.hpp"

using namespace tazu;

namespace {

using Kind = UpdateDeferredKind;
using Reason = UpdateDeferReason;

// The tests that resume held work count on the default flags meaning idle.
constexpr ShowActivityState idle{};
// The flags are positional: fullscreen output, active audio, live show. Only the third is set
// here.
constexpr ShowActivityState live{false, false, true};

TEST(UpdateGate, ReasonsFollowTheFlagsInTheirOrder)
{
    const struct {
        ShowActivityState activity;
        std::vector<Reason> reasons;
    } cases[] = {
        {{false, false, false}, {}},
        {{true, false, false}, {Reason::outputFullscreen}},
        {{false, true, false}, {Reason::audioActive}},
        {{true, false, true}, {Reason::outputFullscreen, Reason::showLive}},
        {{true, true, true}, {Reason::outputFullscreen, Reason::audioActive, Reason::showLive}},
    };
    for (const auto& c : cases) {
        auto decision = UpdateGateCoordinator::evaluate(c.activity);
        EXPECT_EQ(decision.reasons, c.reasons);
        // Permission is equivalent to an empty reason list, and isIdle has to agree with both.
        EXPECT_EQ(decision.canPromptOrInstall, c.reasons.empty());
        EXPECT_EQ(c.activity.isIdle(), c.reasons.empty());
    }
    EXPECT_EQ(rawValue(Reason::outputFullscreen), "outputFullscreen");
    EXPECT_EQ(updateDeferredKindFrom("installOnQuit"), Kind::installOnQuit);
    // Parsing is case-sensitive: a capital first letter yields no kind at all.
    EXPECT_EQ(updateDeferredKindFrom("InstallOnQuit"), std::nullopt);
}

TEST(UpdateGate, AUserCheckIsReplacedOnlyByAnInstall)
{
    // Each row gets a fresh gate. A pending user check survives a background check and a scheduled
    // prompt but gives way to both install kinds. The last two rows show that other pending kinds
    // are simply replaced by the newer one.
    const struct {
        Kind first, second, pending;
    } cases[] = {
        {Kind::userInitiatedCheck, Kind::backgroundCheck, Kind::userInitiatedCheck},
        {Kind::userInitiatedCheck, Kind::scheduledPrompt, Kind::userInitiatedCheck},
        {Kind::userInitiatedCheck, Kind::installOnQuit, Kind::installOnQuit},
        {Kind::userInitiatedCheck, Kind::postponedRelaunch, Kind::postponedRelaunch},
        {Kind::scheduledPrompt, Kind::backgroundCheck, Kind::backgroundCheck},
        {Kind::backgroundCheck, Kind::userInitiatedCheck, Kind::userInitiatedCheck},
    };
    for (const auto& c : cases) {
        UpdateGateCoordinator gate(live);
        gate.recordDeferral(c.first, std::nullopt);
        gate.recordDeferral(c.second, std::nullopt);
        auto snapshot = gate.snapshot();
        EXPECT_EQ(snapshot.deferredKind, c.pending) << rawValue(c.first) << " then " << rawValue(c.second);
        // Both deferrals count, even where the second left the pending kind as it was.
        EXPECT_EQ(snapshot.deferralCount, 2);
    }
}

TEST(UpdateGate, TheLastNonEmptyVersionStays)
{
    UpdateGateCoordinator gate(live);
    gate.recordDeferral(Kind::backgroundCheck, "2.5 (812)");
    // An empty string and a missing version both leave the known version alone, while the stored
    // install below brings a real one and replaces it.
    gate.recordDeferral(Kind::backgroundCheck, "");
    gate.recordDeferral(Kind::backgroundCheck, std::nullopt);
    EXPECT_EQ(gate.snapshot().deferredVersion, "2.5 (812)");
    gate.storePostponedInstall("2.6 (900)", Kind::installOnQuit, [] {});
    EXPECT_EQ(gate.snapshot().deferredVersion, "2.6 (900)");
}

TEST(UpdateGate, AHeldCheckResumesOnceWhenTheShowIsIdle)
{
    UpdateGateCoordinator gate(live);
    gate.recordDeferral(Kind::scheduledPrompt, std::nullopt);

    // A change of activity is not enough to release the check: the show is still live, and the
    // output is now fullscreen too.
    auto stillLive = gate.updateActivity({true, false, true});
    EXPECT_FALSE(stillLive.decision.canPromptOrInstall);
    EXPECT_FALSE(stillLive.resumeAction);

    auto first = gate.updateActivity(idle);
    EXPECT_TRUE(first.decision.canPromptOrInstall);
    EXPECT_EQ(first.resumeAction, UpdateResumeAction::resumeCheck(Kind::scheduledPrompt));
    EXPECT_FALSE(first.postponedBlock);
    // The first idle report used up the pending check. If it stayed pending, every further idle
    // report would start it again.
    EXPECT_FALSE(gate.updateActivity(idle).resumeAction);

    auto snapshot = gate.snapshot();
    EXPECT_EQ(snapshot.resumedCount, 1);
    EXPECT_EQ(snapshot.deferredKind, std::nullopt);
}

TEST(UpdateGate, AHeldInstallComesBackOnceAndBeforeAPendingCheck)
{
    UpdateGateCoordinator gate(live);
    std::vector<std::string> ran;
    gate.storePostponedInstall("2.5 (812)", Kind::postponedRelaunch, [&] { ran.push_back("first"); });
    // This replaces the first install together with its closure, but the missing version leaves
    // "2.5 (812)" in place, and that is the version the resume action carries below.
    gate.storePostponedInstall(std::nullopt, Kind::installOnQuit, [&] { ran.push_back("second"); });
    gate.recordDeferral(Kind::backgroundCheck, std::nullopt);
    EXPECT_TRUE(gate.snapshot().hasPostponedInstall);

    auto outcome = gate.updateActivity(idle);
    EXPECT_EQ(outcome.resumeAction, UpdateResumeAction::invokePostponedInstall("2.5 (812)"));
    ASSERT_TRUE(outcome.postponedBlock);
    // A single entry in ran afterwards also shows that updateActivity only handed the block over
    // and left the call to its caller.
    outcome.postponedBlock();
    EXPECT_EQ(ran, std::vector<std::string>{"second"}); // the replaced action never runs

    auto snapshot = gate.snapshot();
    EXPECT_FALSE(snapshot.hasPostponedInstall);
    EXPECT_EQ(snapshot.deferredKind, std::nullopt); // the pending check went with the install
    EXPECT_EQ(snapshot.deferredVersion, "2.5 (812)");
    // Two stored installs and one recorded check make 3, so storing an install counts as a
    // deferral as well.
    EXPECT_EQ(snapshot.deferralCount, 3);
    EXPECT_EQ(snapshot.resumedCount, 1);
    EXPECT_FALSE(gate.updateActivity(idle).resumeAction);
}

TEST(UpdateGate, TakingTheHeldInstallAtQuit)
{
    UpdateGateCoordinator gate(live);
    EXPECT_FALSE(gate.takePostponedInstall());
    // Taking when nothing is held must not count as a resume.
    EXPECT_EQ(gate.snapshot().resumedCount, 0);

    bool ran = false;
    gate.storePostponedInstall("3.0", Kind::installOnQuit, [&] { ran = true; });
    // The gate is still live here: taking the install directly does not wait for idle.
    auto install = gate.takePostponedInstall();
    ASSERT_TRUE(install);
    install();
    EXPECT_TRUE(ran);
    auto snapshot = gate.snapshot();
    EXPECT_FALSE(snapshot.hasPostponedInstall);
    EXPECT_EQ(snapshot.deferredKind, std::nullopt);
    EXPECT_EQ(snapshot.resumedCount, 1);
    EXPECT_FALSE(gate.takePostponedInstall());
    EXPECT_EQ(gate.snapshot().activity, live); // taking it changes nothing else
}

} // namespace
