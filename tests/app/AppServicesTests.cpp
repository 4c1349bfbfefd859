// Every service built, started and stopped without a window: the real HTTP server and relay on free
// loopback ports, private folders, a private session bus without a keyring, an update feed that
// refuses connections.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "app/AppLog.hpp"
#include "app/AppServices.hpp"
#include "app/FakeServices.hpp"
#include "app/http/EngineServerFixture.hpp"
#include "support/Files.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/RawHTTPClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/ScopedEnv.hpp"

namespace tazu::test {
namespace {

// A loopback port that is bound but never listens: every connection to it is refused.
class RefusingPort {
public:
    // The address starts zeroed, so bind() sees port 0 and the system picks a free port, which
    // getsockname() then reads back. As listen() is never called, a connection attempt fails at
    // once instead of hanging until a timeout.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    // The socket stays open for the object's whole life, which keeps the port from being handed to
    // another program while a test counts on the refusal.
    ~RefusingPort() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // In host byte order, ready to be put into a URL.
    std::uint16_t port = 0;

private:
    int fd_;
};

// Returns each match from the prefix onwards, so the timestamp in front is gone and lines can be
// compared as fixed text. Lines keep their order within a file; the order between files is
// whatever the directory iteration gives.
std::vector<std::string> linesWith(const std::filesystem::path& logDir, const std::string& prefix)
{
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (auto at = line.find(prefix); at != std::string::npos) {
                lines.push_back(line.substr(at));
            }
        }
    }
    return lines;
}

// Private folders, a private session bus without a keyring, and the shared log and crash reporter,
// all put back afterwards; the services are stopped even when a check failed half-way.
class AppServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainQueue::adoptCurrentThread();
        withoutSystemBus();
        // A fatal failure here skips the test body, but TearDown() still runs, which is why that
        // one has to cope with services being null.
        ASSERT_FALSE(bus.address.empty());
        AppLog::setShared(log);
        SentryServiceAPI::setShared(std::make_shared<FakeSentry>());
    }

    // The services go first, because stop() still writes its quit lines to the shared log. A test
    // that has already stopped and reset them skips this branch.
    void TearDown() override
    {
        if (services) {
            services->stop();
            services.reset();
        }
        SentryServiceAPI::setShared(nullptr);
        AppLog::setShared(nullptr);
    }

    AppServices::Options options()
    {
        const auto web = base.path() / "web";
        std::filesystem::create_directories(web);
        // The temporary stream is closed at the end of this statement, so the page is complete on
        // disk before a server can read it.
        std::ofstream(web / "index.html") << "<p>engine</p>";
        AppServices::Options options;
        auto& config = options.config;
        // Port 0 lets the system choose, and the test asks listeningPort() for the result. The
        // relay gets a concrete free number instead, since for its TLS and OSC ports 0 means
        // switched off.
        config.httpPort = 0;
        config.relayPort = freePort();
        config.relayTLSPort = 0;
        config.oscPort = 0;
        // Each pair holds a pointer to a config field and a folder name, so the loop fills the
        // field through the pointer. "logs" has to match the folder given to the log member below,
        // because the test reads the quit lines from there.
        for (auto [field, name] : {std::pair{&config.exportDir, "exports"},
                                   {&config.workDir, "work"},
                                   {&config.logDir, "logs"},
                                   {&config.modesDir, "modes"},
                                   {&config.packsDir, "packs"}}) {
            *field = base.path() / name;
        }
        config.showStateURL = base.path() / "show-state.json";
        config.packsBaseURL = "http://127.0.0.1:" + std::to_string(feed.port) + "/packs";
        config.pairingKeychainService = "tazu-services-test";
        options.defaults = std::make_shared<UserDefaults>(base.path() / "defaults.json");
        options.webDir = web;
        options.info = Json{{"updateFeedURL", "http://127.0.0.1:" + std::to_string(feed.port) + "/appcast.xml"}};
        return options;
    }

    // Declaration order matters from here on: the folder and the bus must exist before the
    // environment entries that quote their paths and address. Destruction runs the other way
    // round, so services goes first and the folder last.
    TempDir base{"services"};
    PrivateSessionBus bus;
    ScopedEnv sessionBus{"DBUS_SESSION_BUS_ADDRESS", bus.address};
    ScopedEnv cache{"XDG_CACHE_HOME", (base.path() / "cache").string()};
    ScopedEnv data{"XDG_DATA_HOME", (base.path() / "data").string()};
    std::shared_ptr<AppLog> log = std::make_shared<AppLog>(base.path() / "logs");
    RefusingPort feed; // the update feed and the pack server
    std::shared_ptr<AppServices> services;
};

TEST_F(AppServicesTest, StartWithoutAWindowServeTheEnginePagesAndStopInTheQuitOrder)
{
    services = AppServices::build(options());
    bool pairingLoaded = false;
    // Set before start(), so that the notification cannot come before there is someone to hear it.
    services->onPairingLoaded = [&] { pairingLoaded = true; };
    auto started = services->start();
    // The optional is dereferenced only when the check fails, and then it is known to hold a text.
    ASSERT_FALSE(started.serverError) << *started.serverError;
    ASSERT_FALSE(started.relayError) << *started.relayError;
    // start() returns before everything is ready: the port reads 0 until the server listens, and
    // the pairing is reported through the callback.
    ASSERT_TRUE(pumpUntil([&] { return services->server->listeningPort() != 0 && pairingLoaded; }, 10000ms));

    RawHTTPClient client(services->server->listeningPort());
    client.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto page = client.reply();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>engine</p>");
    // The services are wired to the router: the video output answers its row.
    RawHTTPClient output(services->server->listeningPort());
    output.send("GET /api/output/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Unlike the static page above, this reply is awaited while the main queue is pumped, so work
    // that a handler puts on this thread can finish.
    auto status = whilePumping([&] { return output.reply(); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    // Leaving "starting" can also mean failure, so the next check rules out a FAILED state.
    EXPECT_TRUE(pumpUntil([&] { return services->relay->wsState() != "starting"; }));
    EXPECT_EQ(services->relay->wsState().find("FAILED"), std::string::npos) << services->relay->wsState();

    services->stop();
    services.reset();
    const std::vector<std::string> quitOrder = {"quit: recording finished",         "quit: clean exit marked",
                                                "quit: system audio asked to stop", "quit: network watcher stopped",
                                                "quit: video output stopped",       "quit: relay stopped"};
    // Comparing the whole list catches a missing, extra or reordered step, not just the presence
    // of each line.
    EXPECT_EQ(linesWith(base.path() / "logs", "quit: "), quitOrder);
}

TEST_F(AppServicesTest, FrameSchemeTasksReachTheOwnerOfTheirHost)
{
    // Keyed by task id, so the two answers may come in either order.
    std::map<std::uint64_t, FrameSchemeReply> replies;
    auto built = options();
    // The callback has to be in place before build(), which takes the options by move.
    built.respond = [&](std::uint64_t id, FrameSchemeReply reply) {
        replies[id] = std::move(reply);
        return true;
    };
    services = AppServices::build(std::move(built));
    auto task = [](std::uint64_t id, const char* host, const char* path) {
        FrameSchemeTask task;
        task.id = id;
        task.host = host;
        task.path = path;
        task.method = "GET";
        return task;
    };
    // The host picks the owner: "rec" goes to the recorder and "out" to the video output. Each id
    // comes back with its reply and ties the answer to its request.
    services->frameScheme->dispatch(task(1, "rec", "/status"));
    services->frameScheme->dispatch(task(2, "out", "/f"));
    ASSERT_TRUE(pumpUntil([&] { return replies.size() == 2; }));
    // The recorder answers its operations in JSON; the video output answers a frame at once.
    auto status = JSON::parseObject(replies[1].body);
    // The body is streamed into the message, so a reply that is not a JSON object shows its text.
    ASSERT_TRUE(status) << replies[1].body;
    EXPECT_TRUE(status->contains("recording")) << replies[1].body;
    EXPECT_EQ(replies[2].status, 200);
    EXPECT_EQ(replies[2].body, "");
}

} // namespace
} // namespace tazu::test
