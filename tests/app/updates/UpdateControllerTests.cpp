/*
 * Checks that an update controller holds back update checks, prompts and installs while a show is
 * busy and lets them go once it is idle. Most tests build a Harness, which starts the controller
 * over a fake engine, then push show states in through updateActivity() and play the engine's part
 * by calling the controller's delegate methods. Results are read from the status dictionary, the
 * engine's call list, counters and the app log. Released work is posted to the main queue, so a
 * test has to turn that queue before it can see the effect. The last two tests put the Linux
 * engine, a loopback feed and an install folder in place of the fake.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/AppLog.hpp"
#include "app/showstate/ShowStatePersistence.hpp"
#include "app/updates/UpdateController.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/updater/LinuxUpdateEngine.hpp"
#include "support/FakeUpdateEngine.hpp"
#include "support/Files.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/TarArchives.hpp"
#include "support/UpdateReleases.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::FakeUpdateEngine;

namespace {

// The three flags are fullscreen output, active audio and live show, in that order. The gate names
// its reasons the same way: {true, false, true} is reported as "outputFullscreen,showLive" and
// {false, true, false} as "audioActive".
constexpr ShowActivityState idle{};
constexpr ShowActivityState fullscreen{true, false, false};
constexpr ShowActivityState audioLive{false, true, false};
constexpr ShowActivityState fullscreenAndLive{true, false, true};

// Log lines and the status name this release as version and build, "2.5 (812)", while the gentle
// reminder line has just "2.5".
const UpdateItem item{"2.5", "812", "https://updates.example/tazu-2.5.tar.gz", 10, "c2lnbmF0dXJl"};

// A controller over the fake updater, with the app log in a folder of the test's own.
struct Harness {
    // Declared first so that it is destroyed last, after the destructor body has let go of the log
    // that writes into it.
    test::TempDir folder{"update-controller"};
    // Shared with the fake engine, so the test can set up its answers beforehand and read its
    // calls after the engine has been handed to the controller.
    std::shared_ptr<FakeUpdateEngine::Record> engine = std::make_shared<FakeUpdateEngine::Record>();
    std::shared_ptr<UpdateController> controller;
    // Keeps the first text of each alert and drops the second.
    std::vector<std::string> alerts;
    int relaunchPreparations = 0;
    int relaunchesAbandoned = 0;

    // With no arguments this gives a started controller with a key, no feed and an open gate. An
    // empty info object leaves the updater unconfigured instead.
    explicit Harness(Json info = Json{{"updatePublicEDKey", "a2V5"}}, AppConfig config = {}, bool offFront = false,
                     std::optional<std::string> storedFeed = std::nullopt,
                     std::optional<UpdateError> startError = std::nullopt)
    {
        // The test's own thread serves the main queue, so posted blocks wait until settle() turns
        // it.
        MainQueue::adoptCurrentThread();
        AppLog::setShared(std::make_shared<AppLog>(folder.path()));
        // Both values have to be in the record before create(), because creating the controller
        // already starts the engine.
        engine->storedFeed = std::move(storedFeed);
        engine->startError = std::move(startError);
        controller = UpdateController::create(config, offFront, std::make_shared<FakeUpdateEngine>(engine), info);
        // The callbacks are set after create(), so nothing raised during creation is recorded.
        // They capture this, so a Harness must stay where it was built.
        controller->showAlert = [this](const std::string& message, const std::string&) { alerts.push_back(message); };
        controller->onBeforeRelaunch = [this] { ++relaunchPreparations; };
        controller->onRelaunchAbandoned = [this] { ++relaunchesAbandoned; };
    }
    // The shared log is global. With two harnesses in one test, the newer one's log is the shared
    // one, and destroying either harness clears it for both.
    ~Harness() { AppLog::setShared(nullptr); }

    // Calls made on this reference arrive at the controller as the engine's own questions and
    // reports would. It needs a delegate to be set in the record.
    UpdateEngineDelegate& updater() { return *engine->delegate; }
    Json status() { return controller->statusDict(); }
    std::string lastStatus() { return status()["lastCycleStatus"]; }
    // Several turns, not one, so that a block posted from inside another block also gets to run
    // before the test looks.
    void settle()
    {
        for (int turn = 0; turn < 10; ++turn) {
            MainQueue::iterate(1ms);
        }
    }
    // The flush goes to the shared log but the file read is this harness's own, so check a
    // harness's lines before building the next one. The match is a plain substring search: it
    // proves that a line was written, not when or how often.
    bool logHas(const std::string& line)
    {
        AppLog::shared()->flush();
        return test::readFile(folder.path() / "app.log").find(line) != std::string::npos;
    }
    // Compares whole entries, so counting "check" does not pick up "checkInBackground".
    int checks(const std::string& call)
    {
        return static_cast<int>(std::count(engine->calls.begin(), engine->calls.end(), call));
    }
};

// A missing key, a blank one, a build variable left unexpanded and a number all count as no key.
// Spaces around a usable key do no harm: " a2V5 " starts the engine.
TEST(UpdateController, StartsOnlyWithAPublicKey)
{
    const struct {
        Json info;
        bool started;
        std::string status;
    } cases[] = {
        {Json::object(), false, "unconfigured_no_ed_key"},
        {Json{{"updatePublicEDKey", "  "}}, false, "unconfigured_no_ed_key"},
        {Json{{"updatePublicEDKey", "$(UPDATE_PUBLIC_KEY)"}}, false, "unconfigured_no_ed_key"},
        {Json{{"updatePublicEDKey", 42}}, false, "unconfigured_no_ed_key"},
        {Json{{"updatePublicEDKey", " a2V5 "}}, true, "ready"},
    };
    for (const auto& c : cases) {
        Harness h(c.info);
        auto status = h.status();
        EXPECT_EQ(status["started"], c.started) << c.info.dump();
        EXPECT_EQ(status["publicKeyConfigured"], c.started) << c.info.dump();
        EXPECT_EQ(status["lastCycleStatus"], c.status) << c.info.dump();
        EXPECT_EQ(h.checks("start"), c.started ? 1 : 0);
    }

    Harness unconfigured(Json::object());
    EXPECT_TRUE(unconfigured.logHas("updater: updatePublicEDKey not configured; auto-updater idle"));
    // The background check comes first and the alert list is compared whole, so the single alert
    // shows that only the user's check speaks up. Neither call reaches the engine.
    unconfigured.controller->checkForUpdatesInBackground();
    unconfigured.controller->checkForUpdates();
    EXPECT_TRUE(unconfigured.engine->calls.empty());
    EXPECT_EQ(unconfigured.alerts, std::vector<std::string>{"Software updates are not configured in this build"});
    EXPECT_TRUE(unconfigured.logHas("updater: checkForUpdates ignored (updatePublicEDKey not configured)"));
    EXPECT_EQ(unconfigured.status()["canCheckForUpdates"], false);

    Harness quiet(Json::object(), {}, true);
    quiet.controller->checkForUpdates();
    EXPECT_TRUE(quiet.alerts.empty()); // offFront: the line only
}

// Covers which feed wins, what is set on the engine before it starts, and a start that fails. The
// configured feed beats the one in the info object, and a feed left in the user defaults is
// removed.
TEST(UpdateController, StartSettingsFeedAndFailure)
{
    AppConfig config;
    config.autoInstallWhenIdle = true;
    config.feedURL = "http://127.0.0.1:9/appcast.xml";
    Harness h(Json{{"updatePublicEDKey", "a2V5"}, {"updateFeedURL", "https://feed.example/appcast.xml"}}, config, false,
              "https://old.example:8443/feed.xml");
    // The order matters: the engine gets both settings before "start". They follow from
    // autoInstallWhenIdle, since the plain harness below, without it, records "start" alone.
    EXPECT_EQ(h.engine->calls, (std::vector<std::string>{"autoDownload=1", "autoCheck=1", "start"}));
    // The log line keeps just the host of the removed feed: port 8443 and the path /feed.xml are
    // left out.
    EXPECT_TRUE(h.logHas("updater: removed updateFeedURL from user defaults (old.example)"));
    EXPECT_TRUE(h.logHas("updater: updater started (feed=http://127.0.0.1:9/appcast.xml)"));
    EXPECT_EQ(h.updater().feedURLString(), "http://127.0.0.1:9/appcast.xml");
    auto status = h.status();
    EXPECT_EQ(status["feedURL"], "http://127.0.0.1:9/appcast.xml");
    EXPECT_EQ(status["automaticallyDownloadsUpdates"], true);
    EXPECT_EQ(status["autoInstallWhenIdle"], true);
    EXPECT_FALSE(h.updater().shouldPromptForPermissionToCheckForUpdates());

    Harness plain(Json{{"updatePublicEDKey", "a2V5"}, {"updateFeedURL", " https://feed.example/appcast.xml "}});
    EXPECT_EQ(plain.engine->calls, std::vector<std::string>{"start"});
    // A feed from the info object is not handed over as an override, so the delegate answers with
    // nothing. The status still shows it, with the surrounding spaces trimmed.
    EXPECT_EQ(plain.updater().feedURLString(), std::nullopt);
    EXPECT_EQ(plain.status()["feedURL"], "https://feed.example/appcast.xml");
    EXPECT_EQ(plain.status()["lastFoundVersion"], nullptr);
    EXPECT_TRUE(plain.logHas("updater: updater started (feed=https://feed.example/appcast.xml)"));
    Harness noFeed;
    // With no feed at all the status holds an empty string, while the log says "default".
    EXPECT_EQ(noFeed.status()["feedURL"], "");
    EXPECT_TRUE(noFeed.logHas("updater: updater started (feed=default)"));

    // The key is present here, so the status has to tell a failed start, "start_failed", from a
    // missing key.
    Harness failed(Json{{"updatePublicEDKey", "a2V5"}}, {}, false, std::nullopt,
                   UpdateError{"app.tazu.updateengine", 1, "The update key is not a valid Ed25519 key"});
    EXPECT_EQ(failed.status()["started"], false);
    EXPECT_EQ(failed.status()["lastCycleStatus"], "start_failed");
    EXPECT_EQ(failed.status()["lastError"], "The update key is not a valid Ed25519 key");
    EXPECT_TRUE(failed.logHas("updater: failed to start updater: The update key is not a valid Ed25519 key"));
    // After a failed start a check is ignored just as in an unconfigured build, so the engine's
    // list gains no call.
    failed.controller->checkForUpdatesInBackground();
    EXPECT_EQ(failed.checks("checkInBackground"), 0);
}

TEST(UpdateController, ChecksPassOnlyThroughAnOpenGate)
{
    Harness h;
    // No activity has been reported yet, which counts as idle, so both checks go straight to the
    // engine.
    h.controller->checkForUpdates();
    EXPECT_EQ(h.lastStatus(), "checking_user");
    h.controller->checkForUpdatesInBackground();
    EXPECT_EQ(h.lastStatus(), "checking_background");
    EXPECT_EQ(h.engine->calls, (std::vector<std::string>{"start", "check", "checkInBackground"}));

    h.controller->updateActivity(fullscreen);
    h.controller->checkForUpdates();
    h.controller->checkForUpdatesInBackground(); // does not displace the user's check
    auto status = h.status();
    EXPECT_EQ(status["lastCycleStatus"], "deferred");
    EXPECT_EQ(status["gate"]["deferredKind"], "userInitiatedCheck");
    // Both refused checks are counted, though only one is held: the count tracks refusals, not
    // waiting work.
    EXPECT_EQ(status["gate"]["deferralCount"], 2);
    EXPECT_EQ(status["gate"]["blockReasons"], Json::array({"outputFullscreen"}));
    EXPECT_EQ(status["gate"]["canPromptOrInstall"], false);
    EXPECT_TRUE(h.logHas("updater: user update check deferred while busy (outputFullscreen)"));
    EXPECT_TRUE(h.logHas("updater: background update check deferred while busy (outputFullscreen)"));
    // This one is the check made earlier, while the gate was open.
    EXPECT_EQ(h.checks("check"), 1);
}

// A held user check normally resumes as a user check. With offFront set it resumes as a background
// one, which is why the second case expects "checkInBackground" from a check the user asked for.
TEST(UpdateController, AHeldCheckResumesAsItsKindWhenTheShowIsIdle)
{
    const struct {
        bool userCheck;
        bool offFront;
        std::string status, call;
    } cases[] = {
        {true, false, "checking_user_resumed", "check"},
        {true, true, "checking_background_resumed", "checkInBackground"},
        {false, false, "checking_background_resumed", "checkInBackground"},
    };
    for (const auto& c : cases) {
        Harness h(Json{{"updatePublicEDKey", "a2V5"}}, {}, c.offFront);
        h.controller->updateActivity(audioLive);
        c.userCheck ? h.controller->checkForUpdates() : h.controller->checkForUpdatesInBackground();
        h.controller->updateActivity(idle);
        EXPECT_EQ(h.checks(c.call), 0); // posted, not yet run
        h.settle();
        EXPECT_EQ(h.lastStatus(), c.status);
        EXPECT_EQ(h.checks(c.call), 1);
        EXPECT_EQ(h.status()["gate"]["resumedCount"], 1);
    }

    Harness logged;
    logged.controller->updateActivity(audioLive);
    logged.controller->checkForUpdates();
    logged.controller->updateActivity(idle);
    EXPECT_TRUE(logged.logHas("updater: show is idle; resuming deferred update check (userInitiatedCheck)"));

    // Closed again before the resumed check runs: it is dropped for good.
    Harness dropped;
    dropped.controller->updateActivity(audioLive);
    dropped.controller->checkForUpdatesInBackground();
    dropped.controller->updateActivity(idle);
    // The gate is looked at again when the posted check runs, not just when it is posted. By then
    // the check is no longer held, so the second idle state finds nothing to release.
    dropped.controller->updateActivity(fullscreen);
    dropped.settle();
    dropped.controller->updateActivity(idle);
    dropped.settle();
    EXPECT_EQ(dropped.checks("checkInBackground"), 0);
    EXPECT_EQ(dropped.lastStatus(), "deferred");
}

TEST(UpdateController, TheUpdatersQuestionsWhileTheGateIsClosed)
{
    Harness h;
    h.controller->updateActivity(fullscreenAndLive);

    // An empty answer means go ahead, and an error means refused. The refusal also leaves the
    // check held in the gate.
    auto refused = h.updater().mayPerformUpdateCheck(UpdateCheckKind::background);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain, "app.tazu.updater");
    EXPECT_EQ(refused->code, 1001);
    EXPECT_EQ(refused->description, "Update check deferred while live show, fullscreen output, or audio is active "
                                    "(outputFullscreen,showLive).");
    // The number in brackets is the check kind as the log prints it: background appears as 1.
    EXPECT_TRUE(h.logHas("updater: mayPerformUpdateCheck(1) blocked & deferred (outputFullscreen,showLive)"));
    // The engine reports the refusal back in two ways, as the end of the cycle and as an abort.
    // Both must leave the status at "deferred".
    h.updater().didFinishUpdateCycle(UpdateCheckKind::background, refused);
    h.updater().didAbortWithError(*refused);
    EXPECT_EQ(h.lastStatus(), "deferred"); // our own refusal never reads as an abort
    EXPECT_EQ(h.status()["gate"]["deferredKind"], "backgroundCheck");
    EXPECT_TRUE(h.logHas("updater: finished update cycle check=1 status=deferred"));

    // The held background check gives way to this one. The reverse does not happen: a background
    // check leaves a held user check in place.
    auto held = h.updater().shouldProceedWithUpdate(item, UpdateCheckKind::updateInformation);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->code, 1002);
    EXPECT_EQ(held->description, "Update 2.5 (812) deferred while live show, fullscreen output, or audio is active "
                                 "(outputFullscreen,showLive).");
    auto status = h.status();
    EXPECT_EQ(status["lastFoundVersion"], "2.5 (812)");
    EXPECT_EQ(status["gate"]["deferredKind"], "userInitiatedCheck"); // a probe counts as the user's
    EXPECT_EQ(status["gate"]["deferredVersion"], "2.5 (812)");
    EXPECT_TRUE(h.logHas("updater: shouldProceedWithUpdate deferred for 2.5 (812) (outputFullscreen,showLive)"));

    EXPECT_FALSE(h.updater().standardUserDriverShouldHandleShowingScheduledUpdate(item, false));
    EXPECT_TRUE(h.logHas("updater: gentle reminder suppressed scheduled UI for 2.5"));
    h.updater().standardUserDriverWillHandleShowingUpdate(false, item);
    EXPECT_TRUE(h.logHas("updater: deferred scheduled update prompt for 2.5 (812)"));
    // The refused check, the held update and the withheld prompt make three. Handing the refusal
    // back adds nothing, and the two calls about the prompt count once between them.
    EXPECT_EQ(h.status()["gate"]["deferralCount"], 3);
    EXPECT_TRUE(h.updater().supportsGentleScheduledUpdateReminders());
}

TEST(UpdateController, TheUpdatersQuestionsWhileTheGateIsOpen)
{
    Harness h;
    // With the gate open, empty answers let the engine carry on, and the deferral count stays at
    // zero.
    EXPECT_EQ(h.updater().mayPerformUpdateCheck(UpdateCheckKind::userInitiated), std::nullopt);
    EXPECT_EQ(h.updater().shouldProceedWithUpdate(item, UpdateCheckKind::background), std::nullopt);
    EXPECT_TRUE(h.updater().standardUserDriverShouldHandleShowingScheduledUpdate(item, false));
    h.updater().standardUserDriverWillHandleShowingUpdate(true, item);
    EXPECT_EQ(h.status()["gate"]["deferralCount"], 0);

    h.updater().didFindValidUpdate(item);
    EXPECT_EQ(h.lastStatus(), "found_update");
    EXPECT_TRUE(h.logHas("updater: found valid update 2.5 (812)"));

    h.updater().didAbortWithError({"app.tazu.updateengine", 3, "The update's signature does not match"});
    EXPECT_EQ(h.lastStatus(), "aborted");
    EXPECT_EQ(h.status()["lastError"], "The update's signature does not match");
    EXPECT_TRUE(
        h.logHas("updater: aborted with error app.tazu.updateengine(3): The update's signature does not match"));
    // A cycle that ends with an error of the engine's own replaces the last error, unlike the
    // controller's refusal, which leaves the status alone.
    h.updater().didFinishUpdateCycle(UpdateCheckKind::userInitiated,
                                     UpdateError{"app.tazu.updateengine", 4, "The feed could not be read"});
    EXPECT_EQ(h.status()["lastError"], "The feed could not be read");

    // Finding no update is a good outcome, so it also clears the error left by the failures above.
    h.updater().didNotFindUpdate();
    EXPECT_EQ(h.lastStatus(), "up_to_date");
    EXPECT_EQ(h.status()["lastError"], nullptr);

    bool relaunched = false;
    EXPECT_FALSE(h.updater().shouldPostponeRelaunchForUpdate(item, [&] { relaunched = true; }));
    // The preparation callback runs for the question and again for the relaunch notice, so one
    // relaunch can call it twice. Whatever is hooked up here has to stand being repeated.
    EXPECT_EQ(h.relaunchPreparations, 1);
    h.updater().updaterWillRelaunchApplication();
    EXPECT_EQ(h.relaunchPreparations, 2);
    EXPECT_TRUE(h.logHas("updater: updaterWillRelaunchApplication"));
    EXPECT_FALSE(relaunched); // the updater relaunches on its own

    // Ready to install at quit with the gate open: the updater installs at quit itself.
    bool installed = false;
    // False leaves the install with the engine. The block is not kept, and the status stays as it
    // was, because autoInstallWhenIdle is off.
    EXPECT_FALSE(h.updater().willInstallUpdateOnQuit(item, [&] { installed = true; }));
    h.settle();
    EXPECT_FALSE(installed);
    EXPECT_EQ(h.lastStatus(), "up_to_date");
}

TEST(UpdateController, InstallsImmediatelyWhenIdleAndAskedTo)
{
    AppConfig config;
    config.autoInstallWhenIdle = true;
    Harness h(Json{{"updatePublicEDKey", "a2V5"}}, config);
    bool installed = false;
    // True means the controller has taken over the block and will run it itself. Preparation
    // happens within this call, before the block gets its turn on the queue.
    EXPECT_TRUE(h.updater().willInstallUpdateOnQuit(item, [&] { installed = true; }));
    EXPECT_EQ(h.lastStatus(), "installing_immediate");
    EXPECT_EQ(h.relaunchPreparations, 1);
    EXPECT_FALSE(installed); // posted to the main queue
    h.settle();
    EXPECT_TRUE(installed);
    EXPECT_TRUE(h.logHas("updater: idle + autoInstallWhenIdle, installing 2.5 (812) immediately"));
}

// After the clean-exit mark for a relaunch, the shell hears when the relaunch does not come: the
// install failed, the relaunch could not start, or the held block did not relaunch.
TEST(UpdateController, TheShellHearsWhenTheRelaunchDoesNotCome)
{
    const UpdateError installFailed{"app.tazu.updateengine", 10, "The update could not be swapped in"};
    // The three ways to a relaunch: the engine goes on by itself, the controller installs at once,
    // or the controller holds the block until the show is idle.
    enum class Path { relaunchNow, installNow, postponed };
    // What the engine does once it is let go. An abort can follow the relaunch notice, so that
    // notice alone does not prove that the relaunch came.
    enum class Outcome { relaunches, aborts, relaunchThenAborts, nothing };
    const struct {
        const char* name;
        Path path;
        Outcome outcome;
        int abandoned;
    } cases[] = {
        {"relaunch answered, relaunched", Path::relaunchNow, Outcome::relaunches, 0},
        {"relaunch answered, install failed", Path::relaunchNow, Outcome::aborts, 1},
        {"install at once, relaunched", Path::installNow, Outcome::relaunches, 0},
        {"install at once, relaunch could not start", Path::installNow, Outcome::relaunchThenAborts, 1},
        {"install at once, the block did nothing", Path::installNow, Outcome::nothing, 1},
        {"held relaunch, relaunched", Path::postponed, Outcome::relaunches, 0},
        {"held relaunch, install failed", Path::postponed, Outcome::aborts, 1},
        {"held relaunch, the block did nothing", Path::postponed, Outcome::nothing, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config;
        // Needed for the installNow cases: without it willInstallUpdateOnQuit() answers false and
        // the controller never runs the block.
        config.autoInstallWhenIdle = true;
        Harness h(Json{{"updatePublicEDKey", "a2V5"}}, config);
        UpdateEngineDelegate& updater = h.updater();
        // Plays the engine's side. For installNow and postponed it is passed as the block, so the
        // controller calls it from the main queue; for relaunchNow the test calls it directly.
        auto outcome = [&] {
            if (c.outcome == Outcome::relaunches || c.outcome == Outcome::relaunchThenAborts) {
                updater.updaterWillRelaunchApplication();
            }
            if (c.outcome == Outcome::aborts || c.outcome == Outcome::relaunchThenAborts) {
                updater.didAbortWithError(installFailed);
            }
        };
        switch (c.path) {
        case Path::relaunchNow:
            EXPECT_FALSE(updater.shouldPostponeRelaunchForUpdate(item, [] {}));
            outcome(); // the updater goes on at once
            break;
        case Path::installNow: EXPECT_TRUE(updater.willInstallUpdateOnQuit(item, outcome)); break;
        case Path::postponed:
            h.controller->updateActivity(audioLive);
            EXPECT_TRUE(updater.shouldPostponeRelaunchForUpdate(item, outcome));
            h.controller->updateActivity(idle);
            break;
        }
        h.settle();
        // At least one, because the relaunch notice prepares once more: an abort alone gives one
        // preparation, a relaunch gives two.
        EXPECT_GE(h.relaunchPreparations, 1);
        // A block that aborts and then returns without a relaunch is still reported once, not
        // twice.
        EXPECT_EQ(h.relaunchesAbandoned, c.abandoned);
    }
}

// Runs both kinds of held block to both endings: the show going idle, or the app quitting while
// still busy.
TEST(UpdateController, AHeldInstallRunsWhenTheShowIsIdleOrAtQuit)
{
    const struct {
        bool relaunch; // the relaunch after installing, else the install at quit
        std::string heldStatus, heldLine;
    } cases[] = {
        {true, "postponed_relaunch", "updater: postponed relaunch for 2.5 (812) (audioActive)"},
        {false, "deferred_install_on_quit",
         "updater: update 2.5 (812) ready, deferred until idle or quit (audioActive)"},
    };
    for (const auto& c : cases) {
        for (bool atQuit : {false, true}) {
            Harness h;
            h.controller->updateActivity(audioLive);
            int runs = 0;
            auto block = [&] { ++runs; };
            EXPECT_TRUE(c.relaunch ? h.updater().shouldPostponeRelaunchForUpdate(item, block)
                                   : h.updater().willInstallUpdateOnQuit(item, block));
            EXPECT_EQ(h.lastStatus(), c.heldStatus);
            EXPECT_TRUE(h.logHas(c.heldLine));
            EXPECT_EQ(h.status()["gate"]["hasPostponedInstall"], true);
            // Preparation waits along with the block. Preparing now would mark a clean exit while
            // the show is still running.
            EXPECT_EQ(h.relaunchPreparations, 0);

            // One reason replaces another, audio by fullscreen. The gate stays closed throughout,
            // so a change of activity alone must not release the block.
            h.controller->updateActivity(fullscreen); // still busy: nothing runs
            h.settle();
            EXPECT_EQ(runs, 0);
            if (atQuit) {
                // Taking the install hands the block to the caller, who has to run it. The
                // controller gives it up at the same moment, so a second take returns nothing and
                // the block cannot run twice.
                auto install = h.controller->takePostponedInstall();
                ASSERT_TRUE(install);
                install();
                EXPECT_EQ(runs, 1);
                EXPECT_FALSE(h.controller->takePostponedInstall());
                continue;
            }
            h.controller->updateActivity(idle);
            EXPECT_EQ(h.lastStatus(), "installing_postponed");
            EXPECT_EQ(h.relaunchPreparations, 1); // before the block, which is posted
            EXPECT_EQ(runs, 0);
            h.settle();
            EXPECT_EQ(runs, 1);
            EXPECT_TRUE(h.logHas("updater: show is idle; applying postponed update install"));
            // A block released by the idle show is gone as well, so quitting afterwards does not
            // install again.
            EXPECT_FALSE(h.controller->takePostponedInstall());
        }
    }
}

} // namespace

namespace {

// The controller over our real updater, a release on a loopback feed and an install folder of the
// test's own: an update the user accepts during a live show waits, staged, and goes in once the
// show is idle.
TEST(UpdateControllerWithOurUpdater, AnAcceptedUpdateWaitsForTheShowToEnd)
{
    MainQueue::adoptCurrentThread();
    test::TempDir root{"update-live"};
    AppLog::setShared(std::make_shared<AppLog>(root.path() / "log"));
    auto install = root.path() / "tazu";
    // The file's text tells the versions apart: "old" until the swap, and text containing "new"
    // after it.
    test::writeFile(install / "bin" / "tazu", "old");
    test::writeFile(install / "share" / "tazu" / "Info.json", "{}");

    test::SigningKey key;
    test::RangeHTTPServer server;
    const std::string archive = test::tarGz(test::releaseTree("new"));
    server.serve("/TAZU.tar.gz", {archive});
    // Size and signature are worked out from the very archive being served, so the feed entry
    // matches the download.
    server.serve("/appcast.xml",
                 {test::appcast("2.5", "812", server.base() + "/TAZU.tar.gz", static_cast<std::int64_t>(archive.size()),
                                key.signatureBase64(archive))});

    // Declared before the options because the offer callback captures it by reference. It is
    // filled in only after the engine exists, which is in time because no offer comes before
    // checkForUpdates().
    std::shared_ptr<UpdateController> controller;
    int relaunches = 0;
    LinuxUpdateEngine::Options options;
    options.publicKeyBase64 = key.publicBase64();
    // Version 2.4, build 800, is lower than the 2.5, build 812, on the feed, so the release counts
    // as an update.
    options.current = AppReleaseVersion("2.4", 800, std::nullopt);
    options.defaults = std::make_shared<UserDefaults>(root.path() / "defaults.json");
    options.installFolder = install;
    options.cacheFolder = root.path() / "cache";
    // The user accepts the offer just as the show goes live.
    options.offerUpdate = [&](const UpdateItem&, std::function<void(bool)> answer) {
        // The gate closes before the answer is given, so the accepted update is bound to find it
        // closed when it asks to relaunch.
        controller->updateActivity({false, false, true});
        answer(true);
    };
    options.relaunch = [&] { ++relaunches; };
    auto engine = LinuxUpdateEngine::make(std::move(options));

    AppConfig config;
    config.feedURL = server.base() + "/appcast.xml";
    controller = UpdateController::create(config, true, engine, Json{{"updatePublicEDKey", key.publicBase64()}});
    ASSERT_EQ(controller->statusDict()["lastCycleStatus"], "ready");
    controller->checkForUpdates();
    // Download and staging take real time, so the queue is turned again and again until the status
    // changes, for at most 30 seconds. A timeout prints the whole status.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            MainQueue::iterate(5ms);
            return controller->statusDict()["lastCycleStatus"] == "postponed_relaunch";
        },
        30s))
        << controller->statusDict().dump();
    // Twenty more turns give an install that wrongly ignored the gate time to show itself before
    // the files are checked.
    for (int turn = 0; turn < 20; ++turn) {
        MainQueue::iterate(5ms);
    }
    EXPECT_EQ(test::readFile(install / "bin" / "tazu"), "old"); // nothing goes in while the show runs
    EXPECT_EQ(relaunches, 0);

    // An empty state is the idle one: it opens the gate and releases the held relaunch.
    controller->updateActivity({});
    ASSERT_TRUE(test::waitUntil(
        [&] {
            MainQueue::iterate(5ms);
            return relaunches == 1;
        },
        30s));
    EXPECT_EQ(controller->statusDict()["lastCycleStatus"], "installing_postponed");
    // The relaunch has been counted by now, so the new files must already be in place.
    EXPECT_NE(test::readFile(install / "bin" / "tazu").find("new"), std::string::npos);
    // Lets go of the shared log while its folder still exists; root is removed when the test
    // returns.
    AppLog::setShared(nullptr);
}

// The shell's show state under our real updater: the clean-exit mark made for a relaunch is taken
// back when the install then fails, so the rest of the run is saved and a crash later restores it.
TEST(UpdateControllerWithOurUpdater, AFailedInstallLeavesTheShowStateSaving)
{
    MainQueue::adoptCurrentThread();
    test::TempDir root{"update-failed-install"};
    AppLog::setShared(std::make_shared<AppLog>(root.path() / "log"));
    auto install = root.path() / "tazu";
    test::writeFile(install / "bin" / "tazu", "old");
    test::writeFile(install / "share" / "tazu" / "Info.json", "{}");

    test::SigningKey key;
    test::RangeHTTPServer server;
    const std::string archive = test::tarGz(test::releaseTree("new"));
    server.serve("/TAZU.tar.gz", {archive});
    server.serve("/appcast.xml",
                 {test::appcast("2.5", "812", server.base() + "/TAZU.tar.gz", static_cast<std::int64_t>(archive.size()),
                                key.signatureBase64(archive))});

    const auto stateFile = root.path() / "state" / "show-state.json";
    ShowStatePersistence showState(stateFile, 0.05);
    auto shown = [](const std::string& mode) {
        ShowStateSnapshot snapshot;
        snapshot.mode = mode;
        snapshot.updatedAt = ShowStatePersistence::now();
        return snapshot;
    };
    // Puts a state in place before the update starts. If saving stayed stopped after the failed
    // install, this older mode could be what a crash brings back.
    showState.updateSync(shown("before the update"));

    std::shared_ptr<UpdateController> controller;
    int relaunches = 0;
    LinuxUpdateEngine::Options options;
    options.publicKeyBase64 = key.publicBase64();
    options.current = AppReleaseVersion("2.4", 800, std::nullopt);
    options.defaults = std::make_shared<UserDefaults>(root.path() / "defaults.json");
    options.installFolder = install;
    options.cacheFolder = root.path() / "cache";
    options.offerUpdate = [&](const UpdateItem&, std::function<void(bool)> answer) {
        controller->updateActivity({false, false, true});
        answer(true);
    };
    options.relaunch = [&] { ++relaunches; };
    auto engine = LinuxUpdateEngine::make(std::move(options));

    AppConfig config;
    config.feedURL = server.base() + "/appcast.xml";
    controller = UpdateController::create(config, true, engine, Json{{"updatePublicEDKey", key.publicBase64()}});
    // As the shell wires them.
    controller->onBeforeRelaunch = [&] {
        // The mark is made first and then flushed, so that it is on disk before a relaunch could
        // end the process.
        showState.markCleanExit(true);
        showState.flush();
    };
    controller->onRelaunchAbandoned = [&] { showState.liftCleanExitMark(); };
    controller->checkForUpdates();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            MainQueue::iterate(5ms);
            return controller->statusDict()["lastCycleStatus"] == "postponed_relaunch";
        },
        30s))
        << controller->statusDict().dump();

    // While the show runs, something else lands in the install folder: the swap is refused. The
    // show ends (the clean mark is made for the relaunch) and the page sends one more state.
    test::writeFile(install / "notes.txt", "mine");
    // Preparation runs inside this call while the install is only posted. The next state therefore
    // arrives with the clean mark already made and the failure still to come.
    controller->updateActivity({});
    showState.update(shown("sent while the relaunch was prepared"), true);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            MainQueue::iterate(5ms);
            // The last error turns from null to text when the install fails, which makes it the
            // sign to wait for here.
            return controller->statusDict()["lastError"].is_string();
        },
        30s));
    // Further turns let anything still queued run, so a relaunch that came late would be counted.
    for (int turn = 0; turn < 20; ++turn) {
        MainQueue::iterate(5ms);
    }
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(test::readFile(install / "bin" / "tazu"), "old");
    // A crash from here on restores the show as it last was, not as it was before the relaunch.
    auto lifted = ShowStateSnapshot::decode(test::readFile(stateFile));
    ASSERT_TRUE(lifted);
    EXPECT_EQ(lifted->mode, "sent while the relaunch was prepared");
    EXPECT_FALSE(lifted->cleanExit);

    showState.update(shown("after the failed install"), true);
    // Saving may lag behind update(), so the flush is needed before the file is read.
    showState.flush();
    auto onDisk = ShowStateSnapshot::decode(test::readFile(stateFile));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->mode, "after the failed install");
    EXPECT_FALSE(onDisk->cleanExit); // a crash from here on is seen as one
    AppLog::setShared(nullptr);
}

} // namespace
