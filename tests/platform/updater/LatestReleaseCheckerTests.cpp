/*
 * Checks the release that LatestReleaseChecker::load reports, and the paths it requests, against a
 * loopback HTTP server. check() turns the asynchronous completion into a value with two layers:
 * the outer optional tells whether exactly one completion came, the inner one is the release or
 * nothing. The table test starts a fresh server for each case, so the request list it compares
 * holds that case's traffic alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater/LatestReleaseChecker.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/RangeHTTPServer.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;
using Mode = test::RangeHTTPServer::Mode;

const std::string feedBody = "<rss xmlns:tazu=\"https://tazu.app/ns\"><channel><item>"
                             "<tazu:shortVersionString>2.1</tazu:shortVersionString><tazu:version>40</tazu:version>"
                             "</item></channel></rss>";

// Runs one check and waits (bounded) for its completion; nothing when it did not come exactly once.
// A check that does not end in time is left running, so that the test fails instead of waiting on it.
std::optional<std::optional<AppReleaseVersion>> check(const std::string& feedURL)
{
    // Shared with the completion rather than kept on the stack: after a timeout the transfers go
    // on running, and a late call must still find the promise and the counter alive.
    struct Outcome {
        std::promise<std::optional<AppReleaseVersion>> result;
        std::atomic<int> calls{0};
    };
    auto outcome = std::make_shared<Outcome>();
    auto future = outcome->result.get_future();
    auto transfers = std::make_unique<HTTPTransfers>();
    LatestReleaseChecker::load(feedURL, *transfers, [outcome](std::optional<AppReleaseVersion> release) {
        // A second set_value would throw in the worker, so later calls are just counted and the
        // count is checked once the worker has ended.
        if (++outcome->calls == 1) {
            outcome->result.set_value(std::move(release));
        }
    });
    if (future.wait_for(30s) != std::future_status::ready) {
        transfers.release(); // never joined
        return std::nullopt;
    }
    transfers.reset(); // the worker has ended: no later call can come
    if (outcome->calls != 1) {
        return std::nullopt;
    }
    return future.get();
}

// A feed of exactly the fetch's 16 MiB: a release every few bytes, the newest as an element last.
std::string feedAtTheLimit()
{
    const std::string tail = "<tazu:shortVersionString>3.0</tazu:shortVersionString></channel></rss>";
    std::string feed = "<rss xmlns:tazu=\"https://tazu.app/ns\"><channel>";
    // An entry takes 30 bytes for i % 100 below 10 and 31 above, so the limit holds over half a
    // million of them.
    for (int i = 0; feed.size() + tail.size() < (16 << 20); ++i) {
        feed += " tazu:shortVersionString=\"1." + std::to_string(i % 100) + "\"";
    }
    // The loop ends at or past the target, so this cuts, possibly through the last entry, and the
    // tail then brings the total to exactly 16777216 bytes.
    feed.resize((16 << 20) - tail.size(), ' ');
    return feed + tail;
}

TEST(LatestReleaseChecker, FeedThenItsVersionFile)
{
    struct Case {
        const char* name;
        std::string feedPath;
        std::map<std::string, test::RangeHTTPServer::Resource> served;
        std::optional<AppReleaseVersion> expected;
        std::vector<std::string> requested;
    };
    // The first case shows the merge: 2.2 from the file replaces the feed's 2.1, build 40 is known
    // to the feed alone and 7 to the file alone. The file's address is the feed's with appcast.xml
    // replaced, so /feed leads to no second request.
    const Case cases[] = {
        {"both merged, the file winning",
         "/updates/appcast.xml",
         {{"/updates/appcast.xml", {feedBody}},
          {"/updates/version.json", {R"({"marketingVersion":"2.2","iosBuild":7})"}}},
         AppReleaseVersion("2.2", 40, 7),
         {"/updates/appcast.xml", "/updates/version.json"}},
        {"a 404 feed still asks for the file",
         "/appcast.xml",
         {{"/appcast.xml", {feedBody, Mode::notFound}}, {"/version.json", {R"({"marketingVersion":"2.2"})"}}},
         AppReleaseVersion("2.2", std::nullopt, std::nullopt),
         {"/appcast.xml", "/version.json"}},
        {"no file beside the feed",
         "/appcast.xml",
         {{"/appcast.xml", {feedBody}}},
         AppReleaseVersion("2.1", 40, std::nullopt),
         {"/appcast.xml", "/version.json"}},
        {"an empty feed and invalid file",
         "/appcast.xml",
         {{"/appcast.xml", {""}}, {"/version.json", {"{"}}},
         std::nullopt,
         {"/appcast.xml", "/version.json"}},
        {"a feed at the size limit with a release every 30 bytes",
         "/appcast.xml",
         {{"/appcast.xml", {feedAtTheLimit()}}},
         AppReleaseVersion("3.0", std::nullopt, std::nullopt),
         {"/appcast.xml", "/version.json"}},
        {"a feed without a sibling name",
         "/feed",
         {{"/feed", {feedBody}}, {"/version.json", {R"({"marketingVersion":"9.0"})"}}},
         AppReleaseVersion("2.1", 40, std::nullopt),
         {"/feed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RangeHTTPServer server;
        for (const auto& [path, resource] : c.served) {
            server.serve(path, resource);
        }
        auto result = check(server.base() + c.feedPath);
        ASSERT_TRUE(result.has_value()) << "no single completion";
        EXPECT_EQ(*result, c.expected);
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) {
            // Paths without a resource are logged too, which is how a missing version.json still
            // shows up here, in request order.
            paths.push_back(request.path);
        }
        EXPECT_EQ(paths, c.requested);
    }
}

TEST(LatestReleaseChecker, UnreachableFeedGivesNothing)
{
    const auto closedPort = test::freePort();
    auto result = check("http://127.0.0.1:" + std::to_string(closedPort) + "/appcast.xml");
    ASSERT_TRUE(result.has_value()) << "no single completion";
    // A failed connection still completes: the outer optional is set and the release inside it is
    // empty.
    EXPECT_EQ(*result, std::nullopt);
}

} // namespace
} // namespace tazu
