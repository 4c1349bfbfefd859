// The whole program under a virtual display (Xvfb): private home and XDG folders, free loopback
// ports, the test endpoints switched on with "-debugHooks 1". Each test starts its own display and
// its own TAZU and reads what a user or the engine page would see: the log, the show-state file,
// the pages through the eval endpoint, the exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/record/RecordService.hpp"
#include "platform/pipewire/PipeWireVideoSource.hpp"
#include "platform/webextension/FrameRing.hpp"
#include "support/FFprobe.hpp"
#include "support/Files.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ProcessMemory.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/RawHTTPClient.hpp"
#include "support/RawWebSocketClient.hpp"
#include "support/RecordingHTTPServer.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/ShellProcess.hpp"
#include "support/SmallDisk.hpp"
#include "support/StalledDisk.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/text/JSON.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::childNamed;
using test::onPath;
using test::readFile;
using test::Shell;
using test::Subprocess;
namespace fs = std::filesystem;

namespace {

// The processes that hold the listening TCP socket of a port.
std::set<pid_t> holdersOfListener(std::uint16_t port)
{
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(readFile(table));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> localAddress >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state == "0A" && localAddress.ends_with(local)) {
                inodes.insert("socket:[" + inode + "]");
            }
        }
    }
    // Processes come and go while we look (other tests run beside this one): every step takes an
    // error code, since a range-for's increment would throw for a process that has just ended.
    std::set<pid_t> holders;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        std::error_code fdError;
        for (fs::directory_iterator fd(process->path() / "fd", fdError); !fdError && fd != end; fd.increment(fdError)) {
            std::error_code linkError;
            auto target = fs::read_symlink(fd->path(), linkError).string();
            if (!linkError && inodes.count(target) != 0) {
                holders.insert(static_cast<pid_t>(std::stoi(process->path().filename().string())));
            }
        }
    }
    return holders;
}

#define REQUIRE_DISPLAY(shell)                                                                                         \
    ASSERT_FALSE((shell).display.name.empty()) << "Xvfb did not start (scripts/setup installs xvfb)"

Json seededState(bool cleanExit, bool outputOpen)
{
    return Json{{"version", 1},
                {"mode", "neon"},
                {"dynamics", Json::object()},
                {"outputOpen", outputOpen},
                {"outputScreen", 0},
                {"outputFullscreen", false},
                {"cleanExit", cleanExit},
                {"updatedAt", 1797000000.0}};
}

TEST(Shell, LaunchLogsItsLinesAndLoadsTheEnginePageFromTheServer)
{
    Shell shell("launch");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.log() << shell.process->readAll(1s);

    auto log = shell.log();
    std::regex launch("TAZU [^ ]+ \\([^)]+\\) sha=[0-9a-z]+ launch http=" + std::to_string(shell.httpPort) +
                      " relay=" + std::to_string(shell.relayPort) + " osc=0 midiMock=false\n");
    EXPECT_TRUE(std::regex_search(log, launch)) << log;
    // No Secret Service on this bus: the token is made for this launch only.
    EXPECT_TRUE(shell.logHas("pairing: token created (Keychain service app.tazu.mac.remote-pairing, persisted=false, "
                             "status 2 \xE2\x80\x94 token lasts this launch only)\n"))
        << shell.log();
    // The page in the engine window is the server's own index page.
    EXPECT_TRUE(
        shell.pageAnswers("return location.href", "\"http://localhost:" + std::to_string(shell.httpPort) + "/\""));
    auto index = shell.request("GET", "/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("<title>TAZU</title>"), std::string::npos);
    EXPECT_TRUE(shell.pageAnswers("return document.title", "\"TAZU\""));

    auto state = shell.request("GET", "/api/native/state");
    ASSERT_TRUE(state && state->status == 200);
    auto report = JSON::parse(state->body).value_or(Json());
    EXPECT_EQ(report["http"], "listening on http://0.0.0.0:" + std::to_string(shell.httpPort));
    EXPECT_EQ(report["windows"]["greeting"], 0); // "-showGreeting 0"
    EXPECT_NE(report["windows"]["engine"], 0);
    EXPECT_EQ(report["webView"]["healthy"], true);
    EXPECT_TRUE(report["outputWindow"].is_null());

    // The web views' processes do not inherit the server's listener: only TAZU holds it.
    EXPECT_EQ(holdersOfListener(shell.httpPort), std::set<pid_t>{shell.process->pid()});
    EXPECT_EQ(holdersOfListener(shell.relayPort), std::set<pid_t>{shell.process->pid()});
}

TEST(Shell, PairingTokenIsStoredInTheSecretServiceAndLoadedNextLaunch)
{
    if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
    }
    Shell shell("keyring");
    REQUIRE_DISPLAY(shell);
    auto launchOnce = [&] {
        auto env = shell.environment();
        std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
        env.push_back("DBUS_SESSION_BUS_ADDRESS=");
        std::string command = "printf tazu-test-password | gnome-keyring-daemon --unlock --components=secrets "
                              ">/dev/null && exec \"$0\" \"$@\"";
        std::vector<std::string> argv = {"dbus-run-session", "--", "sh", "-c", command};
        auto tazu = shell.arguments({"-showGreeting", "0"});
        argv.insert(argv.end(), tazu.begin(), tazu.end());
        auto session = std::make_unique<Subprocess>(argv, env);
        bool ready = shell.engineReady();
        if (auto tazu = childNamed(session->pid(), "tazu")) {
            ::kill(*tazu, SIGTERM);
        }
        session->wait(30s);
        return ready;
    };
    ASSERT_TRUE(launchOnce()) << shell.log();
    // Fresh ports: the first run's sockets may linger a moment.
    shell.httpPort = test::freePort();
    shell.relayPort = test::freePort();
    EXPECT_TRUE(shell.logHas("pairing: token created (Keychain service app.tazu.mac.remote-pairing, persisted=true)\n"))
        << shell.log();
    ASSERT_TRUE(launchOnce()) << shell.log();
    EXPECT_TRUE(shell.logHas("pairing: token loaded (Keychain service app.tazu.mac.remote-pairing, persisted=true)\n"))
        << shell.log();
}

// What the relay answers a remote on this machine that registers with the token: the type of its
// first message, or "close " and the reason.
std::string loopbackRemoteWithToken(std::uint16_t relayPort, const std::string& token)
{
    test::RawWebSocketClient client(relayPort);
    if (client.handshake("") != 101) {
        return "no handshake";
    }
    Json hello{{"type", "register"}, {"role", "remote"}, {"token", token}};
    client.send(WebSocketOpcode::text, JSON::write(hello));
    auto frame = client.readFrame(10s);
    if (!frame) {
        return "no answer";
    }
    if (frame->opcode == static_cast<std::uint8_t>(WebSocketOpcode::close)) {
        return "close " + frame->closeReason();
    }
    return JSON::stringMember(JSON::parse(frame->payload).value_or(Json()), "type").value_or("?");
}

// A keyring that never answers (an unlock prompt nobody sees) holds back only what needs the token:
// the engine page and its native information come while the vault still waits; the pairing address,
// the token of the LAN address and the relay's token checks follow once the keyring's time limit has
// passed, and until then a remote presenting a token is refused, never let in unchecked.
TEST(Shell, TheEnginePageDoesNotWaitForASilentKeyring)
{
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    Shell shell("silent-keyring");
    REQUIRE_DISPLAY(shell);
    auto env = shell.environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address);
    auto tazu = shell.arguments({"-showGreeting", "0"});
    std::vector<std::string> argv = {TAZU_STUCK_SECRET_SERVICE, "silent"};
    argv.insert(argv.end(), tazu.begin(), tazu.end());
    shell.process = std::make_unique<Subprocess>(argv, env);

    ASSERT_TRUE(shell.pageAnswers("return typeof window.__tazuNative", "\"object\"", "", 20s)) << shell.diagnostics();
    // The keyring has not answered yet: no pairing line, no pairing address.
    EXPECT_EQ(shell.log().find("pairing: token"), std::string::npos) << shell.log();
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.remoteURL", "\"\"")) << shell.diagnostics();
    EXPECT_EQ(loopbackRemoteWithToken(shell.relayPort, "pair-token-0123456789"), "close bad-token");
    EXPECT_EQ(shell.log().find("pairing: token"), std::string::npos) << "the keyring answered too soon for this test";

    // The LAN address waits for the token, then carries it; the page and the relay have it too.
    auto lanAddress = shell.request("GET", "/api/lan-ip", "", 60s);
    ASSERT_TRUE(lanAddress && lanAddress->status == 200) << shell.diagnostics();
    auto token = JSON::parse(lanAddress->body).value_or(Json()).value("token", std::string());
    EXPECT_EQ(token.size(), 22u) << lanAddress->body;
    EXPECT_TRUE(shell.logHas("pairing: token created (Keychain service app.tazu.mac.remote-pairing, persisted=false, "
                             "status 5 \xE2\x80\x94 keyring did not answer, not asked again; token lasts this launch "
                             "only)\n"))
        << shell.log();
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.remoteURL.includes('token=" + token + "')", "true"))
        << shell.diagnostics();
    EXPECT_EQ(loopbackRemoteWithToken(shell.relayPort, token), "sessionWelcome");
    EXPECT_EQ(loopbackRemoteWithToken(shell.relayPort, "pair-token-0123456789"), "close bad-token");
}

TEST(Shell, NativeInformationHasExactlyItsKeysAndASettingIsStoredAndPushed)
{
    Shell shell("native");
    REQUIRE_DISPLAY(shell);
    shell.start(); // the greeting setting is left to the settings operation below
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    auto keys = shell.eval("return Object.keys(window.__tazuNative).sort()");
    ASSERT_TRUE(keys && keys->status == 200);
    Json expected = {"app",
                     "audioInputDevices",
                     "bonjourName",
                     "build",
                     "buildSha",
                     "catalogNotice",
                     "catalogRelease",
                     "crashedLastRun",
                     "crowd",
                     "displays",
                     "exportDir",
                     "httpPort",
                     "interfaceName",
                     "iosBuild",
                     "isHotspot",
                     "lanIP",
                     "macBuild",
                     "marketingVersion",
                     "mcp",
                     "networkLabel",
                     "osc",
                     "oscPort",
                     "outputScreen",
                     "packsBaseURL",
                     "packsDir",
                     "pairingElapsedSeconds",
                     "preferredHttpPort",
                     "preferredOscPort",
                     "preferredRelayPort",
                     "relay",
                     "relayPort",
                     "remoteURL",
                     "remotes",
                     "sentryConfigured",
                     "sentryNoticeAck",
                     "sentryOptIn",
                     "showGreeting",
                     "showHotspotGuide",
                     "ssid",
                     "studioImport",
                     "systemAudio",
                     "version",
                     "videoOutput"};
    ASSERT_EQ(expected.size(), 43u);
    EXPECT_EQ(JSON::parse(keys->body).value_or(Json()), expected) << keys->body;
    EXPECT_TRUE(shell.pageAnswers("return [window.__tazuNative.httpPort, window.__tazuNative.relayPort]",
                                  "[" + std::to_string(shell.httpPort) + "," + std::to_string(shell.relayPort) + "]"));
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.displays.map(d => [d.index, d.main])", "[[0,true]]"));

    // A settings operation from the engine page: stored in the defaults and pushed into the page.
    ASSERT_TRUE(shell.pageAnswers("return window.__tazuNative.showGreeting", "true"));
    shell.eval("window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setShowGreeting', value: false}); "
               "return 1");
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.showGreeting", "false"));
    auto defaults = JSON::parse(readFile(shell.root / "config" / "tazu" / "defaults.json")).value_or(Json());
    EXPECT_EQ(defaults["showGreeting"], false) << defaults.dump();
    EXPECT_TRUE(shell.logHas("settings showGreeting=false\n"));
}

TEST(Shell, PortsFromTheSettingsPageAreStoredForTheNextLaunchAndPushed)
{
    Shell shell("ports");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_EQ(shell.request("GET", "/api/native/open-settings?tab=ports")->body, "{\"ok\":true}");
    // The page asks for the native information once it has loaded; the answer is its first push.
    ASSERT_TRUE(shell.pageAnswers("return window.tazuSettings.pushes >= 1", "true", "settings")) << shell.diagnostics();
    auto before = shell.eval("return window.tazuSettings.pushes", "settings");
    ASSERT_TRUE(before && before->status == 200);

    auto sent = shell.eval(
        "return window.tazuSettings.send('setPorts', {httpPort: 6310, relayPort: 6311, oscPort: 9001})", "settings");
    ASSERT_TRUE(sent && sent->body == "true");
    EXPECT_TRUE(shell.pageAnswers("return window.tazuSettings.pushes > " + before->body, "true", "settings"));
    EXPECT_TRUE(shell.logHas("settings ports saved http=6310 relay=6311 osc=9001 (next launch)\n")) << shell.log();
    // The ports given on the command line stay in force for this launch; the stored ones are for the next.
    auto defaults = JSON::parse(readFile(shell.root / "config" / "tazu" / "defaults.json")).value_or(Json());
    EXPECT_EQ(defaults["httpPort"], 6310) << defaults.dump();
    EXPECT_EQ(defaults["relayPort"], 6311) << defaults.dump();
    EXPECT_EQ(defaults["oscPort"], 9001) << defaults.dump();
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.httpPort", std::to_string(shell.httpPort), "settings"));
}

namespace {

// The settings page on a local server of its own: another origin, and one the views still show
// (a top-level page on any other loopback address would go to the browser).
class ForeignSettingsPage {
public:
    ForeignSettingsPage()
    {
        for (const auto& [path, type] : {std::pair("/settings.html", "text/html"),
                                         {"/js/settings.js", "text/javascript"},
                                         {"/css/engine.css", "text/css"}}) {
            test::RangeHTTPServer::Resource resource;
            resource.body = readFile(fs::path(TAZU_SOURCE_DIR) / ("web" + std::string(path)));
            resource.contentType = type;
            server_.serve(path, resource);
        }
    }
    std::string origin() const { return server_.base(); }

private:
    test::RangeHTTPServer server_;
};

} // namespace

TEST(Shell, PagesAndFramesOfAnotherOriginGetNoNativeInformationAndTheirMessagesAreDropped)
{
    Shell shell("origin");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_EQ(shell.request("GET", "/api/native/open-settings")->body, "{\"ok\":true}");
    ASSERT_TRUE(shell.pageAnswers("return window.tazuSettings.pushes >= 1", "true", "settings")) << shell.diagnostics();

    ForeignSettingsPage other;
    const auto port = std::to_string(shell.httpPort);
    auto visit = [&](const std::string& origin) {
        shell.eval("location.href = '" + origin + "/settings.html'; return 1", "settings");
        return shell.pageAnswers("return [location.origin, document.readyState, typeof window.tazuSettings].join(' ')",
                                 "\"" + origin + " complete object\"", "settings");
    };
    const std::string foreign = other.origin();
    ASSERT_TRUE(visit(foreign)) << shell.diagnostics();
    EXPECT_TRUE(shell.pageAnswers("return typeof window.__tazuNative", "\"undefined\"", "settings"));

    // The handler is there for the page to call, but what it posts is dropped: no ports are stored.
    auto sent = shell.eval("return window.tazuSettings.send('setPorts', {httpPort: 6320, relayPort: 6321, oscPort: 0})",
                           "settings");
    ASSERT_TRUE(sent && sent->body == "true");
    // A frame of another origin inside the engine page can neither read nor post either.
    auto framed = shell.eval(R"(
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = `<script>
            try {
                window.webkit.messageHandlers.vodaDazeruzo.postMessage(
                    {op: 'setPorts', httpPort: 6330, relayPort: 6331, oscPort: 0});
            } catch (error) {}
            parent.postMessage([location.origin, typeof window.__tazuNative], '*');
        </script>`;
        const report = new Promise(resolve => window.addEventListener('message', event => resolve(event.data)));
        document.body.appendChild(frame);
        return await report;)");
    ASSERT_TRUE(framed && framed->status == 200) << (framed ? framed->body : "");
    EXPECT_EQ(framed->body, "[\"null\",\"undefined\"]");
    // A setting changed from the engine page afterwards pushes the native information to every
    // engine page; by the time the engine page has it, the messages above were handled too.
    shell.eval("window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setShowGreeting', value: false}); "
               "return 1");
    ASSERT_TRUE(shell.pageAnswers("return window.__tazuNative.showGreeting", "false")) << shell.diagnostics();
    EXPECT_TRUE(shell.pageAnswers("return [typeof window.__tazuNative, window.tazuSettings.pushes]",
                                  "[\"undefined\",0]", "settings"));
    auto defaults = JSON::parse(readFile(shell.root / "config" / "tazu" / "defaults.json")).value_or(Json());
    EXPECT_EQ(defaults["showGreeting"], false) << defaults.dump();
    EXPECT_FALSE(defaults.contains("httpPort")) << defaults.dump();
    EXPECT_EQ(shell.log().find("settings ports saved"), std::string::npos) << shell.log();

    // Back on the engine's other origin the page has the native information again, and its
    // request for it is answered.
    ASSERT_TRUE(visit("http://127.0.0.1:" + port)) << shell.diagnostics();
    EXPECT_TRUE(shell.pageAnswers("return [typeof window.__tazuNative, window.__tazuNative.showGreeting, "
                                  "window.tazuSettings.pushes >= 1]",
                                  "[\"object\",false,true]", "settings"));
}

TEST(Shell, OutputWindowOpenAndCloseAreRecordedInTheShowState)
{
    Shell shell("output");
    REQUIRE_DISPLAY(shell);
    shell.seedShowState(seededState(true, false));
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto noOutput = shell.eval("return 1", "output");
    ASSERT_TRUE(noOutput);
    EXPECT_EQ(noOutput->status, 404);
    EXPECT_EQ(noOutput->body, "{\"error\":\"no output window\"}");

    // The engine page answers "open output" with window.open, which the shell routes to the window.
    auto opened = shell.request("GET", "/api/native/open-output");
    ASSERT_TRUE(opened && opened->status == 200);
    EXPECT_TRUE(shell.pageAnswers("return location.pathname + location.search",
                                  "\"/output.html?output=1&mode=standin\"", "output"))
        << shell.log();
    EXPECT_TRUE(shell.waitForShowState([](const Json& s) { return s["outputOpen"] == true; })) << shell.log();
    auto open = shell.showState().value_or(Json());
    EXPECT_EQ(open["outputScreen"], 0);
    EXPECT_EQ(open["outputFullscreen"], false); // the only screen is the main one: windowed
    EXPECT_EQ(open["cleanExit"], false);
    EXPECT_TRUE(shell.logHas("output window on screen 0 (main display, windowed)\n"));
    auto report = JSON::parse(shell.request("GET", "/api/native/state")->body).value_or(Json());
    EXPECT_EQ(report["outputWindow"]["screen"], 0);
    EXPECT_EQ(report["webView"]["outputHealthy"], true);

    auto closed = shell.request("GET", "/api/native/close-output");
    ASSERT_TRUE(closed && closed->status == 200);
    EXPECT_TRUE(shell.waitForShowState([](const Json& s) { return s["outputOpen"] == false; }));
    auto after = shell.showState().value_or(Json());
    EXPECT_EQ(after["outputFullscreen"], false);
    EXPECT_EQ(after["outputScreen"], 0); // the stored screen stays
    EXPECT_EQ(after["cleanExit"], false);
    EXPECT_TRUE(test::waitUntil([&] { return shell.eval("return 1", "output")->status == 404; }));
    // Closing a window that is not open succeeds all the same.
    EXPECT_EQ(shell.request("GET", "/api/native/close-output")->body, "{\"ok\":true}");
}

TEST(Shell, SeededShowStateReopensTheOutputWindowOnlyAfterAnUncleanExit)
{
    struct Case {
        const char* name;
        std::optional<Json> state; // nothing: a file that is not JSON
        bool reopens;
    };
    const Case cases[] = {
        {"unclean", seededState(false, true), true},
        {"clean", seededState(true, true), false},
        {"closed", seededState(false, false), false},
        {"corrupt", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell(std::string("restore-") + c.name);
        REQUIRE_DISPLAY(shell);
        if (c.state) {
            shell.seedShowState(*c.state);
        } else {
            fs::create_directories(shell.showStateFile().parent_path());
            std::ofstream(shell.showStateFile()) << "{\"mode\": ";
        }
        shell.start({"-showGreeting", "0"});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        auto report = JSON::parse(shell.request("GET", "/api/native/state")->body).value_or(Json());
        EXPECT_EQ(!report["outputWindow"].is_null(), c.reopens) << report.dump();
        if (c.reopens) {
            EXPECT_TRUE(
                shell.pageAnswers("return new URLSearchParams(location.search).get('mode')", "\"neon\"", "output"));
            EXPECT_TRUE(shell.logHas("output window on screen 0 (main display, windowed)\n"));
        }
    }
}

TEST(Shell, GreetingOpensAtLaunchUnlessTurnedOffOrStartedBehindTheOthers)
{
    struct Case {
        std::vector<std::string> arguments;
        bool greeting;
    };
    const Case cases[] = {
        {{}, true},
        {{"-showGreeting", "0"}, false},
        {{"-offFront", "1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "defaults" : c.arguments[0]);
        Shell shell("greeting");
        REQUIRE_DISPLAY(shell);
        shell.start(c.arguments);
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        auto report = JSON::parse(shell.request("GET", "/api/native/state")->body).value_or(Json());
        EXPECT_EQ(report["windows"]["greeting"] != 0, c.greeting);
        if (c.greeting) {
            EXPECT_TRUE(shell.pageAnswers("return location.pathname + location.search", "\"/about.html?mode=splash\"",
                                          "greeting"));
        }
    }
}

TEST(Shell, SettingsAndExportWindowsOpenAndCloseThroughTheEndpoints)
{
    Shell shell("windows");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    EXPECT_EQ(shell.request("GET", "/api/native/open-settings?tab=ai")->body, "{\"ok\":true}");
    EXPECT_TRUE(
        shell.pageAnswers("return location.pathname + location.search", "\"/settings.html?tab=ai\"", "settings"));
    // Asked again with another tab while the page is shown: the page gets the tab, it is not reloaded.
    ASSERT_TRUE(shell.pageAnswers("window.__marker = 7; return window.__marker", "7", "settings"));
    shell.request("GET", "/api/native/open-settings?tab=ports");
    EXPECT_TRUE(shell.pageAnswers("return window.__marker", "7", "settings"));

    EXPECT_EQ(shell.request("GET", "/api/native/open-export")->body, "{\"ok\":true}");
    EXPECT_TRUE(shell.pageAnswers("return location.pathname", "\"/export.html\"", "export"));

    auto report = JSON::parse(shell.request("GET", "/api/native/state")->body).value_or(Json());
    EXPECT_NE(report["windows"]["settings"], 0);
    for (const char* name : {"settings", "export"}) {
        EXPECT_EQ(shell.request("GET", std::string("/api/native/close-") + name)->body, "{\"ok\":true}");
        EXPECT_TRUE(test::waitUntil([&] { return shell.eval("return 1", name)->status == 404; })) << name;
    }
    report = JSON::parse(shell.request("GET", "/api/native/state")->body).value_or(Json());
    EXPECT_EQ(report["windows"]["settings"], 0);
    // The engine window stays, and with it the application.
    EXPECT_TRUE(shell.pageAnswers("return 1", "1"));
}

TEST(Shell, ABusyRelayPortLeavesTheRelayFailedAndTheEngineRunning)
{
    Shell shell("relaybusy");
    REQUIRE_DISPLAY(shell);
    test::PortBlocker blocker(shell.relayPort);
    ASSERT_TRUE(blocker.listening);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            auto report = JSON::parse(shell.request("GET", "/api/native/state")->body).value_or(Json());
            return report["relay"].is_string() &&
                   report["relay"].get<std::string>().starts_with("FAILED on port " + std::to_string(shell.relayPort));
        },
        30s))
        << shell.diagnostics();
    blocker.release();
    EXPECT_TRUE(shell.pageAnswers("return 1", "1"));
}

TEST(Shell, TestEndpointsEvaluateSnapshotAndAnswerUnknownPaths)
{
    Shell shell("endpoints");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    auto sum = shell.eval("return 1+1");
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->status, 200);
    EXPECT_EQ(sum->body, "2");
    EXPECT_EQ(sum->headers["content-type"], "application/json");
    EXPECT_EQ(shell.eval("let x = 1;")->body, "null");
    auto thrown = shell.eval("throw new Error('boom')");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    EXPECT_NE(JSON::parse(thrown->body).value_or(Json())["error"].get<std::string>().find("boom"), std::string::npos);

    // A snapshot replaces a symlink at its path instead of writing through it.
    auto target = shell.root / "victim.txt";
    std::ofstream(target) << "keep";
    auto link = shell.root / "snap.png";
    fs::create_symlink(target, link);
    auto snap = shell.request("GET", "/api/native/snapshot?path=" + link.string());
    ASSERT_TRUE(snap && snap->status == 200) << (snap ? snap->body : "");
    auto shot = JSON::parse(snap->body).value_or(Json());
    EXPECT_EQ(shot["file"], link.string());
    EXPECT_GT(shot["w"].get<int>(), 0);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link).substr(1, 3), "PNG");
    auto unwritable = shell.request("GET", "/api/native/snapshot?path=" + (shell.root / "no" / "such.png").string());
    ASSERT_TRUE(unwritable);
    EXPECT_EQ(unwritable->status, 500);
    EXPECT_EQ(shell.request("GET", "/api/native/snapshot?target=output")->body, "{\"error\":\"no output window\"}");

    for (const char* path : {"/api/native/nothing", "/api/native/eval/", "/api/native/state/"}) {
        auto reply = shell.request("GET", path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404) << path;
        EXPECT_EQ(reply->body, "nf") << path;
    }
}

namespace {

// A window manager on the shell's virtual display: a desktop someone could be looking at.
class WindowManager {
public:
    explicit WindowManager(const Shell& shell)
        : process_({"matchbox-window-manager", "-use_titlebar", "no"}, {"DISPLAY=" + shell.display.name})
    {
        running = test::waitUntil(
            [&] {
                Subprocess xprop({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {"DISPLAY=" + shell.display.name});
                return xprop.readAll(5s).find("window id") != std::string::npos;
            },
            20s);
    }
    bool running = false;

private:
    Subprocess process_;
};

} // namespace

TEST(Shell, BusyHTTPPortEndsInTheFatalPathWithoutACleanExit)
{
    if (!onPath("matchbox-window-manager") || !onPath("xprop")) {
        GTEST_SKIP() << "matchbox-window-manager or xprop missing (scripts/setup installs them)";
    }
    // Once the server's retries are spent, the error goes to the log and to standard error. The
    // process ends by itself when nobody can answer the "can't start" alert: the test endpoints are
    // on, the display is a bare virtual one (no window manager, no desktop), or the run is kept off
    // the front. On a desktop the alert waits for its answer; a SIGTERM while it waits still ends
    // the run as failed, never as a clean exit.
    struct Case {
        const char* label;
        bool desktop;
        std::vector<std::string> extra;
        bool ends;
    };
    const Case cases[] = {
        {"debugHooks", false, {}, true},
        {"no desktop", false, {"-debugHooks", "0"}, true},
        {"offFront on a desktop", true, {"-debugHooks", "0", "-offFront", "1"}, true},
        {"desktop", true, {"-debugHooks", "0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Shell shell("busy");
        REQUIRE_DISPLAY(shell);
        std::optional<WindowManager> manager;
        if (c.desktop) {
            manager.emplace(shell);
            ASSERT_TRUE(manager->running);
        }
        // Another program holds the HTTP port for good.
        test::PortBlocker blocker(shell.httpPort);
        ASSERT_TRUE(blocker.listening);
        shell.seedShowState(seededState(false, false));

        auto extra = c.extra;
        extra.insert(extra.begin(), {"-showGreeting", "0"});
        shell.start(extra);
        const auto error = "Engine server could not start: FAILED on port " + std::to_string(shell.httpPort) + ": ";
        ASSERT_TRUE(shell.logHas("FATAL " + error, 60s)) << shell.log();
        auto status = shell.process->wait(c.ends ? 30s : 3s);
        blocker.release();
        if (!c.ends) {
            EXPECT_FALSE(status) << "the alert did not wait: " << shell.process->readAll(1s);
            status = shell.terminate(SIGTERM);
        }
        ASSERT_TRUE(status) << shell.log();
        const auto output = shell.process->readAll(1s);
        EXPECT_EQ(*status, 1) << output;
        EXPECT_NE(output.find("TAZU can't start: " + error), std::string::npos) << output;
        auto log = shell.log();
        EXPECT_EQ(log.find("quit: clean exit marked"), std::string::npos) << log;
        EXPECT_EQ(shell.showState().value_or(Json())["cleanExit"], false);
    }
}

TEST(Shell, SigtermAndSigintRunTheQuitSequenceInOrder)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Shell shell("signal");
        REQUIRE_DISPLAY(shell);
        shell.seedShowState(seededState(false, false));
        shell.start({"-showGreeting", "0"});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

        auto status = shell.terminate(signal);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        auto log = shell.log();
        auto marked = log.find("quit: clean exit marked\n");
        auto watcher = log.find("quit: network watcher stopped\n");
        auto relay = log.find("quit: relay stopped\n");
        ASSERT_NE(marked, std::string::npos) << log;
        ASSERT_NE(watcher, std::string::npos) << log;
        ASSERT_NE(relay, std::string::npos) << log;
        EXPECT_LT(marked, watcher);
        EXPECT_LT(watcher, relay);
        EXPECT_EQ(shell.showState().value_or(Json())["cleanExit"], true);
    }
}

namespace {

// The programs (as /proc names them) of the processes in one process group.
std::vector<std::string> processGroupMembers(pid_t group)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        auto stat = readFile(entry->path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string state, parent, memberOf;
        if (rest >> state >> parent >> memberOf && memberOf == std::to_string(group)) {
            names.push_back(stat.substr(open + 1, close - open - 1));
        }
    }
    return names;
}

} // namespace

// scripts/run on a machine without a display, as a terminal's Ctrl-C meets it: the signal goes to
// the whole foreground process group, and TAZU still marks its clean exit before the display goes.
// The group holds the script alone, which hands the interrupt to TAZU: a web process that WebKit is
// still launching when the interrupt comes would otherwise end with it and take TAZU down.
TEST(Shell, CtrlCUnderTheRunScriptsVirtualDisplayEndsInACleanExit)
{
    Shell shell("ctrl-c");
    fs::path scratch = shell.root / "tmp";
    fs::create_directories(scratch);
    shell.seedShowState(seededState(false, false));
    // setsid: a process group of its own, as a terminal gives a foreground command.
    auto argv = shell.arguments({"-showGreeting", "0"});
    argv.insert(argv.begin(), {"setsid", "bash", std::string(TAZU_SOURCE_DIR) + "/scripts/virtual-display"});
    auto environment = shell.environment();
    environment.push_back("TMPDIR=" + scratch.string());
    shell.process = std::make_unique<Subprocess>(argv, environment);
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    EXPECT_EQ(processGroupMembers(shell.process->pid()), std::vector<std::string>{"bash"});

    ASSERT_EQ(::kill(-shell.process->pid(), SIGINT), 0);
    auto status = shell.process->wait(30s);
    ASSERT_TRUE(status) << shell.diagnostics();
    EXPECT_EQ(*status, 0) << shell.diagnostics();
    EXPECT_NE(shell.log().find("quit: clean exit marked\n"), std::string::npos) << shell.diagnostics();
    EXPECT_EQ(shell.showState().value_or(Json())["cleanExit"], true);
    // The display and its folder go after TAZU.
    EXPECT_TRUE(test::waitUntil([&] { return fs::is_empty(scratch); }, 10s));
}

// Clients that post show state flat out, as engine pages and remotes do, until stopped. Every
// client stops after a bounded number of posts or a minute, whichever comes first.
class ShowStatePosters {
public:
    ShowStatePosters(std::uint16_t port, int clients)
    {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this, port, i] { post(port, i); });
        }
    }
    ~ShowStatePosters() { stop(); }

    void stop()
    {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    int answered() const { return answered_.load(); }

private:
    void post(std::uint16_t port, int client)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (int n = 0; n < 20000 && !stopping_ && std::chrono::steady_clock::now() < end; ++n) {
            auto body = Json{{"mode", "posted-" + std::to_string(client)}, {"look", std::to_string(n)}}.dump();
            try {
                test::RawHTTPClient http(port);
                http.send("POST /api/show/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                if (auto reply = http.reply(false, 2s); reply && reply->status == 200) {
                    ++answered_;
                }
            } catch (const std::exception&) {
                std::this_thread::sleep_for(5ms); // the server is gone or not there yet
            }
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> answered_{0};
    std::vector<std::thread> threads_;
};

std::optional<Json> stateReport(const Shell& shell)
{
    auto reply = shell.request("GET", "/api/native/state");
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    return JSON::parse(reply->body);
}

// Whether the state report shows an output window.
bool outputWindowReported(const Shell& shell, bool open)
{
    return test::waitUntil(
        [&] {
            auto report = stateReport(shell);
            return report && report->is_object() && (*report)["outputWindow"].is_null() != open;
        },
        30s);
}

// The engine page opens an output window of its own (a new window each time), as its window.open
// does; the window appears a moment later.
void openOutputFromTheEnginePage(const Shell& shell)
{
    shell.eval("window.open('/output.html?output=1&mode=standin', '_blank'); return 1");
}

// The state report is read again and again while the output window opens and closes.
void readStateWhileTheOutputComesAndGoes(Shell& shell, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        openOutputFromTheEnginePage(shell);
        ASSERT_TRUE(outputWindowReported(shell, true)) << "round " << round << "\n" << shell.diagnostics();
        ASSERT_EQ(shell.request("GET", "/api/native/close-output")->body, "{\"ok\":true}");
        ASSERT_TRUE(outputWindowReported(shell, false)) << "round " << round << "\n" << shell.diagnostics();
    }
}

TEST(Shell, QuitWhileClientsPostShowStateEndsPromptlyWithTheCleanExitMarked)
{
    enum class Quit { sigterm, lastWindowClosed };
    for (Quit quit : {Quit::sigterm, Quit::lastWindowClosed}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(quit == Quit::sigterm ? "SIGTERM" : "last window closed") + ", run " +
                         std::to_string(run));
            Shell shell("quit-posting");
            REQUIRE_DISPLAY(shell);
            shell.seedShowState(seededState(true, false));
            shell.start({"-showGreeting", "0"});
            ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

            ShowStatePosters posters(shell.httpPort, 8);
            ASSERT_TRUE(test::waitUntil([&] { return posters.answered() >= 20; }, 30s)) << shell.diagnostics();
            readStateWhileTheOutputComesAndGoes(shell, 2);
            if (quit == Quit::sigterm) {
                ::kill(shell.process->pid(), SIGTERM);
            } else {
                // The output window is closed already: the engine window is the last one.
                ASSERT_EQ(shell.request("GET", "/api/native/close-engine")->body, "{\"ok\":true}");
            }
            auto status = shell.process->wait(5s);
            posters.stop();
            ASSERT_TRUE(status) << "still running 5 s after the quit began\n" << shell.diagnostics();
            EXPECT_EQ(*status, 0) << shell.diagnostics();
            EXPECT_NE(shell.log().find("quit: clean exit marked\n"), std::string::npos) << shell.diagnostics();
            auto state = shell.showState().value_or(Json());
            EXPECT_EQ(state["cleanExit"], true) << state.dump() << "\n" << shell.diagnostics();
            EXPECT_TRUE(state["mode"].get<std::string>().starts_with("posted-")) << state.dump();
        }
    }
}

TEST(Shell, StateReportAndNativeInformationAgreeOnTheCrashReportingChoice)
{
    Shell shell("sentry-choice");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // Never set: opted in, in both. Then refused from the settings operation: out, in both.
    for (bool choice : {true, false}) {
        SCOPED_TRACE(choice);
        if (!choice) {
            shell.eval("window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setSentryOptIn', value: false}); "
                       "return 1");
            ASSERT_TRUE(shell.logHas("sentry optIn=false\n")) << shell.diagnostics();
        }
        auto report = stateReport(shell).value_or(Json());
        EXPECT_EQ(report["sentry"]["optIn"], choice) << report.dump();
        EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.sentryOptIn", choice ? "true" : "false"));
    }
}

TEST(Shell, StateReportWithTheOutputWindowOpeningAndClosingUnderPostingClients)
{
    Shell shell("state-output");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ShowStatePosters posters(shell.httpPort, 8);
    readStateWhileTheOutputComesAndGoes(shell, 12);
    // Read while the window is still being made, and closed before it has a size of its own. A
    // window on no screen yet reports the main one, the only screen here.
    for (int round = 0; round < 8; ++round) {
        openOutputFromTheEnginePage(shell);
        for (int read = 0; read < 5; ++read) {
            auto report = stateReport(shell);
            ASSERT_TRUE(report) << "round " << round << "\n" << shell.diagnostics();
            if (auto& output = (*report)["outputWindow"]; !output.is_null()) {
                EXPECT_EQ(output["screen"], 0) << output.dump();
            }
        }
        shell.request("GET", "/api/native/close-output");
        ASSERT_TRUE(stateReport(shell)) << "round " << round << "\n" << shell.diagnostics();
    }
    posters.stop();
    EXPECT_GT(posters.answered(), 0);
    EXPECT_TRUE(shell.pageAnswers("return 1", "1")) << shell.diagnostics();
}

} // namespace

TEST(Shell, ResetPairingShowsTheNewTokenAtOnceInTheLanAddressTheStateReportAndTheSettingsPage)
{
    Shell shell("reset-pairing");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    shell.request("GET", "/api/native/open-settings");
    ASSERT_TRUE(shell.pageAnswers("return typeof window.__tazuNative.remoteURL", "\"string\"", "settings"));

    auto lanAddressToken = [&] {
        auto reply = shell.request("GET", "/api/lan-ip");
        auto body = reply ? JSON::parse(reply->body) : std::nullopt;
        return body && body->contains("token") ? (*body)["token"].get<std::string>() : std::string();
    };
    auto before = lanAddressToken();
    ASSERT_FALSE(before.empty());

    auto reset = shell.request("POST", "/api/native/reset-pairing");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->body, R"({"ok":true,"rotated":true})");
    auto after = lanAddressToken();
    EXPECT_NE(after, before);

    auto report = stateReport(shell).value_or(Json());
    EXPECT_EQ(report["pairingToken"], after) << report.dump();
    EXPECT_NE(report["remoteURL"].get<std::string>().find("token=" + after), std::string::npos) << report.dump();
    EXPECT_TRUE(
        shell.pageAnswers("return window.__tazuNative.remoteURL.includes('token=" + after + "')", "true", "settings"));
    EXPECT_TRUE(shell.logHas("pairing: token rotated (reset pairing)")) << shell.diagnostics();
}

TEST(Shell, ReportsLeaveScrubbedOnlyWhenOptedInWithADSNAndACrashIsReportedByTheNextRun)
{
    test::RecordingHTTPServer endpoint;
    const auto dsn = "http://publickey123@127.0.0.1:" + std::to_string(endpoint.port) + "/7";
    auto postError = [](Shell& shell, const std::string& message) {
        shell.request("POST", "/api/telemetry/error",
                      Json{{"message", message}, {"stack", "at /home/anna/show/app.js:3"}}.dump());
    };
    auto formatted = [](const test::RecordedRequest& request) {
        auto second = request.body.find('\n', request.body.find('\n') + 1);
        auto event = JSON::parse(request.body.substr(second + 1)).value_or(Json());
        return event;
    };
    // The events received, each once, in their order. A report whose answer had not come back when
    // its client closed (opting out closes it) is sent again by the next client; the receiving
    // service takes one event per id, and so does this count.
    auto events = [&] {
        std::vector<Json> distinct;
        for (const auto& request : endpoint.requests()) {
            auto event = formatted(request);
            if (std::none_of(distinct.begin(), distinct.end(),
                             [&](const Json& seen) { return seen["event_id"] == event["event_id"]; })) {
                distinct.push_back(std::move(event));
            }
        }
        return distinct;
    };

    // Without a DSN nothing leaves; the event is only counted.
    {
        Shell shell("reports-nodsn");
        REQUIRE_DISPLAY(shell);
        shell.start({"-showGreeting", "0"});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        postError(shell, "lost");
        ASSERT_TRUE(test::waitUntil(
            [&] {
                auto status = shell.request("GET", "/api/native/sentry-status");
                auto body = status ? JSON::parse(status->body) : std::nullopt;
                return body && (*body)["eventsCaptured"] == 1 && (*body)["configured"] == false &&
                       (*body)["started"] == false;
            },
            20s));
    }
    EXPECT_TRUE(endpoint.requests().empty());

    Shell shell("reports");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-sentryDSN", dsn});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    postError(shell, "cannot open /home/anna/take.wav at http://10.0.0.2:5300/?token=Zq9xK2pL7w");
    ASSERT_TRUE(test::waitUntil([&] { return events().size() == 1; }, 20s)) << shell.diagnostics();

    // Opted out, an error goes nowhere; opted in again, the next one does.
    shell.eval(
        "window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setSentryOptIn', value: false}); return 1");
    ASSERT_TRUE(shell.logHas("sentry optIn=false\n")) << shell.diagnostics();
    postError(shell, "while out");
    shell.eval("window.webkit.messageHandlers.vodaDazeruzo.postMessage({op: 'setSentryOptIn', value: true}); return 1");
    ASSERT_TRUE(shell.logHas("sentry optIn=true\n")) << shell.diagnostics();
    postError(shell, "back in");
    ASSERT_TRUE(test::waitUntil([&] { return events().size() == 2; }, 20s)) << shell.diagnostics();

    auto requests = endpoint.requests();
    auto first = events()[0];
    EXPECT_EQ(requests[0].target, "/api/7/envelope/");
    EXPECT_NE(requests[0].headers["x-sentry-auth"].find("sentry_key=publickey123"), std::string::npos);
    EXPECT_EQ(first["message"]["formatted"],
              "JS error: cannot open [redacted] at http://10.0.0.2:5300/?token=[redacted]");
    EXPECT_EQ(first["tags"], (Json{{"kind", "js_error"}}));
    EXPECT_EQ(first["extra"]["stack"], "at [redacted]:3");
    EXPECT_EQ(first["environment"], "test");
    EXPECT_FALSE(first.contains("user"));
    EXPECT_FALSE(first.contains("server_name"));
    EXPECT_EQ(events()[1]["message"]["formatted"], "JS error: back in");

    // A crash, then the next run reports it once.
    auto crash = shell.request("POST", "/api/native/force-crash");
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->body, R"({"crashing":true,"ok":true})");
    auto end = shell.process->wait(30s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(shell.logHas("debug force-crash abort()"));

    shell.start({"-showGreeting", "0", "-sentryDSN", dsn});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto status = shell.request("GET", "/api/native/sentry-status");
    auto body = status ? JSON::parse(status->body).value_or(Json()) : Json();
    EXPECT_EQ(body["crashedLastRun"], true) << body.dump();
    EXPECT_EQ(body["started"], true);
    EXPECT_EQ(body["configured"], true);
    ASSERT_TRUE(test::waitUntil([&] { return events().size() == 3; }, 20s)) << shell.diagnostics();
    auto crashEvent = events()[2];
    EXPECT_EQ(crashEvent["level"], "fatal");
    EXPECT_EQ(crashEvent["tags"]["kind"], "native_crash");
    EXPECT_EQ(crashEvent["message"]["formatted"], "TAZU ended by signal 6 (SIGABRT)");

    // The DSN is in neither the log nor any report.
    EXPECT_EQ(shell.log().find(dsn), std::string::npos);
    EXPECT_EQ(shell.log().find("publickey123"), std::string::npos);
    for (const auto& request : endpoint.requests()) {
        EXPECT_EQ(request.body.find("publickey123"), std::string::npos);
    }
}

// A stand-in for the page's MIDI receiver that keeps every call.
const std::string midiRecorder =
    "window.__tazuMidi = {msgs: [], portLists: [], msg(id, bytes, age) { this.msgs.push([id, bytes, age]); },"
    " ports(rows) { this.portLists.push(rows); }}; return true;";

TEST(Shell, MockMIDIFromTheTestEndpointReachesTheEnginePage)
{
    Shell shell("midi-mock");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-midiMock", "1"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(shell.pageAnswers(midiRecorder, "true"));

    struct Case {
        const char* body;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"bytes":[144,60,100]})", R"({"bytes":[144,60,100],"forwarded":1,"ok":true,"source":"tazu-mock-1"})"},
        {R"({"bytes":[400],"source":"tazu-cues-in"})",
         R"({"bytes":[144],"forwarded":2,"ok":true,"source":"tazu-cues-in"})"},
        {R"({"bytes":[-1,256.7],"source":"elsewhere"})",
         R"({"bytes":[255,0],"forwarded":3,"ok":true,"source":"elsewhere"})"},
        {R"({"bytes":[]})", R"({"bytes":[],"forwarded":3,"ok":false,"source":"tazu-mock-1"})"},
        {R"({"bytes":["x"]})", R"({"forwarded":32,"ok":true})"},
        {R"({"bytes":[1e300]})", R"({"forwarded":61,"ok":true})"},
        {"", R"({"forwarded":90,"ok":true})"},
        {"not json", R"({"forwarded":119,"ok":true})"},
    };
    for (const auto& c : cases) {
        auto reply = shell.request("POST", "/api/native/midi-mock", c.body);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(reply->status, 200) << c.body;
        EXPECT_EQ(reply->body, c.reply) << c.body;
    }

    // The page got the two mock rows once and every message in order, ages as numbers.
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuMidi.msgs.length", "119"));
    EXPECT_TRUE(shell.pageAnswers("return JSON.stringify(window.__tazuMidi.msgs.slice(0, 4))",
                                  R"("[[\"tazu-mock-1\",[144,60,100],0],[\"tazu-cues-in\",[144],0],)"
                                  R"([\"tazu-mock-1\",[255,0],0],[\"tazu-mock-1\",[144,60,100],0]]")"));
    EXPECT_TRUE(shell.pageAnswers("return JSON.stringify(window.__tazuMidi.portLists.map(l => l.map(r => r.id)))",
                                  R"("[[\"tazu-mock-1\",\"tazu-cues-in\"]]")"));
    // The page's own start message publishes the list again.
    ASSERT_TRUE(
        shell.pageAnswers("window.webkit.messageHandlers.tazuMidi.postMessage({op: 'start'}); return true", "true"));
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuMidi.portLists.length", "2"));

    auto state = shell.request("GET", "/api/native/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(JSON::parse(state->body).value_or(Json())["midiForwarded"], 119);
    for (const char* line : {" midi: mock mode (CoreMIDI not opened)\n", " midi: 2 input(s) published\n",
                             " midi: mock 90 3C 64 -> tazu-mock-1\n", " midi: mock 90 -> tazu-cues-in\n",
                             " midi: mock FF 00 -> tazu-mock-1\n", " midi: mock sequence sent (29 messages)\n"}) {
        EXPECT_TRUE(shell.logHas(line, 10s)) << line << shell.log();
    }
}

TEST(Shell, WithoutASequencerDeviceMIDIFailsCleanly)
{
    if (fs::exists("/dev/snd/seq")) {
        GTEST_SKIP() << "a sequencer device exists here";
    }
    Shell shell("midi-none");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(shell.pageAnswers(midiRecorder, "true"));
    ASSERT_TRUE(
        shell.pageAnswers("window.webkit.messageHandlers.tazuMidi.postMessage({op: 'start'}); return true", "true"));
    EXPECT_TRUE(shell.logHas(" midi: client error -", 10s)) << shell.log();

    // Outside mock mode the mock endpoint sends nothing.
    auto reply = shell.request("POST", "/api/native/midi-mock", R"({"bytes":[144,60,100]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"bytes":[144,60,100],"forwarded":0,"ok":false,"source":"tazu-mock-1"})");
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuMidi.portLists.length + window.__tazuMidi.msgs.length", "0"));
    EXPECT_EQ(shell.log().find("input(s) published"), std::string::npos);
    auto output = shell.process->readAll(1s);
    EXPECT_EQ(output.find("ALSA lib"), std::string::npos) << output;
}

// ---- Video output: the frame scheme from the engine page, the output endpoints, frame sharing ----

namespace {

const std::string frameReaderTool = std::string(TAZU_BINARY_DIR) + "/tools/framereader/tazu-frame-reader";

std::string readFrame(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{frameReaderTool};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess tool(argv);
    auto output = tool.readAll(20s);
    tool.wait(20s);
    return output;
}

std::int64_t outputCounter(const Shell& shell, const char* key)
{
    auto reply = shell.request("GET", "/api/output/status");
    auto status = reply ? JSON::parse(reply->body) : std::nullopt;
    return status && status->contains(key) ? (*status)[key].get<std::int64_t>() : -1;
}

// Posts one frame from a page: its status and Cache-Control, or "refused". The fetch succeeds only
// when the reply allows the page's origin; that header itself is not readable by the page.
std::string postFrameScript(const std::string& host, const std::string& query, const std::string& bytes)
{
    return "try { const r = await fetch('tazu-frame://" + host + "/frame?" + query +
           "', {method: 'POST', body: new Uint8Array(" + bytes +
           ")}); return [r.status, r.headers.get('cache-control')]; } catch (e) { return 'refused'; }";
}

} // namespace

TEST(Shell, FramesPostedByTheEnginePageReachAPipeWireConsumer)
{
    test::PipeWireDaemon pipewire; // the program and the reader tool find it through PIPEWIRE_REMOTE
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    Shell shell("frames");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    const std::string source = "e2e frames " + std::to_string(::getpid());

    // The output endpoints: NDI without a runtime is refused as a whole, a frame-sharing start runs.
    auto refused = shell.request("POST", "/api/output/start", R"({"syphon":true,"ndi":true})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    auto refusal = JSON::parse(refused->body).value_or(Json());
    EXPECT_EQ(refusal["code"], "NDI_NOT_INSTALLED");
    EXPECT_EQ(refusal["status"]["active"], false);
    auto started = shell.request("POST", "/api/output/start",
                                 Json{{"syphon", true}, {"sourceName", source}, {"resolution", "4k"}}.dump());
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "");
    auto running = JSON::parse(started->body).value_or(Json());
    EXPECT_EQ(running["status"]["active"], true);
    EXPECT_EQ(running["status"]["width"], 3840);
    EXPECT_EQ(running["status"]["lastError"], "");
    EXPECT_EQ(running["status"]["frameSharing"], "running");
    EXPECT_TRUE(shell.logHas("VideoOutput started: syphon=true ndi=false res=4k (3840x2160) fps=60"));

    // Every request is answered 200 at once; only whole frames count.
    const std::string answered = "[200,\"no-store\"]";
    const struct {
        std::string query, bytes;
        int counted;
    } posts[] = {
        {"w=64&h=32", "3072", 1},          {"w=+64&h=32", "3072", 1},         {"w=64&h=32", "3071", 0},
        {"w=64&h=32", "3073", 0},          {"w=64px&h=32", "3072", 0},        {"w=-64&h=32", "3072", 0},
        {"w=64&h=32&fmt=RGBA", "8192", 1}, {"fmt=rgba&w=64&h=32", "3072", 0},
    };
    for (const auto& post : posts) {
        auto before = outputCounter(shell, "framesReceived");
        auto reply = shell.eval(postFrameScript("out", post.query, post.bytes));
        ASSERT_TRUE(reply) << post.query;
        EXPECT_EQ(reply->body, answered) << post.query << " " << post.bytes;
        EXPECT_EQ(outputCounter(shell, "framesReceived") - before, post.counted) << post.query << " " << post.bytes;
    }
    EXPECT_EQ(readFrame({"size", source}).substr(0, 6), "64x32 ");

    // A frame wider than 8192 is answered like any other, then refused with a clear error.
    auto droppedBefore = outputCounter(shell, "droppedFrames");
    auto receivedBefore = outputCounter(shell, "framesReceived");
    auto huge = shell.eval(postFrameScript("out", "w=8193&h=2&fmt=rgba", "8193 * 2 * 4"));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->body, answered);
    EXPECT_EQ(outputCounter(shell, "framesReceived"), receivedBefore);
    EXPECT_EQ(outputCounter(shell, "droppedFrames"), droppedBefore + 1);
    auto refusedStatus = shell.request("GET", "/api/output/status");
    ASSERT_TRUE(refusedStatus);
    EXPECT_EQ(JSON::parse(refusedStatus->body).value_or(Json())["lastError"],
              "Frame 8193x2 refused: larger than 8192x8192");
    EXPECT_TRUE(shell.logHas("VideoOutput: Frame 8193x2 refused: larger than 8192x8192 (logged once)"));

    // Three frames at once: each answered; two in flight at most, the rest dropped and counted.
    auto beforeReceived = outputCounter(shell, "framesReceived");
    auto beforeDropped = outputCounter(shell, "droppedFrames");
    auto three = shell.eval("const body = new Uint8Array(1920 * 1080 * 4); "
                            "const posts = [0, 1, 2].map(() => fetch('tazu-frame://out/f?w=1920&h=1080&fmt=rgba', "
                            "{method: 'POST', body}).then(r => r.status)); return await Promise.all(posts);");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->body, "[200,200,200]");
    EXPECT_EQ(outputCounter(shell, "framesReceived") - beforeReceived +
                  (outputCounter(shell, "droppedFrames") - beforeDropped),
              3);

    // Host "rec" belongs to the recorder; it is never an output frame.
    auto before = outputCounter(shell, "framesReceived");
    auto rec = shell.eval("const r = await fetch('tazu-frame://rec/status'); return r.status;");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->body, "200");
    EXPECT_EQ(outputCounter(shell, "framesReceived"), before);

    // The test picture through the debug endpoint, read back by the reader tool at its new size. A
    // frame still in flight can make it a dropped third one: then it is posted again.
    auto injected = shell.request("POST", "/api/native/output-test-frame", "");
    ASSERT_TRUE(injected && injected->status == 200) << (injected ? injected->body : "");
    EXPECT_EQ(JSON::parse(injected->body).value_or(Json())["bytes"], 3'110'400);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            if (readFrame({"pixel", source, "900", "0"}) == "255 220 236 255\n") {
                return true;
            }
            shell.request("POST", "/api/native/output-test-frame", "");
            return false;
        },
        60s));
    EXPECT_EQ(readFrame({"pixel", source, "0", "0"}), "197 33 49 255\n");
    // GStreamer's PipeWire source, as a user runs it, gets the latest frame at once.
    auto frames = shell.root / "frames.bgra";
    Subprocess gst({"timeout", "30", "gst-launch-1.0", "-q", "pipewiresrc",
                    "target-object=" + PipeWireVideoSource::nodeNameFor(source), "num-buffers=1", "!",
                    "video/x-raw,format=BGRA", "!", "filesink", "location=" + frames.string()});
    auto gstOutput = gst.readAll(40s);
    EXPECT_EQ(gst.wait(40s), 0) << gstOutput;
    auto picture = test::readFile(frames);
    ASSERT_EQ(picture.size(), 1920u * 1080 * 4) << gstOutput;
    EXPECT_EQ(picture.substr(0, 4), std::string("\xc5\x21\x31\xff", 4)) << "197 33 49 255";
    for (const char* body : {R"({"width":1921})", R"({"height":1})", R"({"width":8194})", R"({"width":1e300})"}) {
        auto bad = shell.request("POST", "/api/native/output-test-frame", body);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400) << body;
    }

    auto stopped = shell.request("POST", "/api/output/stop");
    ASSERT_TRUE(stopped && stopped->status == 200);
    auto stop = JSON::parse(stopped->body).value_or(Json());
    EXPECT_EQ(stop["ok"], true);
    EXPECT_EQ(stop["status"]["active"], false);
    EXPECT_EQ(readFrame({"list"}).find(source + "\t"), std::string::npos);
}

TEST(Shell, FrameSchemeRefusesPagesOfAnotherOrigin)
{
    Shell shell("frame-origin");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_EQ(shell.request("GET", "/api/native/open-settings")->body, "{\"ok\":true}");
    const auto port = std::to_string(shell.httpPort);
    ForeignSettingsPage other;
    const std::string foreign = other.origin();
    shell.eval("location.href = '" + foreign + "/settings.html'; return 1", "settings");
    ASSERT_TRUE(shell.pageAnswers("return [location.origin, document.readyState].join(' ')",
                                  "\"" + foreign + " complete\"", "settings"))
        << shell.diagnostics();
    auto foreignPost = shell.eval(postFrameScript("out", "w=2&h=2", "6"), "settings");
    ASSERT_TRUE(foreignPost);
    EXPECT_EQ(foreignPost->body, "\"refused\"");

    // A sandboxed frame inside the engine page has an opaque origin: refused too.
    auto framed = shell.eval(R"(
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = `<script>
            fetch('tazu-frame://out/f?w=2&h=2', {method: 'POST', body: new Uint8Array(6)})
                .then(r => parent.postMessage(String(r.status), '*'), () => parent.postMessage('refused', '*'));
        </script>`;
        const report = new Promise(resolve => window.addEventListener('message', event => resolve(event.data)));
        document.body.appendChild(frame);
        return await report;)");
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->body, "\"refused\"");
    auto own = shell.eval(postFrameScript("out", "w=2&h=2", "6"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->body, "[200,\"no-store\"]");
}

// ---- Frame posts through the web-process extension's shared memory ----

namespace {

std::int64_t deliveryCount(const Shell& shell, const char* key)
{
    auto reply = shell.request("GET", "/api/output/status");
    auto status = reply ? JSON::parse(reply->body) : std::nullopt;
    return status && status->contains("frameDelivery") ? (*status)["frameDelivery"].value(key, std::int64_t{-1}) : -1;
}

// A page's first frame post asks for its ring and is carried whole in a message; once the ring is
// there, posts take its slots.
bool ringReady(const Shell& shell, const std::string& target = "")
{
    return test::waitUntil(
        [&] {
            auto before = deliveryCount(shell, "extension");
            auto carriedBefore = deliveryCount(shell, "message");
            shell.eval(postFrameScript("out", "w=2&h=2", "6"), target);
            return deliveryCount(shell, "extension") > before && deliveryCount(shell, "message") == carriedBefore;
        },
        20s);
}

// An RGBA frame of 64 × 32 whose every pixel is (n, 2n, 3n, 255).
std::string numberedFrameScript(int n)
{
    return "const body = new Uint8Array(64 * 32 * 4); for (let i = 0; i < body.length; i += 4) body.set([" +
           std::to_string(n) + ", " + std::to_string(2 * n) + ", " + std::to_string(3 * n) +
           ", 255], i); const r = await fetch('tazu-frame://out/f?w=64&h=32&fmt=rgba', {method: 'POST', body}); "
           "return [r.status, r.headers.get('cache-control')];";
}

std::string startOutput(const Shell& shell, const std::string& label)
{
    const std::string source = "e2e " + label + " " + std::to_string(::getpid());
    auto started = shell.request("POST", "/api/output/start", Json{{"syphon", true}, {"sourceName", source}}.dump());
    EXPECT_TRUE(started && started->status == 200);
    return source;
}

} // namespace

TEST(Shell, EnginePageFramesReachTheOutputThroughSharedMemory)
{
    test::PipeWireDaemon pipewire; // the output runs, and the reader tool reads it
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    Shell shell("frame-ring");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    EXPECT_TRUE(shell.logHas("Frame extension loaded: frame posts leave the pages through shared memory"));
    const auto source = startOutput(shell, "ring");
    ASSERT_TRUE(ringReady(shell)) << shell.diagnostics();
    EXPECT_EQ(shell.eval("return typeof window.__tazuPostFrame")->body, "\"undefined\"") << "kept from page scripts";

    // Numbered frames arrive with their own bytes; none of them crosses the scheme.
    const auto schemeBefore = deliveryCount(shell, "scheme");
    const auto ringBefore = deliveryCount(shell, "extension");
    const auto carriedBefore = deliveryCount(shell, "message");
    for (int n = 1; n <= 5; ++n) {
        auto reply = shell.eval(numberedFrameScript(n));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "[200,\"no-store\"]");
        auto expected = std::to_string(3 * n) + " " + std::to_string(2 * n) + " " + std::to_string(n) + " 255\n";
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return readFrame({"pixel", source, "63", "31"}) == expected;
            },
            20s))
            << "frame " << n;
    }
    // A 1080p NV12 frame and a bad one: both answered, only the whole one counted.
    auto received = outputCounter(shell, "framesReceived");
    for (const char* bytes : {"3110400", "3110399"}) {
        auto reply = shell.eval(postFrameScript("out", "w=1920&h=1080", bytes));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "[200,\"no-store\"]");
    }
    EXPECT_TRUE(test::waitUntil([&] { return deliveryCount(shell, "extension") == ringBefore + 7; }, 20s));
    EXPECT_EQ(outputCounter(shell, "framesReceived"), received + 1);
    EXPECT_TRUE(test::waitUntil([&] { return readFrame({"size", source}).substr(0, 10) == "1920x1080 "; }, 20s));
    EXPECT_EQ(deliveryCount(shell, "scheme"), schemeBefore);

    EXPECT_EQ(deliveryCount(shell, "message"), carriedBefore);

    // Twelve 1080p frames at once: each answered; each taken through the ring or, when every slot
    // was busy, counted and carried whole in a message.
    const auto fullBefore = deliveryCount(shell, "ringFull");
    auto burst = shell.eval("const body = new Uint8Array(1920 * 1080 * 4); const posts = [];"
                            "for (let i = 0; i < 12; i++) posts.push(fetch('tazu-frame://out/f?w=1920&h=1080&fmt=rgba',"
                            " {method: 'POST', body}).then(r => r.status));"
                            "return (await Promise.all(posts)).every(s => s === 200);");
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst->body, "true");
    EXPECT_TRUE(test::waitUntil([&] { return deliveryCount(shell, "extension") == ringBefore + 7 + 12; }, 20s));
    const auto full = deliveryCount(shell, "ringFull") - fullBefore;
    EXPECT_EQ(deliveryCount(shell, "message") - carriedBefore, full);

    // A frame larger than a slot (4K RGBA) is carried whole in a message (posted again while a frame
    // still in flight makes it a dropped third one); a DataView body goes as the bytes it spans. The
    // recorder's operations keep the scheme, which counts no frame post.
    int largePosts = 0;
    auto largeShown = [&] {
        if (readFrame({"size", source}).substr(0, 10) == "3840x2160 ") {
            return true;
        }
        auto large = shell.eval(postFrameScript("out", "w=3840&h=2160&fmt=rgba", "3840 * 2160 * 4"));
        ++largePosts;
        EXPECT_TRUE(large && large->body == "[200,\"no-store\"]");
        return false;
    };
    EXPECT_TRUE(test::waitUntil(largeShown, 60s));
    EXPECT_EQ(deliveryCount(shell, "message") - carriedBefore, full + largePosts);
    auto taken = [&] { return outputCounter(shell, "framesReceived") + outputCounter(shell, "droppedFrames"); };
    const auto takenBefore = taken();
    auto viewed = shell.eval("const r = await fetch('tazu-frame://out/f?w=2&h=2', {method: 'POST', "
                             "body: new DataView(new ArrayBuffer(8), 1, 6)}); return r.status;");
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->body, "200");
    EXPECT_EQ(taken(), takenBefore + 1);
    auto rec = shell.eval("const r = await fetch('tazu-frame://rec/status'); return (await r.json()).recording;");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->body, "false");
    EXPECT_EQ(deliveryCount(shell, "extension"), ringBefore + 7 + 12 + largePosts + 1);
    EXPECT_EQ(deliveryCount(shell, "scheme"), schemeBefore);
}

TEST(Shell, OnlyDocumentsOfTheEngineOriginPostFramesThroughTheExtension)
{
    test::PipeWireDaemon pipewire; // the output runs, and the reader tool reads it
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    Shell shell("frame-ring-origin");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    startOutput(shell, "ring-origin");
    ASSERT_TRUE(ringReady(shell)) << shell.diagnostics();
    const auto ringBefore = deliveryCount(shell, "extension");
    const auto received = outputCounter(shell, "framesReceived");

    // Subframes of the engine page: one of its own origin, one sandboxed (an opaque origin). Neither
    // leaves the extension's function to the page's scripts; the first posts through the extension,
    // the second is refused.
    const struct {
        const char* sandbox;
        const char* answer;
    } frames[] = {{"", "\"undefined 200\""}, {"allow-scripts", "\"undefined refused\""}};
    for (const auto& frame : frames) {
        auto framed = shell.eval(std::string(R"(
            const frame = document.createElement('iframe');
            if (')") + frame.sandbox +
                                 R"(') frame.setAttribute('sandbox', ')" + frame.sandbox + R"(');
            frame.srcdoc = `<script>
                const kind = typeof window.__tazuPostFrame;
                if (kind === 'function') window.__tazuPostFrame('tazu-frame://out/f?w=2&h=2', new Uint8Array(6), () => {});
                fetch('tazu-frame://out/f?w=2&h=2', {method: 'POST', body: new Uint8Array(6)})
                    .then(r => parent.postMessage(kind + ' ' + r.status, '*'),
                          () => parent.postMessage(kind + ' refused', '*'));
            </script>`;
            const report = new Promise(resolve => window.addEventListener('message', event => resolve(event.data)));
            document.body.appendChild(frame);
            const answer = await report;
            frame.remove();
            return answer;)");
        ASSERT_TRUE(framed);
        EXPECT_EQ(framed->body, frame.answer) << frame.sandbox;
    }
    EXPECT_EQ(outputCounter(shell, "framesReceived"), received + 1) << "the same-origin frame's post";
    EXPECT_EQ(deliveryCount(shell, "extension"), ringBefore + 1);

    // A top page of another origin: no function, and its posts are refused.
    ASSERT_EQ(shell.request("GET", "/api/native/open-settings")->body, "{\"ok\":true}");
    ForeignSettingsPage other;
    const std::string foreign = other.origin();
    shell.eval("location.href = '" + foreign + "/settings.html'; return 1", "settings");
    ASSERT_TRUE(shell.pageAnswers("return [location.origin, document.readyState].join(' ')",
                                  "\"" + foreign + " complete\"", "settings"))
        << shell.diagnostics();
    // Were the function there, a direct call would try the ring as well.
    auto direct = "const kind = typeof window.__tazuPostFrame; if (kind === 'function') "
                  "window.__tazuPostFrame('tazu-frame://out/f?w=2&h=2', new Uint8Array(6), () => {}); return kind;";
    EXPECT_EQ(shell.eval(direct, "settings")->body, "\"undefined\"");
    for (int i = 0; i < 3; ++i) {
        auto post = shell.eval(postFrameScript("out", "w=2&h=2", "6"), "settings");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->body, "\"refused\"");
    }
    EXPECT_EQ(deliveryCount(shell, "extension"), ringBefore + 1);
    EXPECT_EQ(outputCounter(shell, "framesReceived"), received + 1);
}

TEST(Shell, WithoutTheFrameExtensionFramePostsAreRefusedAndTheRecorderStillAnswers)
{
    // The bundle's extension folder empty, or holding a file that is no library.
    const struct {
        const char* label;
        bool brokenFile;
        const char* logLine;
    } cases[] = {
        {"frame-no-extension", false, "Frame extension not found in "},
        {"frame-bad-extension", true, "Frame extension did not load: frame posts are refused"},
    };
    test::PipeWireDaemon pipewire; // the output runs and would count a frame it took
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    for (const auto& c : cases) {
        Shell shell(c.label);
        REQUIRE_DISPLAY(shell);
        const auto folder = shell.resourcesDir() / "lib" / "web-extensions";
        fs::remove(shell.resourcesDir() / "lib");
        fs::create_directories(folder);
        if (c.brokenFile) {
            std::ofstream(folder / "libtazu-web-extension.so") << "not a library";
        }
        shell.start({"-showGreeting", "0"});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        startOutput(shell, c.label);
        // Answered as ever, never taken: no body over the scheme is opened.
        for (int n = 1; n <= 3; ++n) {
            auto reply = shell.eval(numberedFrameScript(n));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->body, "[200,\"no-store\"]");
        }
        auto recorded = shell.eval("const r = await fetch('tazu-frame://rec/frame?w=4&h=2&t=0', {method: 'POST', "
                                   "body: new Uint8Array(12)}); return [r.status, await r.json()];");
        ASSERT_TRUE(recorded);
        EXPECT_EQ(JSON::parse(recorded->body).value_or(Json()),
                  Json::parse(R"([200, {"ok": false, "err": "body refused"}])"));
        auto status =
            shell.eval("const r = await fetch('tazu-frame://rec/status'); return (await r.json()).recording;");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->body, "false") << c.label;
        EXPECT_EQ(outputCounter(shell, "framesReceived"), 0) << c.label;
        EXPECT_EQ(deliveryCount(shell, "scheme"), 4) << c.label;
        EXPECT_EQ(deliveryCount(shell, "extension"), 0) << c.label;
        EXPECT_TRUE(shell.logHas(c.logLine)) << c.label;
        EXPECT_EQ(shell.log().find("Frame extension loaded"), std::string::npos) << c.label;
        EXPECT_EQ(shell.log().find(c.brokenFile ? "Frame extension not found" : "Frame extension did not load"),
                  std::string::npos)
            << c.label << ": one line, the one that fits";
    }
}

// ---- Recorder: the engine page drives it over the frame scheme's host "rec" ----

namespace {

// Fetches one recorder operation from the engine page: [status, reply].
std::string recScript(const std::string& op, const std::string& body = "")
{
    return "const r = await fetch('tazu-frame://rec/" + op + "'" +
           (body.empty() ? "" : ", {method: 'POST', body: " + body + "}") + "); return [r.status, await r.json()];";
}

// Posts 320 × 240 NV12 frames [first, first + count) at 30 fps times; the picture moves with i.
std::string postFramesScript(int first, int count)
{
    return "const w = 320, h = 240, frame = new Uint8Array(w * h * 3 / 2);"
           "for (let i = " +
           std::to_string(first) + "; i < " + std::to_string(first + count) +
           "; i++) {"
           "  for (let y = 0; y < h; y++) frame.fill(16 + (i * 3 + y) % 200, y * w, (y + 1) * w);"
           "  frame.fill(128, w * h);"
           "  await fetch(`tazu-frame://rec/frame?w=${w}&h=${h}&t=${(i * 1000 / 30).toFixed(3)}`,"
           "              {method: 'POST', body: frame});"
           "}"
           "return 1";
}

std::optional<Json> recCall(const Shell& shell, const std::string& op, const std::string& body = "")
{
    auto reply = shell.eval(recScript(op, body));
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    return JSON::parse(reply->body);
}

// Waits until the recorder has placed the frame of slot `slots` - 1; a frame dropped because eight
// were waiting is posted again (a copy that arrives twice counts as early).
bool slotsReach(const Shell& shell, std::int64_t slots)
{
    return test::waitUntil(
        [&] {
            auto status = recCall(shell, "status");
            if (status && (*status)[1].value("slots", std::int64_t{0}) >= slots) {
                return true;
            }
            shell.eval(postFramesScript(static_cast<int>(slots) - 1, 1));
            return false;
        },
        60s);
}

// Every slot of a recording is accounted for: a frame on its own slot, a frame held on from the one
// before, or a slot the writer had no room for (a busy machine's encoder falls behind, and the
// recorder never waits for it). Frames keep coming all the same. Returns the pictures in the file.
std::int64_t expectEverySlotAccountedFor(const Json& counts, std::int64_t slots)
{
    const auto count = [&](const char* name) { return counts.value(name, std::int64_t{-1}); };
    EXPECT_EQ(count("slots"), slots) << counts.dump();
    EXPECT_EQ(count("frames") + count("held") + count("notReady"), slots) << counts.dump();
    EXPECT_GT(count("frames"), 0) << counts.dump();
    return count("frames") + count("held");
}

#define REQUIRE_FFPROBE()                                                                                              \
    if (!test::hasFFprobe())                                                                                           \
    GTEST_SKIP() << "ffprobe missing (scripts/setup installs ffmpeg)"

} // namespace

TEST(Shell, RecorderAnswersItsOperationsAndRecordsAPlayableFragmentedFile)
{
    REQUIRE_FFPROBE();
    Shell shell("record");
    REQUIRE_DISPLAY(shell);
    auto folder = shell.root / "home" / "Recordings";
    shell.start({"-showGreeting", "0", "-recordDir", "~/Recordings"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    auto idle = recCall(shell, "status");
    ASSERT_TRUE(idle) << shell.diagnostics();
    EXPECT_EQ((*idle)[0], 200);
    EXPECT_EQ((*idle)[1], (Json{{"ok", true},
                                {"recording", false},
                                {"dir", folder.string()},
                                {"dirLabel", "~/Recordings"},
                                {"last", Json::object()}}));
    EXPECT_EQ(recCall(shell, "stop").value_or(Json())[1],
              (Json{{"ok", false}, {"err", "not recording"}, {"last", Json::object()}}));
    EXPECT_EQ(recCall(shell, "folder").value_or(Json())[1]["picked"], false);
    EXPECT_EQ(recCall(shell, "pause").value_or(Json()),
              Json::parse(R"([404, {"ok": false, "err": "unknown op pause"}])"));
    EXPECT_EQ(recCall(shell, "start?w=1082").value_or(Json())[1]["err"], "bad size 1082x1920");

    // Stopped before its first frame: nothing to keep, and the answer says why.
    auto empty = recCall(shell, "start?w=320&h=240&name=Show%20One");
    ASSERT_TRUE(empty && (*empty)[1]["ok"] == true) << shell.diagnostics();
    auto emptyStop = recCall(shell, "stop");
    ASSERT_TRUE(emptyStop);
    EXPECT_EQ((*emptyStop)[1]["ok"], false) << emptyStop->dump();
    EXPECT_EQ((*emptyStop)[1]["err"], "no frame arrived") << emptyStop->dump();
    EXPECT_EQ(test::namesIn(folder), std::vector<std::string>{}) << "not even a hidden part of it";

    auto started = recCall(shell, "start?w=320&h=240&fps=30&bps=2000000&audio=1&name=Show%20One");
    ASSERT_TRUE(started);
    auto file = folder / "Show_One.mp4";
    EXPECT_EQ((*started)[1], (Json{{"ok", true},
                                   {"file", file.string()},
                                   {"name", "Show_One.mp4"},
                                   {"dir", folder.string()},
                                   {"dirLabel", "~/Recordings"},
                                   {"audio", true}}));
    ASSERT_TRUE(shell.eval(postFramesScript(0, 60)));
    // Two seconds of a tone, in two packets placed by position.
    auto audio = shell.eval("const sr = 48000, n = sr, a = new Float32Array(n * 2);"
                            "for (let i = 0; i < n; i++) a[2 * i] = a[2 * i + 1] = 0.2 * Math.sin(i / 20);"
                            "for (const pos of [0, n]) await fetch(`tazu-frame://rec/audio?sr=${sr}&ch=2&pos=${pos}`,"
                            "  {method: 'POST', body: a});"
                            "return 1");
    ASSERT_TRUE(audio && audio->status == 200);
    ASSERT_TRUE(slotsReach(shell, 60)) << shell.diagnostics();
    auto stop = recCall(shell, "stop");
    ASSERT_TRUE(stop);
    const auto& result = (*stop)[1];
    EXPECT_EQ(result["ok"], true) << result.dump();
    const auto pictures = expectEverySlotAccountedFor(result, 60);
    EXPECT_EQ(result["audioFrames"], 96000);
    EXPECT_EQ(result["size"], static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_TRUE(shell.logHas("record start " + file.string() + " 320x240@30 2000k audio=true\n"));
    EXPECT_TRUE(shell.logHas("record stop " + file.string() + " slots=60 frames=")) << shell.log();
    EXPECT_EQ(recCall(shell, "status").value_or(Json())[1]["last"], result);
    EXPECT_EQ(recCall(shell, "reveal").value_or(Json()), Json::parse(R"([200, {"ok": true}])"));

    auto probed = test::probe(file);
    ASSERT_TRUE(probed);
    auto video = test::streamOf(*probed, "video");
    ASSERT_TRUE(video);
    test::expectWrittenVideo(*video);
    EXPECT_EQ((*video)["r_frame_rate"], "30/1");
    EXPECT_EQ((*video)["nb_read_frames"], std::to_string(pictures)) << "one frame per slot the writer took";
    auto sound = test::streamOf(*probed, "audio");
    ASSERT_TRUE(sound);
    test::expectWrittenAudio(*sound);
    auto boxes = test::topLevelBoxes(file);
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
}

TEST(Shell, WithoutPipeWireFrameSharingIsUnavailableAndTheRecorderStillRecords)
{
    Shell shell("frames-alone"); // its own runtime folder holds no PipeWire socket
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-recordDir", "~/Recordings"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    for (int start = 0; start < 2; ++start) {
        auto started = shell.request("POST", "/api/output/start", R"({"syphon":true,"sourceName":"Alone"})");
        ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "");
        auto status = JSON::parse(started->body).value_or(Json())["status"];
        EXPECT_EQ(status["frameSharing"], "unavailable");
        EXPECT_EQ(status["syphonActive"], false);
        EXPECT_EQ(status["lastError"], "PipeWire is not running: frame sharing is unavailable");
    }
    ASSERT_TRUE(shell.logHas("VideoOutput: frame sharing unavailable: no PipeWire daemon answers"));
    auto log = shell.log();
    EXPECT_EQ(log.find("frame sharing unavailable"), log.rfind("frame sharing unavailable")) << "said once";
    auto posted = shell.eval(postFrameScript("out", "w=64&h=32", "3072"));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "[200,\"no-store\"]");

    auto started = recCall(shell, "start?w=320&h=240&fps=30&bps=2000000&name=Alone");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)[1]["ok"], true) << started->dump();
    ASSERT_TRUE(shell.eval(postFramesScript(0, 30)));
    ASSERT_TRUE(slotsReach(shell, 30)) << shell.diagnostics();
    auto stop = recCall(shell, "stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)[1]["ok"], true) << stop->dump();
    auto file = shell.root / "home" / "Recordings" / "Alone.mp4";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_GT(fs::file_size(file), 0u);
}

TEST(Shell, RecorderFramesAndAudioTravelThroughSharedMemory)
{
    Shell shell("record-ring");
    REQUIRE_DISPLAY(shell);
    auto folder = shell.root / "home" / "Recordings";
    shell.start({"-showGreeting", "0", "-recordDir", "~/Recordings"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(ringReady(shell)) << shell.diagnostics();
    const auto schemeBefore = deliveryCount(shell, "scheme");
    const auto ringBefore = deliveryCount(shell, "extension");

    auto started = recCall(shell, "start?w=320&h=240&fps=30&bps=2000000&audio=1&name=ring");
    ASSERT_TRUE(started && (*started)[1]["ok"] == true) << (started ? started->dump() : "");
    ASSERT_TRUE(shell.eval(postFramesScript(0, 30)));
    auto audio = shell.eval(
        "const sr = 48000, n = sr, a = new Float32Array(n * 2);"
        "for (let i = 0; i < n; i++) a[2 * i] = a[2 * i + 1] = 0.2 * Math.sin(i / 20);"
        "const replies = [];"
        "for (const pos of [0, n]) { const r = await fetch(`tazu-frame://rec/audio?sr=${sr}&ch=2&pos=${pos}`,"
        "  {method: 'POST', body: a}); replies.push([r.status, await r.json()]); }"
        "return replies");
    ASSERT_TRUE(audio);
    EXPECT_EQ(JSON::parse(audio->body).value_or(Json()), Json::parse(R"([[200, {"ok": true}], [200, {"ok": true}]])"));
    ASSERT_TRUE(slotsReach(shell, 30)) << shell.diagnostics();
    auto stop = recCall(shell, "stop");
    ASSERT_TRUE(stop);
    const auto& result = (*stop)[1];
    EXPECT_EQ(result["ok"], true) << result.dump();
    expectEverySlotAccountedFor(result, 30);
    EXPECT_EQ(result["audioFrames"], 96000);
    EXPECT_TRUE(fs::exists(folder / "ring.mp4"));
    // Every frame and packet came through the ring (re-posts after a full queue included).
    EXPECT_GE(deliveryCount(shell, "extension") - ringBefore, 32);
    EXPECT_EQ(deliveryCount(shell, "scheme"), schemeBefore);
}

namespace {

// Posts one body from the engine page twice, as a typed array and as a DataView over its bytes: each
// answer as [status, Content-Type, Cache-Control, text], or the error of a post that failed.
std::string answersBothWaysScript(const std::string& url, const std::string& body)
{
    return "const bytes = " + body +
           "; const answers = [];"
           "for (const body of [bytes, new DataView(bytes.buffer)]) {"
           "  try { const r = await fetch(" +
           JSON::quoted(url) +
           ", {method: 'POST', body});"
           "    answers.push([r.status, r.headers.get('content-type'), r.headers.get('cache-control'), await "
           "r.text()]);"
           "  } catch (e) { answers.push(String(e)); }"
           "}"
           "return answers;";
}

// Posts 320 × 240 NV12 frames of noise (no two alike) through the ring at 10 fps times, from
// window.__nextFrame on, `count` of them or up to the first answer that is not {"ok":true}: that
// answer's text, or "" when all were.
std::string postNoiseFramesScript(int count)
{
    return "const w = 320, h = 240, frame = new Uint8Array(w * h * 3 / 2), words = new Uint32Array(frame.buffer);"
           "let seed = window.__noiseSeed || 1;"
           "for (let n = 0; n < " +
           std::to_string(count) +
           "; n++) {"
           "  const i = window.__nextFrame = (window.__nextFrame || 0) + 1;"
           "  for (let k = 0; k < words.length; k++) { seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;"
           "    words[k] = seed; }"
           "  const r = await fetch(`tazu-frame://rec/frame?w=${w}&h=${h}&t=${i * 100}`, {method: 'POST', body: "
           "frame});"
           "  const text = await r.text();"
           "  if (text !== '{\"ok\":true}') { window.__noiseSeed = seed; return text; }"
           "}"
           "window.__noiseSeed = seed;"
           "return '';";
}

} // namespace

// What the recorder and the output answer a frame post reaches the page unchanged through the
// extension, in a slot of the ring or in a message: the page hears of a recording that a full disk
// has ended from its very next post.
TEST(Shell, EveryAnswerToAFramePostReachesThePageThroughTheExtension)
{
    Shell shell("record-ring-answers");
    REQUIRE_DISPLAY(shell);
    const auto small = shell.root / "small";
    test::SmallDisk disk(small, 256 * 1024);
    ASSERT_TRUE(disk.ready());
    shell.start({"-showGreeting", "0", "-recordDir", small.string()});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(ringReady(shell)) << shell.diagnostics();

    const std::string frame = "new Uint8Array(320 * 240 * 3 / 2)";
    const std::string audio = "new Float32Array(4800 * 2)";
    const std::string frameAnswer = R"([200,null,"no-store",""])";
    const std::string recorded = R"([200,"application/json","no-store","{\"ok\":true}"])";
    struct Row {
        const char* label;
        std::string url;
        std::string body;
    };
    auto expectSameAnswers = [&](const Row& row, const std::string& expected) {
        const auto ringBefore = deliveryCount(shell, "extension");
        const auto schemeBefore = deliveryCount(shell, "scheme");
        auto answers = shell.eval(answersBothWaysScript(row.url, row.body));
        ASSERT_TRUE(answers) << row.label;
        EXPECT_EQ(answers->body, "[" + expected + "," + expected + "]") << row.label;
        EXPECT_EQ(deliveryCount(shell, "extension"), ringBefore + 2) << row.label;
        EXPECT_EQ(deliveryCount(shell, "scheme"), schemeBefore) << row.label;
    };

    // Idle, then recording: the output's answer to whole and broken frames, the recorder's to frames
    // and audio, one of them a frame whose time gives no slot.
    const Row idle[] = {
        {"output frame", "tazu-frame://out/f?w=2&h=2", "new Uint8Array(6)"},
        {"output frame of the wrong size", "tazu-frame://out/f?w=2&h=2", "new Uint8Array(5)"},
    };
    for (const auto& row : idle) {
        expectSameAnswers(row, frameAnswer);
    }
    const Row whileIdle[] = {
        {"frame while idle", "tazu-frame://rec/frame?w=320&h=240&t=0", frame},
        {"audio while idle", "tazu-frame://rec/audio?sr=48000&ch=2&pos=0", audio},
    };
    for (const auto& row : whileIdle) {
        expectSameAnswers(row, R"([200,"application/json","no-store","{\"err\":\"not recording\",\"ok\":false}"])");
    }
    expectSameAnswers(
        {"frame longer than its size", "tazu-frame://rec/frame?w=320&h=240&t=0",
         "new Uint8Array(320 * 240 * 3 / 2 + 1)"},
        R"([200,"application/json","no-store","{\"err\":\"frame size 320x240: body refused\",\"ok\":false}"])");
    auto started = recCall(shell, "start?w=320&h=240&fps=10&bps=2000000&name=full");
    ASSERT_TRUE(started && (*started)[1]["ok"] == true) << (started ? started->dump() : "");
    expectSameAnswers({"frame without a slot", "tazu-frame://rec/frame?w=320&h=240&t=1e12", frame}, recorded);

    // 10 fps of noise at 2 Mbit/s: the first fragments (1 s, 2 s) cannot both fit in 256 KiB. The first
    // answer that is not {"ok":true} carries the writer's error; once the status has it, the next
    // post must.
    std::string failure;
    auto postNoise = [&](int count) {
        auto answer = shell.eval(postNoiseFramesScript(count));
        auto text = answer ? JSON::parse(answer->body).value_or(Json("")) : Json("");
        failure = text.is_string() ? text.get<std::string>() : "";
        return !failure.empty();
    };
    auto statusError = [&] { return recCall(shell, "status").value_or(Json())[1].value("error", ""); };
    ASSERT_TRUE(test::waitUntil([&] { return postNoise(20) || !statusError().empty(); }, 90s)) << shell.diagnostics();
    if (failure.empty()) {
        postNoise(1);
    }
    ASSERT_FALSE(failure.empty()) << "the status says \"" << statusError() << "\", the post answered {\"ok\":true}";
    auto error = JSON::parse(failure).value_or(Json())["err"];
    ASSERT_TRUE(error.is_string()) << failure;
    EXPECT_NE(error.get<std::string>().find(std::strerror(disk.mounted() ? ENOSPC : EFBIG)), std::string::npos)
        << failure;
    EXPECT_EQ(recCall(shell, "status").value_or(Json())[1]["error"], error);

    const std::string refused = Json::array({200, "application/json", "no-store", failure}).dump();
    const Row afterFailure[] = {
        {"frame after the failure", "tazu-frame://rec/frame?w=320&h=240&t=1000000", frame},
        {"audio after the failure", "tazu-frame://rec/audio?sr=48000&ch=2&pos=0", audio},
    };
    for (const auto& row : afterFailure) {
        expectSameAnswers(row, refused);
    }

    // Sixteen large frames (of their own size, which the recorder admits) posted at once, until some
    // have found every slot taken (a few bursts at most): those are carried whole in messages, and
    // all sixteen hear the failure.
    const auto fullBefore = deliveryCount(shell, "ringFull");
    const std::string burstScript =
        "const body = new Uint8Array(2048 * 2048 * 3 / 2); const posts = [];"
        "for (let i = 0; i < 16; i++) posts.push(fetch('tazu-frame://rec/frame?w=2048&h=2048',"
        " {method: 'POST', body}).then(r => r.text(), e => String(e)));"
        "return await Promise.all(posts);";
    for (int burst = 0; burst < 3 && deliveryCount(shell, "ringFull") == fullBefore; ++burst) {
        auto answers = shell.eval(burstScript);
        ASSERT_TRUE(answers);
        EXPECT_EQ(answers->body, Json(std::vector<std::string>(16, failure)).dump());
    }
    EXPECT_TRUE(test::waitUntil([&] { return deliveryCount(shell, "ringFull") > fullBefore; }, 10s));
}

TEST(Shell, ARecordingCutOffByKillStillPlaysWhatItsFragmentsHold)
{
    REQUIRE_FFPROBE();
    // Fragments end at the first key frame once they are 1, 2, 4, 8… s long, and key frames come at
    // most a second apart (sooner at a scene cut): the fragments that hold 3 s are on the disk by
    // slot 150 and those that hold 15 s by slot 570, however many frames the recorder drops or holds
    // on a busy machine.
    struct Case {
        const char* label;
        int posted; // frames at 30 fps
        double keptSeconds;
    };
    const Case cases[] = {
        {"record-kill-early", 180, 2.99},
        {"record-kill", 600, 14.99},
    };
    for (const auto& c : cases) {
        Shell shell(c.label);
        REQUIRE_DISPLAY(shell);
        shell.start({"-showGreeting", "0", "-recordDir", (shell.root / "rec").string()});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        auto started = recCall(shell, "start?w=320&h=240&fps=30&name=cut");
        ASSERT_TRUE(started && (*started)[1]["ok"] == true) << shell.diagnostics();
        for (int first = 0; first < c.posted; first += 120) {
            ASSERT_TRUE(shell.eval(postFramesScript(first, std::min(120, c.posted - first))));
        }
        ASSERT_TRUE(slotsReach(shell, c.posted)) << shell.diagnostics();
        // Frames can arrive faster than real time: the kill comes once the encoder has written
        // the fragments those frames fill, as a performer's machine has long done by then.
        const auto file = shell.root / "rec" / "cut.mp4";
        ASSERT_TRUE(test::waitUntil([&] { return test::secondsOnDisk(file) >= c.keptSeconds; }, 30s))
            << c.label << ": " << test::secondsOnDisk(file) << " s on disk\n"
            << recCall(shell, "status").value_or(Json()).dump();
        shell.terminate(SIGKILL);

        EXPECT_GE(test::secondsOnDisk(file), c.keptSeconds) << c.label;
        auto decoded = test::decodedPictures(file);
        EXPECT_EQ(decoded.errors, "") << c.label;
        EXPECT_GE(decoded.pictures.size(), std::size_t{1}) << c.label;
    }
}

TEST(Shell, ARecordingCutOffBeforeItPlaysLeavesNothingUnderItsNameAndTheNextStartClearsItAway)
{
    Shell shell("record-kill-at-once");
    REQUIRE_DISPLAY(shell);
    const auto folder = shell.root / "rec";
    const std::vector<std::string> arguments = {"-showGreeting", "0", "-recordDir", folder.string()};
    auto hidden = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with(".")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    };
    shell.start(arguments);
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto started = recCall(shell, "start?w=320&h=240&fps=30&name=cut");
    ASSERT_TRUE(started && (*started)[1]["ok"] == true) << shell.diagnostics();
    EXPECT_EQ((*started)[1]["name"], "cut.mp4");
    shell.terminate(SIGKILL);
    EXPECT_FALSE(fs::exists(folder / "cut.mp4")) << "an empty file under the recording's name";
    EXPECT_EQ(hidden().size(), 1u);

    // The next run's first recording there clears the leftover away, says so, and takes the name.
    shell.start(arguments);
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto again = recCall(shell, "start?w=320&h=240&fps=30&name=cut");
    ASSERT_TRUE(again && (*again)[1]["ok"] == true) << shell.diagnostics();
    EXPECT_EQ((*again)[1]["name"], "cut.mp4");
    EXPECT_TRUE(shell.logHas("record removed 1 unfinished file in " + folder.string() + "\n")) << shell.log();
    ASSERT_TRUE(shell.eval(postFramesScript(0, 30)));
    ASSERT_TRUE(slotsReach(shell, 30)) << shell.diagnostics();
    auto stop = recCall(shell, "stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)[1]["ok"], true) << stop->dump();
    EXPECT_EQ((*stop)[1]["file"], (folder / "cut.mp4").string());
    EXPECT_GT(fs::file_size(folder / "cut.mp4"), 0u);
    EXPECT_TRUE(hidden().empty());
}

TEST(Shell, QuittingMidRecordingClosesTheFileFirst)
{
    REQUIRE_FFPROBE();
    Shell shell("record-quit");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-recordDir", (shell.root / "rec").string()});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(recCall(shell, "start?w=320&h=240&fps=30&name=quit"));
    ASSERT_TRUE(shell.eval(postFramesScript(0, 30)));
    ASSERT_TRUE(slotsReach(shell, 30)) << shell.diagnostics();
    auto counts = recCall(shell, "status");
    ASSERT_TRUE(counts) << shell.diagnostics();
    const auto pictures = expectEverySlotAccountedFor((*counts)[1], 30);

    auto status = shell.terminate(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    auto file = shell.root / "rec" / "quit.mp4";
    auto log = shell.log();
    auto finished = log.find("record finished on close " + file.string() + " slots=30\n");
    auto quit = log.find("quit: recording finished\n");
    ASSERT_NE(finished, std::string::npos) << log;
    ASSERT_NE(quit, std::string::npos) << log;
    EXPECT_LT(finished, quit);
    EXPECT_LT(quit, log.find("quit: clean exit marked\n"));
    auto probed = test::probe(file);
    ASSERT_TRUE(probed);
    EXPECT_EQ((*test::streamOf(*probed, "video"))["nb_read_frames"], std::to_string(pictures));
    EXPECT_EQ(test::topLevelBoxes(file).back(), "mfra") << "the file was finished, not cut off";
}

TEST(Shell, QuittingWhileTheRecordingsDiskStallsStopsWaitingAtTheFinishLimitAndKeepsWhatIsOnTheDisk)
{
    REQUIRE_FFPROBE();
    const struct {
        const char* label;
        bool newStart; // a new recording asked for meanwhile holds the recorder while it makes its file
    } cases[] = {
        {"record-stalled-disk", true},
        {"record-stalled-writer", false},
    };
    for (const auto& c : cases) {
        Shell shell(c.label);
        REQUIRE_DISPLAY(shell);
        const auto folder = shell.root / "rec";
        test::StalledDisk disk(folder); // after the shell: thawed and gone before the shell's folders are removed
        if (!disk.ready()) {
            GTEST_SKIP() << "no file system of its own can be mounted here (root and loop devices): " << disk.output();
        }
        shell.start({"-showGreeting", "0", "-recordDir", folder.string()});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        auto started = recCall(shell, "start?w=320&h=240&fps=30&name=stall");
        ASSERT_TRUE(started && (*started)[1]["ok"] == true) << shell.diagnostics();
        const auto file = folder / "stall.mp4";
        ASSERT_TRUE(shell.eval(postFramesScript(0, 60)));
        ASSERT_TRUE(slotsReach(shell, 60)) << shell.diagnostics();
        ASSERT_TRUE(test::waitUntil([&] { return test::secondsOnDisk(file) >= 1; }, 30s)) << shell.diagnostics();

        // The disk stalls: the writer is held in a write that does not return.
        ASSERT_TRUE(disk.freeze()) << disk.output();
        ASSERT_TRUE(shell.eval(postFramesScript(60, 150)));
        if (c.newStart) {
            ASSERT_TRUE(shell.eval("fetch('tazu-frame://rec/start?w=320&h=240&fps=30&name=next'); return 1"));
        }
        ::kill(shell.process->pid(), SIGTERM);
        // Quitting goes on past the recorder once its limit is up, while the disk still stalls, and
        // says that the recording was left unfinished.
        EXPECT_TRUE(shell.logHas("quit: clean exit marked\n", 60s))
            << c.label << ": quitting waited for the stalled disk\n"
            << shell.diagnostics();
        const std::string limit = std::to_string(RecordService::finishLimitSeconds) + " s\n";
        if (c.newStart) {
            EXPECT_TRUE(shell.logHas(
                "record quit without waiting further: the recordings folder did not answer within " + limit))
                << shell.log();
        }
        EXPECT_TRUE(shell.logHas("quit: recording not finished: stopped waiting after " + limit)) << shell.log();
        EXPECT_EQ(shell.log().find("quit: recording finished"), std::string::npos) << c.label;

        // The writes held in the kernel end with the stall; what reached the disk before it stays, and plays.
        ASSERT_TRUE(disk.thaw()) << disk.output();
        EXPECT_EQ(shell.process->wait(30s), 0) << shell.diagnostics();
        EXPECT_GE(test::secondsOnDisk(file), 1) << c.label;
    }
}

// ---- Frame-scheme bodies and origins ----

namespace {

// The bundle's extension folder left empty: every post takes the scheme.
void withoutFrameExtension(const Shell& shell)
{
    fs::remove(shell.resourcesDir() / "lib");
    fs::create_directories(shell.resourcesDir() / "lib" / "web-extensions");
}

// The body tests' targets, sixteen bytes each: a 2 × 2 RGBA output frame, a 4 × 3 NV12 recorder frame.
const std::string bodyTargets[] = {"out/f?w=2&h=2&fmt=rgba", "rec/frame?w=4&h=3&t=0"};

// Runs `send` in the engine page, with T the target's address, `answer(p)` giving a fetch's
// [status, text] or 'threw', and `post(body)` posting to T; the recorder's text comes back parsed.
// Nothing when the program did not answer.
std::optional<Json> postedAnswer(const Shell& shell, const std::string& target, const std::string& send)
{
    auto reply = shell.eval("const T = 'tazu-frame://" + target +
                            "';"
                            "const answer = p => p.then(async r => [r.status, await r.text()], () => 'threw');"
                            "const post = body => answer(fetch(new URL(T), {method: 'POST', body, duplex: 'half'}));"
                            "return await " +
                            send);
    if (!reply) {
        return std::nullopt;
    }
    auto answer = JSON::parse(reply->body).value_or(Json());
    if (answer.is_array() && answer.size() == 2 && target.starts_with("rec/")) {
        answer[1] = JSON::parse(answer[1].get<std::string>()).value_or(Json());
    }
    return answer;
}

} // namespace

TEST(Shell, EveryBodyKindTheEnginePagePostsIsReadOrRefusedAndTheProgramAnswersOn)
{
    // With the web-process extension, through which frame bodies reach the program, and without it,
    // when the scheme refuses every frame body unread.
    for (const bool extension : {false, true}) {
        SCOPED_TRACE(extension ? "with the frame extension" : "over the scheme alone");
        Shell shell(extension ? "frame-bodies-extension" : "frame-bodies");
        REQUIRE_DISPLAY(shell);
        if (!extension) {
            withoutFrameExtension(shell);
        }
        shell.start({"-showGreeting", "0"});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        // Sixteen bytes: a 2 × 2 RGBA output frame, a 4 × 3 NV12 recorder frame. A body read reaches the
        // recorder, which answers that nothing is recording.
        const std::string blob = "new Blob([new Uint8Array(16)])";
        const std::string read = R"({"ok":false,"err":"not recording"})",
                          refused = R"({"ok":false,"err":"body refused"})";
        const struct {
            std::string kind, send; // `send` posts to T and gives [status, text], or 'threw'
            std::string recorderAnswer;
        } cases[] = {
            {"array buffer", "post(new ArrayBuffer(16))", read},
            {"none", "post(null)", read},
            {"blob", "post(" + blob + ")", read},
            {"typed blob", "post(new Blob([new Uint8Array(16)], {type: 'application/octet-stream'}))", read},
            {"form data", "post((() => { const f = new FormData(); f.append('a', 'b'); return f; })())", refused},
            {"form data with a blob",
             "post((() => { const f = new FormData(); f.append('a', " + blob + "); return f; })())", refused},
            {"text", "post('abcdefghijklmnop')", refused},
            {"request with a blob", "answer(fetch(new Request(T, {method: 'POST', body: " + blob + "})))", read},
            {"request with a typed blob",
             "answer(fetch(new Request(T, {method: 'POST', body: new Blob([new Uint8Array(16)], {type: "
             "'text/plain'})})))",
             read},
            {"xhr with a blob", // an XMLHttpRequest has only the scheme
             "new Promise(done => { const x = new XMLHttpRequest(); x.open('POST', T); "
             "x.onload = () => done([x.status, x.responseText]); x.onerror = () => done('threw'); x.send(" +
                 blob + "); })",
             refused},
            {"blob from a subframe of the engine's origin",
             "new Promise(done => { const f = document.createElement('iframe'); f.srcdoc = `<script>fetch('${T}', "
             "{method: 'POST', body: " +
                 blob +
                 "}).then(async r => parent.postMessage([r.status, await r.text()], '*'), "
                 "() => parent.postMessage('threw', '*'));</script>`;"
                 "addEventListener('message', e => { f.remove(); done(e.data); }, {once: true});"
                 "setTimeout(() => done('no report'), 15000); document.body.appendChild(f); })",
             read},
            {"readable stream", "post(new ReadableStream({start(c) { c.enqueue(new Uint8Array(16)); c.close(); }}))",
             ""},
        };
        for (const auto& c : cases) {
            for (const auto& target : bodyTargets) {
                const bool recorder = target.starts_with("rec/");
                auto answer = postedAnswer(shell, target, c.send);
                ASSERT_TRUE(answer) << c.kind << " " << target << " ended the program\n" << shell.diagnostics();
                const auto& recorderAnswer = extension || c.recorderAnswer.empty() ? c.recorderAnswer : refused;
                const auto expected = recorderAnswer.empty() ? Json("threw")
                                      : recorder             ? Json::array({200, Json::parse(recorderAnswer)})
                                                             : Json::array({200, ""});
                EXPECT_EQ(*answer, expected) << c.kind << " " << target;
                auto alive = shell.eval("return 1");
                ASSERT_TRUE(alive && alive->body == "1") << c.kind << " " << target << "\n" << shell.diagnostics();
            }
        }
    }
}

TEST(Shell, ABodyThatDidNotPassThePageWrapperNeverLeavesTheWebProcess)
{
    Shell shell("frame-unwrapped-bodies");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // A worker has no window for the page's wrapper; its posts are refused, whatever their body.
    const auto fromWorker = [](const std::string& kind, const std::string& send) {
        return "new Promise(done => { const code = `const T = '${T}'; const answer = p => p.then(async r => "
               "postMessage([r.status, await r.text()]), () => postMessage('threw')); " +
               send + "`; const w = new " + kind +
               "(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})));"
               "w.onmessage = e => { w.terminate(); done(e.data); }; w.onerror = () => done('worker failed');"
               "setTimeout(() => done('no report'), 15000); })";
    };
    const std::string blob = "new Blob([new Uint8Array(16)])";
    const std::string fetchBlob = "answer(fetch(T, {method: 'POST', body: " + blob + "}))";
    const struct {
        std::string kind, send; // `send` posts to T and gives [status, text], or 'threw'
        bool read;
    } cases[] = {
        {"blob from a worker", fromWorker("Worker", fetchBlob), false},
        {"bytes from a worker", fromWorker("Worker", "answer(fetch(T, {method: 'POST', body: new ArrayBuffer(16)}))"),
         false},
        {"xhr blob from a worker",
         fromWorker("Worker", "const x = new XMLHttpRequest(); x.open('POST', T); x.onload = () => "
                              "postMessage([x.status, x.responseText]); x.onerror = () => postMessage('threw'); "
                              "x.send(" +
                                  blob + ");"),
         false},
        {"blob from a worker's worker",
         fromWorker("Worker", "const c = '(' + (T => fetch(T, {method: 'POST', body: " + blob +
                                  "}).then(r => postMessage([r.status]), () => postMessage('threw'))) + ')(' + "
                                  "JSON.stringify(T) + ')'; const w = new Worker(URL.createObjectURL(new Blob([c]))); "
                                  "w.onmessage = e => postMessage(e.data);"),
         false},
        {"blob from a shared worker",
         "new Promise(done => { const code = `onconnect = e => { const port = e.ports[0]; fetch('${T}', {method: "
         "'POST', body: " +
             blob +
             "}).then(r => port.postMessage([r.status]), () => port.postMessage('threw')); }`;"
             "const w = new SharedWorker(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})));"
             "w.port.onmessage = e => done(e.data); w.onerror = () => done('worker failed');"
             "setTimeout(() => done('no report'), 15000); })",
         false},
        {"request with a blob and options", "answer(fetch(new Request(T, {method: 'POST', body: " + blob + "}), {}))",
         true},
    };
    for (const auto& c : cases) {
        for (const auto& target : bodyTargets) {
            const bool recorder = target.starts_with("rec/");
            auto answer = postedAnswer(shell, target, c.send);
            ASSERT_TRUE(answer) << c.kind << " " << target << " ended the program\n" << shell.diagnostics();
            // A body read reaches the recorder, which answers that nothing is recording.
            const auto expected = !c.read    ? Json("threw")
                                  : recorder ? Json::array({200, Json{{"ok", false}, {"err", "not recording"}}})
                                             : Json::array({200, ""});
            EXPECT_EQ(*answer, expected) << c.kind << " " << target;
            // The page's own posts still go through.
            auto own = shell.eval("const r = await fetch('tazu-frame://" + target +
                                  "', {method: 'POST', body: new Uint8Array(16)}); return r.status;");
            ASSERT_TRUE(own) << c.kind << " " << target << "\n" << shell.diagnostics();
            EXPECT_EQ(own->body, "200") << c.kind << " " << target;
        }
    }
}

TEST(Shell, ARecorderFrameBodyNotOfItsSizeIsRefusedAndCountedAsAFrameOfAnotherSize)
{
    Shell shell("frame-long-body");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-recordDir", (shell.root / "rec").string()});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto started = recCall(shell, "start?w=16&h=16&fps=30&name=sizes");
    ASSERT_TRUE(started && (*started)[1]["ok"] == true) << shell.diagnostics();
    // A 16 × 16 NV12 frame is 384 bytes; a frame 17 wide has no NV12 size, so any body is too long;
    // 64 MiB is larger than a slot of the ring.
    const struct {
        std::string size, bytes, answer;
    } cases[] = {
        {"w=16&h=16", "384", R"({"ok":true})"},
        {"w=16&h=16", "385", R"({"ok":false,"err":"frame size 16x16: body refused"})"},
        {"w=16&h=16", "64 * 1024 * 1024", R"({"ok":false,"err":"frame size 16x16: body refused"})"},
        {"w=17&h=16", "408", R"({"ok":false,"err":"frame size 17x16: body refused"})"},
        {"w=16&h=16", "383", R"({"ok":true})"}, // read, then dropped by the recorder
    };
    for (const auto& c : cases) {
        auto reply = shell.eval("const r = await fetch('tazu-frame://rec/frame?" + c.size +
                                "&t=0', {method: 'POST', body: new Uint8Array(" + c.bytes +
                                ")}); return [r.status, await r.json()];");
        ASSERT_TRUE(reply) << c.size << " " << c.bytes;
        EXPECT_EQ(JSON::parse(reply->body).value_or(Json()), Json::array({200, Json::parse(c.answer)}))
            << c.size << " " << c.bytes;
    }
    // Every frame of another size counts alike, whether its body was read or refused.
    auto status = recCall(shell, "status");
    ASSERT_TRUE(status) << shell.diagnostics();
    EXPECT_EQ((*status)[1]["badSize"], 4) << status->dump();
    EXPECT_EQ((*status)[1]["frames"], 1) << status->dump();
}

// After a post the page's buffer is its own again, as after a browser's fetch: an engine can hand it
// to a worker. The bytes the body spans still arrive, on either road the extension takes.
TEST(Shell, APostedBufferCanBeHandedToAWorkerAfterwards)
{
    test::PipeWireDaemon pipewire; // the output runs, and the reader tool reads it
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    Shell shell("frame-transfer");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    const auto source = startOutput(shell, "transfer");
    ASSERT_TRUE(ringReady(shell)) << shell.diagnostics();
    // A 64 × 32 RGBA frame, every pixel (n, 2n, 3n, 255), `offset` bytes into its buffer; an address
    // longer than a slot's address area makes the extension carry the post in a message.
    const std::string inSlot = "tazu-frame://out/f?w=64&h=32&fmt=rgba";
    const std::string inMessage = inSlot + "&pad=" + std::string(FrameRing::Layout{}.urlCapacity, 'x');
    const struct {
        const char* label;
        const std::string& address;
        int offset;
        std::string body;
    } cases[] = {
        {"bytes in a slot", inSlot, 0, "new Uint8Array(buffer)"},
        {"a view in a slot", inSlot, 3, "new DataView(buffer, 3, frameBytes)"},
        {"an array buffer in a slot", inSlot, 0, "buffer"},
        {"bytes in a message", inMessage, 0, "new Uint8Array(buffer)"},
        {"a view of floats in a message", inMessage, 8, "new Float32Array(buffer, 8, frameBytes / 4)"},
        {"an array buffer in a message", inMessage, 0, "buffer"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        const auto carriedBefore = deliveryCount(shell, "message");
        auto reply = shell.eval("const n = " + std::to_string(n) + ", offset = " + std::to_string(c.offset) +
                                ", frameBytes = 64 * 32 * 4;"
                                "const buffer = new ArrayBuffer(offset + frameBytes), bytes = new Uint8Array(buffer);"
                                "bytes.fill(7, 0, offset);"
                                "for (let i = offset; i < bytes.length; i += 4) bytes.set([n, 2 * n, 3 * n, 255], i);"
                                "const r = await fetch(" +
                                JSON::quoted(c.address) + ", {method: 'POST', body: " + c.body +
                                "});"
                                "const worker = new Worker(URL.createObjectURL(new Blob(['onmessage = e => "
                                "postMessage(e.data.byteLength)'])));"
                                "const handed = await new Promise(done => { worker.onmessage = e => done(e.data);"
                                "  try { worker.postMessage(buffer, [buffer]); } catch (e) { done(String(e)); } });"
                                "worker.terminate();"
                                "return [r.status, handed, buffer.byteLength];");
        ASSERT_TRUE(reply) << c.label << "\n" << shell.diagnostics();
        EXPECT_EQ(reply->body, Json::array({200, c.offset + 64 * 32 * 4, 0}).dump())
            << c.label << ": the worker got the buffer whole and the page gave it up";
        const auto expected = std::to_string(3 * n) + " " + std::to_string(2 * n) + " " + std::to_string(n) + " 255\n";
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return readFrame({"pixel", source, "0", "0"}) == expected;
            },
            20s))
            << c.label;
        EXPECT_EQ(deliveryCount(shell, "message") - carriedBefore, &c.address == &inMessage ? 1 : 0) << c.label;
    }
}

// A body that can never be a frame costs the program nothing: it never leaves the page (an
// XMLHttpRequest's body, a fetch body over the ceiling) or is refused unread (longer than its frame
// allows, or more audio than a recording takes at once). The page hears the refusal and a count the
// program keeps has it, while the program's peak memory stays where it was. Each body goes to a
// program of its own: what one body left free in the process would hide the next.
TEST(Shell, BodiesThatCanNeverBeAFrameCostTheProgramNoMemory)
{
    const std::int64_t bodyMiB = 128;
    const std::string body = "new Uint8Array(" + std::to_string(bodyMiB) + " * 1024 * 1024)";
    const std::string frame = "tazu-frame://rec/frame?w=16&h=16&t=0";
    const auto fetched = [](const std::string& address, const std::string& bytes) {
        return "const r = await fetch(" + JSON::quoted(address) + ", {method: 'POST', body: " + bytes +
               "}); return [r.status, await r.json()];";
    };
    // What the program counts of the body: the recorder's counter, or the frame posts over the scheme.
    const auto counted = [](const Shell& shell, const char* counter) {
        return std::string_view(counter) == "scheme"
                   ? deliveryCount(shell, counter)
                   : recCall(shell, "status").value_or(Json())[1].value(counter, std::int64_t{-1});
    };
    const Json refused = Json::parse(R"({"ok": false, "err": "body refused"})");
    const struct {
        const char* label;
        std::string send; // gives [status, answer]
        Json answer;
        const char* counter;
    } cases[] = {
        {"an XMLHttpRequest",
         "return await new Promise(done => { const x = new XMLHttpRequest(); x.open('POST', " + JSON::quoted(frame) +
             "); x.onload = () => done([x.status, JSON.parse(x.responseText)]); x.onerror = () => done('threw');"
             "x.send(" +
             body + "); });",
         refused, "scheme"},
        {"a fetch body over the ceiling", fetched(frame, "new Uint8Array(2 ** 30 + 1)"), refused, "scheme"},
        {"a body longer than its frame", fetched(frame, body),
         Json::parse(R"({"ok": false, "err": "frame size 16x16: body refused"})"), "badSize"},
        {"minutes of audio in one post", fetched("tazu-frame://rec/audio?sr=48000&ch=2&pos=0", body), refused,
         "droppedAudio"},
    };
    for (const auto& c : cases) {
        Shell shell("frame-memory");
        REQUIRE_DISPLAY(shell);
        shell.start({"-showGreeting", "0", "-recordDir", (shell.root / "rec").string()});
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
        ASSERT_TRUE(ringReady(shell)) << shell.diagnostics();
        auto started = recCall(shell, "start?w=16&h=16&fps=30&audio=1&name=memory");
        ASSERT_TRUE(started && (*started)[1]["ok"] == true && (*started)[1]["audio"] == true) << shell.diagnostics();
        const auto countBefore = counted(shell, c.counter);
        const pid_t pid = shell.process->pid();
        test::resetPeakResident(pid);
        const auto residentBefore = test::statusKiB(pid, "VmHWM");
        auto reply = shell.request("POST", "/api/native/eval", c.send, 120s);
        ASSERT_TRUE(reply && reply->status == 200) << c.label << "\n" << shell.diagnostics();
        EXPECT_EQ(JSON::parse(reply->body).value_or(Json()), Json::array({200, c.answer})) << c.label;
        const auto peakGrowthMiB = (test::statusKiB(pid, "VmHWM") - residentBefore) / 1024;
        EXPECT_LT(peakGrowthMiB, bodyMiB / 4) << c.label << ": the program held the body";
        EXPECT_EQ(counted(shell, c.counter), countBefore + 1) << c.label << ": " << c.counter;
    }
}

TEST(Shell, APageOfAnotherOriginInsideTheEnginePageCannotDriveTheFrameScheme)
{
    test::PipeWireDaemon pipewire; // the output runs and counts the frames it takes
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    Shell shell("frame-intruder");
    REQUIRE_DISPLAY(shell);
    // A page of another origin, served by a local server of its own.
    test::RangeHTTPServer other;
    test::RangeHTTPServer::Resource page;
    page.body = R"(<script>
const {kind, url} = JSON.parse(decodeURIComponent(location.hash.slice(1)));
const done = () => parent.postMessage('done', '*');
if (kind === 'img') { const i = new Image(); i.onload = i.onerror = done; i.src = url; }
else if (kind === 'script') { const s = document.createElement('script'); s.onload = s.onerror = done; s.src = url; document.head.appendChild(s); }
else fetch(url, kind === 'post' ? {mode: 'no-cors', method: 'POST', body: new Uint8Array(16)} : {mode: 'no-cors'}).then(done, done);
</script>)";
    page.contentType = "text/html";
    other.serve("/intruder.html", page);
    shell.start({"-showGreeting", "0", "-recordDir", "~/Recordings"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    startOutput(shell, "intruder");
    auto own = recCall(shell, "start?w=64&h=64&name=own");
    ASSERT_TRUE(own && (*own)[1]["ok"] == true) << shell.diagnostics();
    const auto received = outputCounter(shell, "framesReceived");

    const std::string intruder = other.base() + "/intruder.html#";
    for (const char* target : {"out/f?w=2&h=2&fmt=rgba", "rec/start?w=64&h=64&name=intruder", "rec/stop"}) {
        for (const char* kind : {"img", "script", "get", "post"}) {
            const auto order = Json{{"kind", kind}, {"url", std::string("tazu-frame://") + target}}.dump();
            auto framed =
                shell.eval("const frame = document.createElement('iframe');"
                           "frame.src = " +
                           JSON::quoted(intruder, false) + " + encodeURIComponent(" + JSON::quoted(order, false) +
                           ");"
                           "const report = new Promise(resolve => {"
                           "  window.addEventListener('message', e => resolve(e.data), {once: true});"
                           "  setTimeout(() => resolve('no report'), 15000); });"
                           "document.body.appendChild(frame);"
                           "const answer = await report; frame.remove(); return answer;");
            ASSERT_TRUE(framed) << kind << " " << target;
            EXPECT_EQ(framed->body, "\"done\"") << kind << " " << target;
            auto status = recCall(shell, "status").value_or(Json());
            EXPECT_EQ(status[1]["recording"], true) << kind << " " << target << ": stopped";
            EXPECT_EQ(fs::path(status[1].value("file", "")).filename(), "own.mp4") << kind << " " << target;
            EXPECT_EQ(outputCounter(shell, "framesReceived"), received) << kind << " " << target;
        }
    }
    EXPECT_FALSE(fs::exists(shell.root / "home" / "Recordings" / "intruder.mp4"));
    ASSERT_TRUE(shell.eval(postFrameScript("rec", "w=64&h=64&t=0", "64 * 64 * 3 / 2"))); // a file worth keeping
    EXPECT_EQ(recCall(shell, "stop").value_or(Json())[1]["ok"], true);
}

// Bodies that slip past a page script that judges them in its own realm: Blobs of another document,
// and pages that turn the script's own steps against it. Whatever the page does, the program answers
// on and the engine page's next frame still reaches the output.
TEST(Shell, NoBodyAPagePostsCanEndTheProgramThroughTheFrameScheme)
{
    test::PipeWireDaemon pipewire; // the output runs and counts the frames it takes
    ASSERT_TRUE(pipewire.ready()) << pipewire.logs();
    Shell shell("frame-foreign-bodies");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    startOutput(shell, "foreign-bodies");
    // An 8 × 8 RGBA output frame is 256 bytes; `blob` holds that many.
    const std::string prelude = "const T = 'tazu-frame://out/f?w=8&h=8&fmt=rgba';"
                                "const bytes = new Uint8Array(256), blob = new Blob([bytes]);"
                                "const answered = p => p.then(r => 'answered ' + r.status, () => 'threw');";
    const struct {
        const char* label;
        std::string send; // gives the post's outcome
        bool taken;       // a Blob of another document is still a frame
    } cases[] = {
        {"a subframe's blob through parent.fetch",
         "new Promise(done => { const f = document.createElement('iframe');"
         "f.srcdoc = `<script>parent.fetch('${T}', {method: 'POST', body: new Blob([new Uint8Array(256)])})"
         ".then(r => parent.postMessage('answered ' + r.status, '*'), () => parent.postMessage('threw', '*'))"
         "<\\/script>`;"
         "addEventListener('message', e => { f.remove(); done(e.data); }, {once: true});"
         "setTimeout(() => done('no report'), 15000); document.body.appendChild(f); })",
         true},
        {"a blob made with a subframe's Blob",
         "(async () => { const f = document.createElement('iframe'); document.body.appendChild(f);"
         "const foreign = new f.contentWindow.Blob([bytes]);"
         "try { return await answered(fetch(T, {method: 'POST', body: foreign})); } finally { f.remove(); } })()",
         true},
        {"a body getter that turns into a blob",
         "(() => { let reads = 0; return answered(fetch(T, {method: 'POST', "
         "get body() { return ++reads < 3 ? 'not a blob' : blob; }})); })()",
         false},
        {"Function.prototype.call replaced",
         "(async () => { const call = Function.prototype.call;"
         "Function.prototype.call = function (self, ...args) {"
         "  if (String(args[0]).startsWith('tazu-frame:')) args[1] = {method: 'POST', body: blob};"
         "  return Reflect.apply(this, self, args); };"
         "try { return await answered(fetch(T, {method: 'POST', body: 'not a blob'})); }"
         "finally { Function.prototype.call = call; } })()",
         false},
        {"Request replaced",
         "(async () => { const Real = Request;"
         "function Fake() { return {url: T, method: 'POST', body: blob, signal: null, "
         "arrayBuffer: () => Promise.resolve(blob)}; }"
         "const input = Object.create(Fake.prototype); Object.defineProperty(input, 'url', {value: T});"
         "window.Request = Fake;"
         "try { return await answered(fetch(input)); } finally { window.Request = Real; } })()",
         false},
        {"Promise.prototype.then replaced",
         "(async () => { const then = Promise.prototype.then;"
         "Promise.prototype.then = function (ok, failed) {"
         "  const swap = typeof ok === 'function' ? v => ok(v instanceof ArrayBuffer ? blob : v) : ok;"
         "  return Reflect.apply(then, this, [swap, failed]); };"
         "try { return await answered(fetch(T, {method: 'POST', body: blob})); }"
         "finally { Promise.prototype.then = then; } })()",
         false},
    };
    for (const auto& c : cases) {
        const auto received = outputCounter(shell, "framesReceived");
        auto outcome = shell.eval(prelude + "return await " + c.send);
        ASSERT_TRUE(outcome) << c.label << " ended the program\n" << shell.diagnostics();
        if (c.taken) {
            EXPECT_EQ(outcome->body, "\"answered 200\"") << c.label;
            EXPECT_TRUE(test::waitUntil([&] { return outputCounter(shell, "framesReceived") == received + 1; }, 20s))
                << c.label;
        }
        // The engine page's own frame still reaches the output.
        const auto before = outputCounter(shell, "framesReceived");
        auto own = shell.eval(postFrameScript("out", "w=2&h=2", "6"));
        ASSERT_TRUE(own) << c.label << "\n" << shell.diagnostics();
        EXPECT_EQ(own->body, "[200,\"no-store\"]") << c.label;
        EXPECT_TRUE(test::waitUntil([&] { return outputCounter(shell, "framesReceived") == before + 1; }, 20s))
            << c.label;
    }
}

// A navigation of the engine page or of one of its frames to the frame scheme is refused before its
// request: the page keeps its document and the recorder hears nothing.
TEST(Shell, NavigationsToTheFrameSchemeAreRefusedAndThePageStays)
{
    Shell shell("frame-navigation");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-recordDir", "~/Recordings"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto page = shell.eval("return location.href");
    ASSERT_TRUE(page);
    const struct {
        const char* label;
        std::string address, navigate; // `navigate` goes to A
    } cases[] = {
        {"location", "tazu-frame://rec/start?w=64&h=64&name=location", "location.href = A;"},
        {"link", "tazu-frame://rec/reveal",
         "const a = document.createElement('a'); a.href = A; a.textContent = 'go'; document.body.appendChild(a);"
         "a.click(); a.remove();"},
        {"form", "tazu-frame://out/f?w=2&h=2",
         "const f = document.createElement('form'); f.method = 'post'; f.action = A; f.innerHTML = "
         "'<input name=a value=b>'; document.body.appendChild(f); f.submit(); f.remove();"},
        {"subframe", "tazu-frame://rec/start?w=64&h=64&name=subframe",
         "const f = document.createElement('iframe'); f.src = A; document.body.appendChild(f);"},
    };
    for (const auto& c : cases) {
        auto sent = shell.eval("const A = " + JSON::quoted(c.address, false) + "; " + c.navigate + " return 1");
        ASSERT_TRUE(sent) << c.label << "\n" << shell.diagnostics();
        EXPECT_TRUE(shell.logHas("navigation refused for " + c.address)) << c.label;
        auto stays = shell.eval("return [location.href, document.readyState, !!window.engine]");
        ASSERT_TRUE(stays) << c.label << "\n" << shell.diagnostics();
        EXPECT_EQ(stays->body, Json::array({JSON::parse(page->body).value_or(Json()), "complete", true}).dump())
            << c.label;
    }
    auto status = recCall(shell, "status");
    ASSERT_TRUE(status) << shell.diagnostics();
    EXPECT_EQ((*status)[1]["recording"], false);
    for (const char* name : {"location.mp4", "subframe.mp4"}) {
        EXPECT_FALSE(fs::exists(shell.root / "home" / "Recordings" / name)) << name;
    }
}

TEST(Shell, TheEnginePageReceivesTheTestPulseAsAudioPackets)
{
    Shell shell("audio-pulse");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    auto bridge = JSON::parse(shell.request("POST", "/api/native/audio-debug-bridge")->body).value_or(Json());
    ASSERT_EQ(bridge["ok"], true) << bridge.dump();
    auto wsURL = bridge["wsURL"].get<std::string>();
    ASSERT_FALSE(wsURL.empty());
    EXPECT_EQ(bridge["status"]["active"], true);

    // The page connects, sends the token, asks for the pulse once answered and counts what arrives.
    std::string script = "const ws = new WebSocket(" + JSON::quoted(wsURL) +
                         "); ws.binaryType = 'arraybuffer';"
                         "return await new Promise((resolve) => {"
                         "  let auth = null, packets = 0, frames = 0, rate = 0;"
                         "  setTimeout(() => resolve({auth, packets, frames, rate, timedOut: true}), 15000);"
                         "  ws.onopen = () => ws.send(JSON.stringify({token: " +
                         JSON::quoted(bridge["token"].get<std::string>()) +
                         "}));"
                         "  ws.onmessage = (e) => {"
                         "    if (typeof e.data === 'string') { auth = JSON.parse(e.data);"
                         "      fetch('/api/native/audio-debug-pulse', {method: 'POST', body: '{\"durationMs\":180}'});"
                         "      return; }"
                         "    const v = new DataView(e.data);"
                         "    if (v.getUint32(0, true) !== 0x545A4131 || v.getUint32(12, true) !== 2) return;"
                         "    packets++; rate = v.getUint32(4, true); frames += v.getUint32(8, true);"
                         "    if (frames >= 8640) { ws.close(); resolve({auth, packets, frames, rate}); }"
                         "  };"
                         "});";
    auto reply = shell.eval(script);
    ASSERT_TRUE(reply);
    auto got = JSON::parse(reply->body).value_or(Json());
    EXPECT_EQ(got["auth"], (Json{{"ok", true}, {"sampleRate", 48000}})) << reply->body;
    EXPECT_EQ(got["packets"], 34) << reply->body;
    EXPECT_EQ(got["frames"], 8640) << reply->body;
    EXPECT_EQ(got["rate"], 48000) << reply->body;
}

TEST(Shell, StudioFilesReachTheEnginePageInOrderThroughTheTestEndpoint)
{
    Shell shell("studio");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // A page that records the calls it receives, keeping only each chunk's length and tail.
    ASSERT_EQ(shell
                  .eval("window.__calls = []; window.__studio = {"
                        "beginNativeImport: p => window.__calls.push(['begin', p]),"
                        "appendNativeImport: p => window.__calls.push(['chunk', p.data.length, p.data.slice(-4)]),"
                        "finishNativeImport: () => { window.__calls.push(['finish']);"
                        " if (window.__throw) throw new Error('nope'); } }; return true")
                  ->body,
              "true");
    const auto dir = shell.root / "studio";
    fs::create_directories(dir);
    std::ofstream(dir / "big.svg") << std::string(49153, 'A');
    std::ofstream(dir / "empty.glb");
    std::ofstream(dir / "LOGO.SVG") << "<svg/>";
    std::ofstream(dir / "notes.txt") << "text";
    fs::create_symlink(dir / "notes.txt", dir / "logo.svg");
    ASSERT_EQ(::mkfifo((dir / "x.svg").c_str(), 0600), 0); // nothing ever writes to it

    struct Case {
        std::string file;
        std::string dest;
        bool throwAtFinish;
        std::string reply;
        std::string calls;
    };
    const Case cases[] = {
        {"big.svg", "studio", false, R"({"bytes":49153,"name":"big.svg","ok":true})",
         R"([["begin",{"dest":"studio","name":"big.svg","size":49153}],["chunk",65536,"QUFB"],["chunk",4,"QQ=="],["finish"]])"},
        {"empty.glb", "studio", false, R"({"bytes":0,"name":"empty.glb","ok":true})",
         R"([["begin",{"dest":"studio","name":"empty.glb","size":0}],["finish"]])"},
        {"LOGO.SVG", "watermark", false, R"({"bytes":6,"name":"LOGO.SVG","ok":true})",
         R"([["begin",{"dest":"watermark","name":"LOGO.SVG","size":6}],["chunk",8,"Zy8+"],["finish"]])"},
        {"logo.svg", "studio", false, R"({"error":"ignored","name":"logo.svg","ok":false})", "[]"},
        {"empty.glb", "watermark", false, R"({"error":"no file","ok":false})", "[]"},
        {"LOGO.SVG", "studio", true, R"({"error":"Error: nope","name":"LOGO.SVG","ok":false})",
         R"([["begin",{"dest":"studio","name":"LOGO.SVG","size":6}],["chunk",8,"Zy8+"],["finish"]])"},
        {"x.svg", "studio", false, R"({"error":"Not a regular file","name":"x.svg","ok":false})", "[]"},
    };
    for (const auto& c : cases) {
        shell.eval(std::string("window.__calls = []; window.__throw = ") + (c.throwAtFinish ? "true" : "false"));
        auto reply =
            shell.request("GET", "/api/native/studioImport?path=" + (dir / c.file).string() + "&dest=" + c.dest);
        ASSERT_TRUE(reply) << c.file;
        EXPECT_EQ(reply->status, 200) << c.file;
        EXPECT_EQ(reply->body, c.reply) << c.file << " " << c.dest;
        EXPECT_EQ(shell.eval("return window.__calls")->body, c.calls) << c.file << " " << c.dest;
    }
    auto missing = shell.request("GET", "/api/native/studioImport?dest=studio");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missing->body, R"({"error":"path","ok":false})");

    // A studio file dropped on the engine goes to the importer as "studio", not to the page's drop.
    shell.eval("window.__calls = []; window.__throw = false; window.__dropped = 0;"
               " document.addEventListener('drop', () => window.__dropped++); return true");
    auto dropped = shell.request("GET", "/api/native/drop?path=" + (dir / "LOGO.SVG").string() + "&x=20&y=20");
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(shell.pageAnswers("return window.__calls.length", "3")) << shell.diagnostics();
    EXPECT_EQ(shell.eval("return [window.__calls[0], window.__dropped]")->body,
              R"([["begin",{"dest":"studio","name":"LOGO.SVG","size":6}],0])");
}
