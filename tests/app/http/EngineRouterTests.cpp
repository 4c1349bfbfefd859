// The "/api/" route table over real sockets, with small fake services behind it.
#include "app/http/EngineServerFixture.hpp"

#include <fcntl.h>

#include <fstream>

#include "app/FakeServices.hpp"
#include "platform/random/RandomBytes.hpp"
#include "tazu/kit/pairing/InMemorySecretBackend.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"

using namespace tazu;
using namespace tazu::test;

namespace {

// Compared byte for byte with the body of each 403, both over sockets and in the tests that drive
// the router directly.
const std::string localhostOnly = "Forbidden: this endpoint is only accessible from localhost";

// One row of a table test: a complete raw request with the exact status and body it must produce.
struct RouteCase {
    std::string request;
    int status;
    std::string body;
    // The local address the request is sent from; null leaves the choice to exchange().
    const char* from = nullptr;
};

// Runs the router inside a real server and keeps hold of the fakes, so a test can read afterwards
// what the router passed to them.
class EngineRouterTest : public EngineServerFixture {
protected:
    // The services are attached in the callback given to start(), so they are in place for the
    // first request. A test that calls start() alone gets a router without them.
    void startWithServices()
    {
        modes = std::make_shared<FakeModes>();
        packs = std::make_shared<FakePacks>(base / "installed");
        audio = std::make_shared<FakeAudio>();
        output = std::make_shared<FakeVideoOutput>();
        // This one is not a fake: it writes a real file under the base folder, which the show
        // state test reads back.
        showState = std::make_shared<ShowStatePersistence>(base / "state" / "show-state.json", 0.35);
        start([&](EngineRouter& s) {
            s.modes = modes;
            s.packs = packs;
            s.systemAudio = audio;
            s.nowPlaying = std::make_shared<FakeNowPlaying>();
            s.videoOutput = output;
            s.showState = showState;
        });
    }

    // Null until startWithServices() has run.
    std::shared_ptr<FakeModes> modes;
    std::shared_ptr<FakePacks> packs;
    std::shared_ptr<FakeAudio> audio;
    std::shared_ptr<FakeVideoOutput> output;
    std::shared_ptr<ShowStatePersistence> showState;

    void expectRoutes(const std::vector<RouteCase>& cases);
};

void EngineRouterTest::expectRoutes(const std::vector<RouteCase>& cases)
{
    // Rows run in order against one server, so a row may depend on what an earlier one changed. A
    // missing reply ends the table at that row, because the reply is dereferenced next.
    for (const auto& c : cases) {
        auto r = exchange(c.request, c.from);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
    }
}

// The argument is a braced list full of commas, which the preprocessor would split, so callers
// wrap it in a second pair of parentheses.
#define EXPECT_ROUTES(cases) expectRoutes(cases)

TEST_F(EngineRouterTest, RouteTableWithEveryServicePresent)
{
    startWithServices();
    // The system treats this as a loopback address, but the router counts it as a network peer.
    // That lets one machine play both sides of the localhost rule.
    const char* lan = "127.0.0.2";
    // Order matters here: the status read after the PUT returns what the PUT stored, and the new
    // pack base URL replaces the one an earlier refusal still reported.
    EXPECT_ROUTES((std::vector<RouteCase>{
        {get("/api/modes"), 200, R"({"modes":[],"rev":"r1","root":"/m"})"},
        {get("/api/modes/status"), 200, R"({"available":false,"modes":[]})"},
        {post("/api/modes/status", R"({"available":true})", "PUT"), 200, R"({"ok":true})"},
        {get("/api/modes/status"), 200, R"({"available":true})"},
        {post("/api/modes/status", "[1]"), 400, "invalid json"},
        {post("/api/modes/status", "", "DELETE"), 405, "method"},
        {post("/api/modes/reload", ""), 200, R"({"modes":[],"rev":"r1","root":"/m"})"},
        {get("/api/packs"), 200, R"({"baseUrl":"https://p","packs":[],"packsDir":"/p"})"},
        {get("/api/packs/download"), 404, "nf"},
        {post("/api/packs/download", R"({"id":"good","baseUrl":7})"), 200, R"({"error":null,"ok":true})"},
        {post("/api/packs/download", R"({"id":"../x"})"), 400, R"({"error":"Invalid pack id","ok":false})"},
        {post("/api/packs/pause", R"({"id":3})"), 400, "invalid json"},
        {post("/api/packs/pause", R"({"id":"good"})"), 200, R"({"error":null,"ok":true})"},
        {post("/api/packs/remove", "not json"), 400, "invalid json"},
        {post("/api/packs/config", R"({"baseUrl":"ftp://x"})"), 400,
         R"({"baseUrl":"https://p","error":"Pack base URL must be an http:// or https:// URL","ok":false})"},
        {post("/api/packs/config", R"({"baseUrl":"https://new"})"), 200,
         R"({"baseUrl":"https://new","error":null,"ok":true})"},
        {post("/api/packs/config", R"({})"), 400, "invalid json"},
        {get("/api/audio/native/status"), 200, R"({"active":false})"},
        {post("/api/audio/native/status", ""), 404, "nf"},
        {get("/api/audio/native/apps"), 200,
         R"({"apps":[{"bundleId":"org.example.player","isAudioActive":true,"name":"Player","pid":42,"processObjectId":7}]})"},
        {get("/api/nowplaying"), 200, R"({"ageMs":5,"player":"spotify"})"},
        {get("/api/nowplaying"), 200, R"({"ageMs":5,"player":"spotify"})", lan},
        {get("/api/output/status"), 200, R"({"active":false})"},
        {post("/api/output/stop", ""), 200, R"({"ok":true,"status":{"active":false}})"},
        {get("/api/nope"), 404, "nf"},
        {get("/api/nope"), 404, "nf", lan},
        {get("/api/modes"), 403, localhostOnly, lan},
        {get("/api/native/state"), 403, localhostOnly, lan},
        {get("/api/native/state"), 404, "nf"},
        {post("/api/vframe", "x"), 403, localhostOnly, lan},
        {get("/api/modesx"), 404, "nf", lan},
        {post("/api/log", "page says hi"), 200, "ok"},
        {post("/api/LOG", "x"), 404, "nf"},
        {post("/api/log/", "x"), 404, "nf"},
        {post("/api/vframe", "x"), 400, "no job"},
    }));
    // Only the explicit reload counts; listing the modes must not trigger one.
    EXPECT_EQ(modes->reloads.load(), 1);
    EXPECT_EQ(packs->lastBase, std::nullopt); // a base URL that is not text counts as absent
    // The line is looked for anywhere in the log, since other requests may have written after it.
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "page says hi"), lines.end());
}

TEST_F(EngineRouterTest, MissingServicesFallThroughToNotFound)
{
    start();
    // The service is checked before the method, so a DELETE that would get 405 with the service
    // present gets 404 here. The error, recovery and log routes need no service and still answer.
    EXPECT_ROUTES((std::vector<RouteCase>{
        {get("/api/modes"), 404, "nf"},
        {get("/api/modes/status"), 404, "nf"},
        {post("/api/modes/status", "", "DELETE"), 404, "nf"},
        {get("/api/packs"), 404, "nf"},
        {get("/api/show/state"), 404, "nf"},
        {post("/api/show/state", "", "DELETE"), 404, "nf"},
        {get("/api/audio/native/status"), 404, "nf"},
        {get("/api/nowplaying"), 404, "nf"},
        {post("/api/output/start", ""), 404, "nf"},
        {get("/api/native/x"), 404, "nf"},
        {post("/api/telemetry/error", "{}"), 200, R"({"ok":true})"},
        {post("/api/show/recovered", ""), 200, R"({"ok":true})"},
        {post("/api/log", ""), 200, "ok"},
    }));
}

TEST_F(EngineRouterTest, HeadOnAnAPIRouteCarriesTheLengthOnly)
{
    startWithServices();
    RawHTTPClient client(port);
    // Both requests go out in one write on one connection. If the HEAD reply carried a body, its
    // bytes would be taken for the start of the second reply.
    client.send("HEAD /api/packs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/api/nowplaying"));
    // The argument tells the client to stop after the headers; otherwise it would wait for the 50
    // bytes that Content-Length announces.
    auto head = client.reply(true);
    ASSERT_TRUE(head);
    // 50 is the length of the JSON a GET on this path returns, so HEAD must measure the real body
    // before leaving it out.
    EXPECT_EQ(head->head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
                          "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n");
    auto next = client.reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"ageMs":5,"player":"spotify"})");
}

TEST_F(EngineRouterTest, ShowStateReadAndWrite)
{
    startWithServices();
    std::vector<ShowStateSnapshot> updates;
    std::vector<std::pair<bool, bool>> live;
    // The server is already running, so its hooks are changed on its own queue and not from the
    // test's thread, where a request could be reading them.
    server->queue().sync([&] {
        server->router().onShowStateUpdated = [&](const ShowStateSnapshot& s) { updates.push_back(s); };
        server->router().onLiveActivityUpdated = [&](bool a, bool p) { live.emplace_back(a, p); };
        // Stands in for a shell whose output window is closed, to contradict the "outputOpen":true
        // sent below.
        server->router().resolveOutputState = [] { return EngineServer::OutputState{false, std::nullopt, false}; };
    });
    auto empty = exchange(get("/api/show/state"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, R"({"empty":true})");

    // A state without a mode is refused, even though the JSON itself is valid.
    auto missingMode = exchange(post("/api/show/state", R"({"look":"x"})"));
    EXPECT_EQ(missingMode->status, 400);
    EXPECT_EQ(missingMode->body, "invalid json");
    EXPECT_EQ(exchange(post("/api/show/state", "", "DELETE"))->body, "method");

    // Mixes loose types on purpose: 2.9 where a whole number is kept, a number where text is
    // expected, and 1 and 0 for true and false.
    const std::string body = R"({"mode":"tunnel","ftStyle":2.9,"look":"neon","modePreset":5,"outputOpen":true,)"
                             R"("outputScreen":1,"dynamics":{"b":{"z":1,"a":true},"a":"x\/y"},"immediate":1,)"
                             R"("audioActive":true,"performanceMode":0})";
    // The main queue is kept turning while the request waits, so work handed over to it can run
    // before the reply comes back.
    auto written = whilePumping([&] { return exchange(post("/api/show/state", body)); });
    ASSERT_TRUE(written);
    EXPECT_EQ(written->body, R"({"ok":true})");
    // The live activity call may arrive after the HTTP reply, so it is waited for and not read
    // straight away.
    ASSERT_TRUE(pumpUntil([&] { return !live.empty(); }));
    EXPECT_EQ(live.front(), std::make_pair(true, false));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_FALSE(updates[0].outputOpen); // the shell says the output window is closed
    EXPECT_FALSE(updates[0].outputScreen);
    // The fraction is cut off, not rounded: 2.9 becomes 2.
    EXPECT_EQ(updates[0].ftStyle, 2);
    EXPECT_FALSE(updates[0].modePreset);                                  // not text
    ASSERT_TRUE(pumpUntil([&] { return showState->writeCount() == 1; })); // immediate

    auto read = exchange(get("/api/show/state"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->headers["content-type"], "application/json");
    // Keys come back sorted at each depth, so "b" sent before "a" returns after it, and the
    // escaped slash stays escaped. The text stops at updatedAt because its value depends on the
    // clock.
    const std::string expected = R"({"cleanExit":false,"dynamics":{"a":"x\/y","b":{"a":true,"z":1}},"ftStyle":2,)"
                                 R"("look":"neon","mode":"tunnel","outputFullscreen":false,"outputOpen":false,)"
                                 R"("updatedAt":)";
    EXPECT_TRUE(read->body.starts_with(expected)) << read->body;
    // The reply and the stored file must match byte for byte, timestamp included.
    EXPECT_EQ(read->body, readFile(base / "state" / "show-state.json"));
}

TEST_F(EngineRouterTest, ShowStateWithoutTheShellKeepsTheBodysOutputFields)
{
    startWithServices();
    // No resolveOutputState hook is set in this test, so nothing overrides the output fields of
    // the body.
    auto r = exchange(post("/api/show/state", R"({"mode":"m","outputOpen":true,"outputScreen":2})"));
    EXPECT_EQ(r->body, R"({"ok":true})");
    // The new state can be loaded although the count below shows that no write has happened yet,
    // so a reader does not have to wait for the disk.
    auto stored = showState->load();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->outputOpen);
    EXPECT_EQ(stored->outputScreen, 2);
    EXPECT_EQ(showState->writeCount(), 0); // debounced
}

TEST_F(EngineRouterTest, ShowRecoveredHandsTheBodyToTheShell)
{
    startWithServices();
    std::vector<Json> seen;
    server->queue().sync([&] { server->router().onShowRecovered = [&](const Json& info) { seen.push_back(info); }; });
    // A body that is not JSON is still acknowledged, and the hook receives an empty object in its
    // place.
    EXPECT_EQ(exchange(post("/api/show/recovered", "not json"))->body, R"({"ok":true})");
    EXPECT_EQ(exchange(post("/api/show/recovered", R"({"mode":"m"})"))->body, R"({"ok":true})");
    // The calls reach the hook after the replies, so the main queue is pumped until both are in;
    // they must keep the order of the requests.
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0], Json::object());
    EXPECT_EQ(seen[1], Json({{"mode", "m"}}));
}

TEST_F(EngineRouterTest, AudioCaptureStartStatuses)
{
    startWithServices();
    // Pairs what the audio service returns with the HTTP status it must lead to: success gives
    // 200, the two TCC codes give 403, and the unsupported system gives 400. The service's JSON is
    // passed on unchanged in each case.
    struct Case {
        Json result;
        int status;
    } cases[] = {
        {Json{{"ok", true}, {"wsURL", "ws://127.0.0.1:1"}}, 200},
        {Json{{"ok", false}, {"code", "TCC_TIMED_OUT"}}, 403},
        {Json{{"ok", false}, {"code", "TCC_DENIED"}}, 403},
        {Json{{"ok", false}, {"code", "UNSUPPORTED_OS"}}, 400},
    };
    for (const auto& c : cases) {
        audio->nextResult = c.result;
        auto r = exchange(post("/api/audio/native/start", R"({"mode":"app","pid":7,"forceBackend":"unavailable"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(Json::parse(r->body), c.result);
    }
    EXPECT_EQ(audio->lastMode, AudioCaptureModeKind::app);
    EXPECT_EQ(audio->lastPid, 7);
    // The request names no timeout, so this is the default the router fills in.
    EXPECT_EQ(audio->lastTimeout, 15000);
    EXPECT_EQ(audio->lastBackend, AudioCaptureBackend::unavailable);

    // An unreadable body counts as an empty one here. The earlier pid and backend must be gone,
    // which shows that nothing carries over between requests.
    exchange(post("/api/audio/native/start", "garbage"));
    EXPECT_EQ(audio->lastMode, AudioCaptureModeKind::system);
    EXPECT_EQ(audio->lastPid, std::nullopt);
    EXPECT_EQ(audio->lastBackend, std::nullopt);

    // 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32 bits. The fake is still
    // set to its last 400 result, so it is the body that proves the router refused before calling
    // the service.
    auto tooBig = exchange(post("/api/audio/native/start", R"({"pid":4294967297})"));
    EXPECT_EQ(tooBig->status, 400);
    EXPECT_EQ(tooBig->body, "invalid json");
}

TEST_F(EngineRouterTest, VideoOutputStartReadsItsDefaults)
{
    startWithServices();
    // An empty body is valid and leaves each setting at its default.
    auto r = exchange(post("/api/output/start", ""));
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(output->syphon);
    EXPECT_FALSE(output->ndi);
    EXPECT_EQ(output->resolution, VideoOutputResolution{});
    EXPECT_EQ(output->fps, 60);
    EXPECT_EQ(output->sourceName, "TAZU");

    // Covers the lenient reading: 1 counts as true, the resolution name is trimmed and matched
    // without regard to case, and 30.7 becomes 30.
    auto ndi = exchange(post("/api/output/start", R"({"ndi":1,"resolution":" UHD ","fps":30.7,"sourceName":"Stage"})"));
    // The fake has no NDI runtime, which gives 409. The settings still reached it, as the checks
    // below show.
    EXPECT_EQ(ndi->status, 409);
    EXPECT_EQ(ndi->body, R"({"code":"NDI_NOT_INSTALLED","error":"NDI runtime not installed","ok":false})");
    EXPECT_EQ(output->resolution.size, VideoOutputResolution::Size::uhd4k);
    EXPECT_EQ(output->fps, 30);
    EXPECT_EQ(output->sourceName, "Stage");
}

TEST_F(EngineRouterTest, ScriptErrorsReachReportingOnlyWhenOptedIn)
{
    startWithServices();
    auto sentry = std::make_shared<FakeSentry>();
    // The shared service belongs to the whole process, so it is cleared at the end of the test to
    // keep this fake from serving later ones.
    SentryServiceAPI::setShared(sentry);
    EXPECT_EQ(exchange(post("/api/telemetry/error", R"({"message":"boom"})"))->body, R"({"ok":true})");
    // Reports arrive through the main queue, so it gets 100 ms to deliver one before the list is
    // taken as empty.
    MainQueue::iterate(100ms);
    EXPECT_TRUE(sentry->reports.empty());

    sentry->optedIn = true;
    // Without a message the report gets a fixed text, while an absent source stays absent.
    EXPECT_EQ(exchange(post("/api/telemetry/error", R"({"line":3,"kind":"promise","stack":"s"})"))->body,
              R"({"ok":true})");
    ASSERT_TRUE(pumpUntil([&] { return !sentry->reports.empty(); }));
    EXPECT_EQ(sentry->reports[0].message, "Unknown JS error");
    EXPECT_EQ(sentry->reports[0].line, 3);
    EXPECT_EQ(sentry->reports[0].kind, "promise");
    EXPECT_EQ(sentry->reports[0].source, std::nullopt);
    SentryServiceAPI::setShared(nullptr);
}

TEST_F(EngineRouterTest, DebugHookAnswersNativePathsOnTheMainQueue)
{
    start([](EngineRouter& s) {
        s.debugHook = [](const std::string& path, const EngineServer::Query& query, const std::string& body,
                         std::function<void(HTTPResponse)> reply) {
            // The hook must run on the main queue although the request arrived through the server.
            EXPECT_TRUE(MainQueue::isMain());
            // A missing key is checked for first, because at() throws on one.
            reply(
                HTTPResponse::json(Json{{"path", path}, {"q", query.count("a") ? query.at("a") : ""}, {"body", body}}));
        };
    });
    // This thread runs the main queue. A plain blocking exchange would keep the hook from running,
    // and the request would wait for an answer that could not come.
    auto r = whilePumping([&] { return exchange(post("/api/native/eval?a=1", "js")); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"body":"js","path":"/api/native/eval","q":"1"})");
    auto bare = exchange(get("/api/native"));
    EXPECT_EQ(bare->body, "nf"); // the hook takes the paths below "/api/native/" only
}

TEST_F(EngineRouterTest, ALentFileIsServedWholeOnceThenForgotten)
{
    start();
    struct Case {
        const char* label;
        std::string bytes;
    };
    // The sizes cover no bytes, a few, and 300003. The different ending of the long one shows that
    // the tail arrives and not just the right number of x characters.
    const Case cases[] = {{"empty", ""}, {"small", "dropped bytes"}, {"streamed", std::string(300000, 'x') + "end"}};
    for (const auto& c : cases) {
        auto file = base / (std::string(c.label) + ".bin");
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // it is opened for reading.
        std::ofstream(file, std::ios::binary) << c.bytes;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor is handed over to the FileBody, so the test does not close it itself.
        auto path = server->lendFile(std::make_shared<FileBody>(fd, 0, static_cast<std::int64_t>(c.bytes.size())));
        ASSERT_TRUE(path.starts_with("/api/dropped/")) << path;
        auto first = exchange(get(path));
        ASSERT_TRUE(first) << c.label;
        EXPECT_EQ(first->status, 200) << c.label;
        EXPECT_EQ(first->body, c.bytes) << c.label;
        // The path works once: a second fetch gets 404, and that holds for the empty file too.
        auto again = exchange(get(path));
        ASSERT_TRUE(again) << c.label;
        EXPECT_EQ(again->status, 404) << c.label;
    }
    // An unknown id, no id, and an empty id are all plain misses.
    for (const char* target : {"/api/dropped/unknown", "/api/dropped", "/api/dropped/"}) {
        auto r = exchange(get(target));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
    }
}

// Whether this process holds a descriptor open on the file.
bool holdsOpen(const fs::path& file)
{
    std::error_code error;
    // Each open descriptor appears here as a symbolic link to its file. With an error code passed
    // in, a folder that cannot be read gives an empty loop and the answer false, not an exception.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        // A descriptor may close between listing and reading. The link then reads as an empty
        // path, which matches no file.
        if (fs::read_symlink(entry.path(), unreadable) == file) {
            return true;
        }
    }
    return false;
}

TEST_F(EngineRouterTest, ADropNobodyFetchesClosesItsFileWhenItExpiresNotAtTheNextDrop)
{
    start();
    auto lend = [&](const char* name, LentFiles::Clock::duration lifetime) {
        auto file = base / name;
        std::ofstream(file, std::ios::binary) << "dropped bytes";
        // The lifetime is set just before the lend, so each of the two files gets its own.
        server->lentFileLifetime = lifetime;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        // 13 is the length of the text written above.
        return std::make_pair(file, server->lendFile(std::make_shared<FileBody>(fd, 0, 13)));
    };
    // The first drop expires after 200 ms while the second keeps the normal lifetime, so only the
    // first may close during the wait.
    auto [expiring, expiringPath] = lend("expiring.bin", 200ms);
    auto [waiting, waitingPath] = lend("waiting.bin", LentFiles::lifetime);
    ASSERT_TRUE(holdsOpen(expiring));

    // Nothing is lent or fetched during this wait, so only the expiry itself can close the file.
    // The 10 seconds are an upper limit, not a delay.
    EXPECT_TRUE(pumpUntil([&] { return !holdsOpen(expiring); }, 10s)) << "still open with no lend or fetch after it";
    EXPECT_TRUE(holdsOpen(waiting)) << "a drop still within its time keeps its file";
    // The path is forgotten along with the file, so a late fetch is an ordinary miss.
    auto late = exchange(get(expiringPath));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 404);
    auto fetched = exchange(get(waitingPath));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->body, "dropped bytes");
}

TEST(LentFiles, AFileNotTakenWithinItsLifetimeIsForgotten)
{
    // Times are passed in by the caller, so expiry is tested without waiting, and descriptor -1
    // will do because no file is read.
    LentFiles lent;
    const auto now = LentFiles::Clock::now();
    lent.lend("early", std::make_shared<FileBody>(-1, 0, 0), now);
    lent.lend("late", std::make_shared<FileBody>(-1, 0, 0), now + LentFiles::lifetime / 2);
    // At this moment "early" is exactly one lifetime old, which already counts as expired, while
    // "late" is only half a lifetime old. The failed take also drops the entry, leaving a count of
    // 1.
    EXPECT_FALSE(lent.take("early", now + LentFiles::lifetime));
    EXPECT_EQ(lent.count(), 1u);
    EXPECT_TRUE(lent.take("late", now + LentFiles::lifetime));
    EXPECT_EQ(lent.count(), 0u);
}

} // namespace

namespace {

TEST_F(EngineRouterTest, LanAddressShowsTheTokenToLoopbackCallersOnly)
{
    // The relay ports go into the configuration before start(), as the replies below report them.
    config.relayPort = 6301;
    config.relayTLSPort = 6302;
    auto watcher = std::make_shared<NetworkPathWatcher>();
    // Fixes the network description, so the expected JSON does not depend on the machine running
    // the test.
    watcher->setDebugOverride("192.168.1.50", "wlan0", "Venue", false);
    auto vault = std::make_shared<PairingTokenVault>(std::make_shared<InMemorySecretBackend>(), fillRandom);
    start([&](EngineRouter& s) {
        s.networkWatcher = watcher;
        s.pairingVault = vault;
    });
    // The complete answer for a network peer. The whole object is compared, so a token or pairing
    // URL slipping into it would fail the test.
    Json network{{"interfaceName", "wlan0"},
                 {"ip", "192.168.1.50"},
                 {"isHotspot", false},
                 {"networkLabel", watcher->current().networkLabel},
                 {"port", port},
                 {"relayPort", 6301},
                 {"relayTLSPort", 6302},
                 {"ssid", "Venue"}};
    auto lan = exchange(get("/api/lan-ip"), "127.0.0.2");
    ASSERT_TRUE(lan);
    EXPECT_EQ(Json::parse(lan->body), network);
    auto local = exchange(get("/api/lan-ip"));
    ASSERT_TRUE(local);
    // A loopback caller gets the same fields plus these two, and the pairing URL must be built
    // from the same address, ports and token.
    network["token"] = vault->token();
    network["pairingURL"] =
        RemotePairingPayload::pairingURL("192.168.1.50", port, 6301, vault->token(), 6302, vault->macId());
    EXPECT_EQ(Json::parse(local->body), network);

    // The vault owns the token: a rotation shows in the very next answer.
    auto rotated = vault->rotate();
    auto after = exchange(get("/api/lan-ip"));
    ASSERT_TRUE(after);
    EXPECT_EQ(Json::parse(after->body)["token"], rotated);

    // Without a token nobody sees one; without a watcher a fresh probe answers.
    server->queue().sync([&] {
        server->router().pairingVault.reset();
        server->router().networkWatcher.reset();
    });
    // This caller is on loopback, so the token is absent because the vault is gone and not because
    // of the address.
    auto probed = exchange(get("/api/lan-ip"));
    ASSERT_TRUE(probed);
    auto body = Json::parse(probed->body);
    EXPECT_FALSE(body.contains("token"));
    // The expected address comes from a second probe made here, so no particular address is
    // assumed.
    EXPECT_EQ(body["ip"], NetworkPathWatcher::probe(true).ip);
}

} // namespace

namespace {

// The route table driven directly, without a socket: the router answers a request and a remote
// address text.
class EngineRouterTableTest : public EngineServerFixture {
protected:
    // Builds a router with no optional services, and each test attaches those it needs. The port
    // callback returns a fixed 6300, as no server is listening.
    std::unique_ptr<EngineRouter> makeRouter()
    {
        exportService = std::make_shared<ExportService>(config);
        return std::make_unique<EngineRouter>(config, root, exportService, [] { return std::uint16_t(6300); });
    }

    static HTTPRequest requestFor(const EngineRouter::Route& row, const std::string& path)
    {
        // Uses the first method the row lists, so a method check cannot be what stops the request.
        // A row with no list is asked with GET.
        const std::string method = row.methods.empty() ? "GET" : std::string(row.methods.front());
        return HTTPRequest{method, path, {{"host", "127.0.0.1:6300"}}, ""};
    }

    // Every path a row answers: its own, and for a subtree one below it.
    static std::vector<std::string> pathsOf(const EngineRouter::Route& row)
    {
        std::vector<std::string> paths{std::string(row.path)};
        // A subtree row at "/a" gives "/a" and "/a/x", so both the path itself and what lies below
        // it are tried.
        if (row.match == EngineRouter::Match::subtree) {
            paths.push_back(std::string(row.path) + "/x");
        }
        return paths;
    }

    static std::optional<EngineReply> answer(EngineRouter& router, const HTTPRequest& request,
                                             const std::string& remote)
    {
        // Stays empty if the router gives no answer, which callers assert on. The callback writes
        // to this local, so it has to run before handle() returns.
        std::optional<EngineReply> reply;
        router.handle(request, remote, [&](EngineReply r) { reply = std::move(r); });
        return reply; // every row used here answers at once
    }
};

TEST_F(EngineRouterTableTest, EveryLoopbackOnlyRowRefusesANetworkPeer)
{
    // Every service is attached, so a refusal can only come from the address rule and not from a
    // missing service.
    auto router = makeRouter();
    router->modes = std::make_shared<FakeModes>();
    router->packs = std::make_shared<FakePacks>(base / "installed");
    router->systemAudio = std::make_shared<FakeAudio>();
    router->nowPlaying = std::make_shared<FakeNowPlaying>();
    router->videoOutput = std::make_shared<FakeVideoOutput>();
    router->showState = std::make_shared<ShowStatePersistence>(base / "state" / "show-state.json", 0.35);
    router->debugHook = [](const std::string&, const EngineRouter::Query&, const std::string&,
                           std::function<void(HTTPResponse)> reply) { reply(HTTPResponse::text("hook")); };
    // Counts the refusals, so the test cannot pass by finding no loopback-only rows at all.
    int refused = 0;
    for (const auto& row : EngineRouter::routes()) {
        for (const auto& path : pathsOf(row)) {
            const auto request = requestFor(row, path);
            for (const char* remote : {"192.168.1.5", "127.0.0.2", "fe80::1%eth0"}) {
                // The static rule must agree with the row's own flag, including for rows open to
                // the network.
                EXPECT_EQ(EngineRouter::isAllowed(path, remote), !row.loopbackOnly) << path << " from " << remote;
                if (!row.loopbackOnly) {
                    continue;
                }
                // Streams are opened through a separate call, so the address rule has to hold
                // there as well.
                EXPECT_FALSE(router->openStream(request, remote, [](const std::string&) {})) << path;
                auto reply = answer(*router, request, remote);
                ASSERT_TRUE(reply) << path;
                EXPECT_EQ(reply->response.status, 403) << path << " from " << remote;
                EXPECT_EQ(reply->response.body, localhostOnly) << path;
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0);
}

TEST_F(EngineRouterTableTest, EveryRowWithoutItsServiceFallsThroughToNotFound)
{
    auto router = makeRouter();
    for (const auto& row : EngineRouter::routes()) {
        // Rows that need no service would answer normally, so they are left out.
        if (row.needs == EngineRouter::Needs::nothing) {
            continue;
        }
        for (const auto& path : pathsOf(row)) {
            const auto request = requestFor(row, path);
            // The caller is on loopback, which rules out a 403 and leaves the missing service as
            // the only reason to refuse.
            EXPECT_FALSE(router->openStream(request, "127.0.0.1", [](const std::string&) {})) << path;
            auto reply = answer(*router, request, "127.0.0.1");
            ASSERT_TRUE(reply) << path;
            EXPECT_EQ(reply->response.status, 404) << path;
            EXPECT_EQ(reply->response.body, "nf") << path;
        }
    }
}

TEST_F(EngineRouterTableTest, StreamRowsOpenForLoopbackCallersWithTheirService)
{
    auto router = makeRouter();
    auto modes = std::make_shared<FakeModes>();
    router->modes = modes;
    std::vector<std::string> frames;
    auto get = [](const std::string& target, const std::string& method = "GET") {
        return HTTPRequest{method, target, {}, ""};
    };
    // Only the modes service is attached, so the packs stream has nothing to open.
    EXPECT_FALSE(router->openStream(get("/api/packs/events"), "127.0.0.1", [](const std::string&) {}));
    // The service is there, but HEAD does not open a stream.
    EXPECT_FALSE(router->openStream(get("/api/modes/events", "HEAD"), "127.0.0.1", [](const std::string&) {}));
    // The query string takes no part in matching the path, and the IPv6 loopback address counts as
    // local.
    auto stream = router->openStream(get("/api/modes/events?x=1"), "::1",
                                     [&](const std::string& frame) { frames.push_back(frame); });
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->kind, "modes");
    EXPECT_EQ(modes->subscribers(), 1u);
    // Closing the stream must end the subscription it opened, which the fake records under id 1.
    stream->close();
    EXPECT_EQ(modes->unsubscribed(), std::vector<std::int64_t>{1});
}

// Which paths answer loopback callers only: the table's rows decide.
TEST(EngineRouterPolicy, LoopbackOnlyPaths)
{
    struct Case {
        const char* path;
        const char* remote;
        bool allowed;
    };
    // Matching goes by whole path segments: "/api/modes/events" belongs to the modes rows and
    // "/api/modesx" does not. Allowed means only that the address is not refused, so a path no row
    // matches is allowed too and gets its 404 elsewhere.
    const Case cases[] = {
        {"/api/packs/events", "192.168.1.5", false},
        {"/api/packs/events", "127.0.0.1", true},
        {"/api/lan-ip", "192.168.1.5", true},
        {"/index.html", "10.0.0.2", true},
        {"/api/vframe", "192.168.1.5", false},
        {"/api/vframe", "::1", true},
        {"/api/modes", "192.168.1.5", false},
        {"/api/modes/events", "192.168.1.5", false},
        {"/api/show/state", "192.168.1.5", false},
        {"/api/modesx", "192.168.1.5", true},
        {"/api/nowplaying", "192.168.1.5", true},
        {"/api/log/x", "192.168.1.5", true}, // export paths are exact
        {"/api/output/", "192.168.1.5", false},
        {"/API/modes", "192.168.1.5", true}, // paths are case-sensitive; the router never matches this
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineRouter::isAllowed(c.path, c.remote), c.allowed) << c.path << " from " << c.remote;
    }
    // Names each export path in full, so a row that lost its loopback flag fails here, while the
    // table-driven tests would simply follow the changed row.
    for (const char* path : {"/api/log", "/api/vstart", "/api/vframe", "/api/vend", "/api/astore", "/api/vmux",
                             "/api/aexport", "/api/tile", "/api/finish", "/api/reveal", "/api/vcancel"}) {
        EXPECT_TRUE(EngineRouter::isLoopbackOnly(path)) << path;
    }
}

} // namespace
