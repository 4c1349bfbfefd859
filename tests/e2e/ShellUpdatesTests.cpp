// The whole program's updates: the launch-time release check against a feed on loopback, and the
// updater's test endpoints with the update gate.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Files.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/ShellProcess.hpp"
#include "support/UpdateReleases.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::Shell;

namespace {

// Runs the real shell as a child process and watches it from outside: through its local HTTP API,
// its log and the scripts evaluated in its page. Each test builds its own Shell, and any change to
// the bundle's feed or key comes before start(), so that the launch already sees it. The release
// tests serve feeds from a loopback server; the updater tests keep the refusing feed, so a check
// there ends in an error. The display check is a macro because ASSERT_FALSE returns from the
// function it stands in: inside a helper it would leave just the helper, and the test would run
// on.
#define REQUIRE_DISPLAY(shell)                                                                                         \
    ASSERT_FALSE((shell).display.name.empty()) << "Xvfb did not start (scripts/setup installs xvfb)"

// Gives null when there is no reply, the status is not 200 or the body is not JSON, so a polling
// caller can simply try again.
Json stateReport(const Shell& shell)
{
    auto reply = shell.request("GET", "/api/native/state");
    return reply && reply->status == 200 ? JSON::parse(reply->body).value_or(Json()) : Json();
}

TEST(ShellUpdates, EveryShellBundleNamesARefusingLoopbackFeed)
{
    // The shell is not started here: the test reads the bundle on disk, so it needs no display.
    Shell shell("feed-default");
    auto info = JSON::parse(test::readFile(shell.resourcesDir() / "Info.json")).value_or(Json());
    EXPECT_EQ(LatestReleaseSource::feedURL(info), Shell::refusingFeed) << info.dump();
    EXPECT_TRUE(std::filesystem::exists(shell.resourcesDir() / "web" / "index.html"));
}

TEST(ShellUpdates, TheNewestPublishedReleaseReachesTheNativeInformation)
{
    // The two items put their version in different places, child elements and enclosure
    // attributes, and the reader has to compare both: 9.0 (900) beats 8.0 (800).
    test::RangeHTTPServer feed;
    feed.serve("/updates/appcast.xml",
               {"<rss version=\"2.0\" xmlns:tazu=\"https://tazu.app/ns\"><channel>"
                "<item><tazu:shortVersionString>9.0</tazu:shortVersionString><tazu:version>900</tazu:version></item>"
                "<item><enclosure url=\"https://h/a.tar.gz\" tazu:shortVersionString=\"8.0\" tazu:version=\"800\"/>"
                "</item></channel></rss>"});
    feed.serve("/updates/version.json", {R"({"marketingVersion":"9.1","iosBuild":95})"});

    Shell shell("release");
    REQUIRE_DISPLAY(shell);
    shell.useFeed(feed.base() + "/updates/appcast.xml");
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    Json report;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            report = stateReport(shell);
            // The object test comes first because indexing a null Json would turn it into an
            // object. A missing key reads as null, so the wait goes on until the release is there.
            return report.is_object() && !report["catalogRelease"].is_null();
        },
        30s))
        << report.dump() << shell.diagnostics();
    // Merged from both files: 9.1 from version.json beats the appcast's 9.0, build 900 comes from
    // the appcast and 95 from version.json.
    const Json merged = {{"marketingVersion", "9.1"}, {"macBuild", 900}, {"iosBuild", 95}};
    const std::string notice = "A newer TAZU release (9.1+mac900+ios95) is available. Update this Mac app, and "
                               "update TAZU Remote on connected iPhones.";
    EXPECT_EQ(report["catalogRelease"], merged);
    EXPECT_EQ(report["catalogNotice"], notice);

    std::vector<std::string> paths;
    for (const auto& request : feed.requests()) {
        paths.push_back(request.path);
    }
    // Comparing the whole list also proves the order and that neither file was fetched twice.
    EXPECT_EQ(paths, (std::vector<std::string>{"/updates/appcast.xml", "/updates/version.json"}));

    // The next push of the native information carries the release to the pages.
    shell.eval("window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setShowGreeting', value: false}); "
               "return 1");
    // While the page has no release yet, "r &&" yields the empty value instead of throwing on a
    // missing object.
    EXPECT_TRUE(shell.pageAnswers(
        "const r = window.__tazuNative.catalogRelease; return r && [r.marketingVersion, r.macBuild, r.iosBuild]",
        R"(["9.1",900,95])"));
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.catalogNotice", Json(notice).dump()));
}

// A feed of the fetch's full 16 MiB with a release every few bytes, the newest (7.0) last.
std::string feedAtTheLimit()
{
    const std::string tail = "<tazu:shortVersionString>7.0</tazu:shortVersionString></channel></rss>";
    std::string feed = "<rss xmlns:tazu=\"https://tazu.app/ns\"><channel>";
    // Entries are 30 or 31 bytes long and run from 1.0 to 1.99 over and over, so none outranks the
    // 7.0 in the tail. A reader that stops early would report a 1.x release.
    for (int i = 0; feed.size() + tail.size() < (16 << 20); ++i) {
        feed += " tazu:shortVersionString=\"1." + std::to_string(i % 100) + "\"";
    }
    // The loop may overshoot by part of an entry. Cutting that off, even in the middle of an
    // attribute, makes feed plus tail exactly 16,777,216 bytes; a byte more would exceed the
    // limit.
    feed.resize((16 << 20) - tail.size(), ' ');
    return feed + tail;
}

// The release check reads a feed of the largest size it fetches in time, and a quit while it reads
// is not held back by it.
TEST(ShellUpdates, AFeedAtTheSizeLimitHoldsNeitherTheReleaseCheckNorTheQuit)
{
    test::RangeHTTPServer feed;
    feed.serve("/appcast.xml", {feedAtTheLimit()});
    for (bool quitAtOnce : {false, true}) {
        SCOPED_TRACE(quitAtOnce ? "quit while the feed is read" : "the release reaches the native information");
        Shell shell(quitAtOnce ? "release-limit-quit" : "release-limit");
        REQUIRE_DISPLAY(shell);
        shell.useFeed(feed.base() + "/appcast.xml");
        shell.start({"-showGreeting", "0"});
        if (quitAtOnce) {
            // This round waits for the feed's request, not for the engine, so that the quit falls
            // into the check.
            ASSERT_TRUE(test::waitUntil([&] { return !feed.requestsFor("/appcast.xml").empty(); }, 60s))
                << shell.diagnostics();
            std::this_thread::sleep_for(1s); // over loopback the feed has arrived: the check reads it
        } else {
            ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
            Json report;
            // EXPECT rather than ASSERT, so that a release that never arrives still leaves the
            // quit below to be tested.
            EXPECT_TRUE(test::waitUntil(
                [&] {
                    report = stateReport(shell);
                    return report.is_object() && report["catalogRelease"].is_object();
                },
                30s))
                << report.dump();
            // No builds here: the entries carry no tazu:version, and this server has no
            // version.json.
            EXPECT_EQ(report["catalogRelease"], Json({{"marketingVersion", "7.0"}}));
        }
        EXPECT_TRUE(shell.terminate().has_value()) << "TAZU did not end within 30 s of SIGTERM";
    }
}

// A failed request gives null, whose fields read as null too, so the caller's comparisons fail
// instead of throwing.
Json get(const Shell& shell, const std::string& target)
{
    auto reply = shell.request("GET", target);
    return reply && reply->status == 200 ? JSON::parse(reply->body).value_or(Json()) : Json();
}

TEST(ShellUpdates, ABuildWithoutAKeyNeverStartsTheUpdater)
{
    Shell shell("updater-unconfigured");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    EXPECT_TRUE(shell.logHas("updater: updatePublicEDKey not configured; auto-updater idle"));

    auto status = get(shell, "/api/native/updater-status");
    EXPECT_EQ(status["started"], false) << status.dump();
    EXPECT_EQ(status["publicKeyConfigured"], false);
    EXPECT_EQ(status["lastCycleStatus"], "unconfigured_no_ed_key");
    EXPECT_EQ(status["feedURL"], Shell::refusingFeed);
    // The mode is compared exactly: "USER" asks for a background check, which an updater that never
    // started ignores.
    EXPECT_EQ(get(shell, "/api/native/check-updates?mode=USER")["lastCycleStatus"], "unconfigured_no_ed_key");
}

TEST(ShellUpdates, TheGateFollowsTheActivityFlagsAndHoldsChecksBack)
{
    Shell shell("updater-gate");
    REQUIRE_DISPLAY(shell);
    // The public key in the bundle is what makes this updater start, unlike in the test before.
    test::SigningKey key;
    shell.setInfo("updatePublicEDKey", key.publicBase64());
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    EXPECT_TRUE(shell.logHas(std::string("updater: updater started (feed=") + Shell::refusingFeed + ")"));

    struct Step {
        std::string query;
        bool open;
        Json reasons;
    };
    // The steps share one running shell, so order matters: "showLive=yes" has to clear the flag
    // set by the step before, not just fail to set it. The last step leaves the gate open for the
    // check that follows.
    const Step steps[] = {
        {"showLive=1", false, Json::array({"showLive"})},
        {"showLive=yes", true, Json::array()}, // loose flags: only "1" and "true" set one
        {"outputFullscreen=true&audioActive=1", false, Json::array({"outputFullscreen", "audioActive"})},
        {"outputFullscreen=0&audioActive=0", true, Json::array()},
    };
    for (const auto& step : steps) {
        auto gate = get(shell, "/api/native/set-activity?" + step.query)["gate"];
        EXPECT_EQ(gate["canPromptOrInstall"], step.open) << step.query << " " << gate.dump();
        EXPECT_EQ(gate["blockReasons"], step.reasons) << step.query;
    }

    // A check while the show is live is held back and resumed when it ends; the refusing feed then
    // ends the check with the updater's own error.
    get(shell, "/api/native/set-activity?showLive=1");
    auto held = get(shell, "/api/native/check-updates");
    EXPECT_EQ(held["lastCycleStatus"], "deferred") << held.dump();
    // The request names no mode, and what is held back is a background check.
    EXPECT_EQ(held["gate"]["deferredKind"], "backgroundCheck");
    EXPECT_TRUE(shell.logHas("updater: background update check deferred while busy (showLive)"));
    get(shell, "/api/native/set-activity?showLive=0");
    EXPECT_TRUE(shell.logHas("updater: show is idle; resuming deferred update check (backgroundCheck)"));
    EXPECT_TRUE(shell.logHas("updater: aborted with error app.tazu.updateengine")) << shell.log();
    // Read after the abort line is found in the log, because until the resumed check has ended the
    // status need not be "aborted".
    auto after = get(shell, "/api/native/updater-status");
    EXPECT_EQ(after["lastCycleStatus"], "aborted");
    // The table above closed and reopened the gate twice without adding to this count, since no
    // check was waiting then.
    EXPECT_EQ(after["gate"]["resumedCount"], 1);
    EXPECT_TRUE(after["lastError"].is_string());
}

} // namespace
