// The launch-time release check of the whole program against a feed on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/ShellProcess.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/updates/AppReleaseVersion.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::Shell;

namespace {

// A macro, not a function: a failed ASSERT returns from the function it stands in, so it has to
// expand in the test body itself to end the test.
#define REQUIRE_DISPLAY(shell)                                                                                         \
    ASSERT_FALSE((shell).display.name.empty()) << "Xvfb did not start (scripts/setup installs xvfb)"

// No reply, a status other than 200 and a body that does not parse all give a null Json, so a
// caller can poll without handling errors.
Json stateReport(const Shell& shell)
{
    auto reply = shell.request("GET", "/api/native/state");
    return reply && reply->status == 200 ? JSON::parse(reply->body).value_or(Json()) : Json();
}

TEST(ShellReleaseCheck, EveryShellBundleNamesARefusingLoopbackFeed)
{
    Shell shell("feed-default");
    // Read straight from the bundle: the program is never started here.
    auto info = JSON::parse(test::readFile(shell.resourcesDir() / "Info.json")).value_or(Json());
    EXPECT_EQ(LatestReleaseSource::feedURL(info), Shell::refusingFeed) << info.dump();
    EXPECT_TRUE(std::filesystem::exists(shell.resourcesDir() / "web" / "index.html"));
}

TEST(ShellReleaseCheck, TheNewestPublishedReleaseReachesTheNativeInformation)
{
    // Declared before the shell, so it is destroyed after it and the feed outlives the program
    // that reads it.
    test::RangeHTTPServer feed;
    // The two items carry their versions differently, one in child elements and the other in
    // enclosure attributes; build 900 has to win over 800.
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
            // Kept outside the lambda for the checks below. The is_object test comes first because
            // indexing a null Json would turn it into an object.
            report = stateReport(shell);
            return report.is_object() && !report["catalogRelease"].is_null();
        },
        30s))
        << report.dump() << shell.diagnostics();
    // One release out of two files: 9.1 and 95 come from version.json, 900 from the appcast, whose
    // own 9.0 gives way.
    const Json merged = {{"marketingVersion", "9.1"}, {"macBuild", 900}, {"iosBuild", 95}};
    const std::string notice = "A newer TAZU release (9.1+mac900+ios95) is available. Update this Mac app, and "
                               "update TAZU Remote on connected iPhones.";
    EXPECT_EQ(report["catalogRelease"], merged);
    EXPECT_EQ(report["catalogNotice"], notice);

    std::vector<std::string> paths;
    for (const auto& request : feed.requests()) {
        paths.push_back(request.path);
    }
    // Only the appcast address was configured, so version.json was found beside it. Comparing
    // whole lists also fails on a repeated or reordered request.
    EXPECT_EQ(paths, (std::vector<std::string>{"/updates/appcast.xml", "/updates/version.json"}));

    // The next push of the native information carries the release to the pages.
    shell.eval("window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setShowGreeting', value: false}); "
               "return 1");
    EXPECT_TRUE(shell.pageAnswers(
        "const r = window.__tazuNative.catalogRelease; return r && [r.marketingVersion, r.macBuild, r.iosBuild]",
        R"(["9.1",900,95])"));
    // Page answers are JSON text, so the expected notice needs its quotes too.
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.catalogNotice", Json(notice).dump()));
}

} // namespace
