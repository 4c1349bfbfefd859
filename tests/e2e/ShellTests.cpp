// The whole program under a virtual display (Xvfb): private home and XDG folders, free loopback
// ports, the test endpoints switched on with "-debugHooks 1". Each test starts its own display and
// its own TAZU and reads what a user or the engine page would see: the log, the show-state file,
// the pages through the eval endpoint, the exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/Files.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/RawHTTPClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/text/JSON.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::readFile;
using test::Subprocess;
namespace fs = std::filesystem;

namespace {

const std::string tazuProgram = std::string(TAZU_BINARY_DIR) + "/app/tazu";

bool onPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A virtual display of one 1920 × 1080 screen, on a display number the server picks itself.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        server_ = std::make_unique<Subprocess>(std::vector<std::string>{
            "Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
        // Xvfb may warn first; the display number is the line of digits.
        while (auto line = server_->readLine(20s)) {
            if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
                name = ":" + *line;
                break;
            }
        }
    }
    std::string name; // empty when the server did not start
private:
    std::unique_ptr<Subprocess> server_;
};

// One TAZU with private folders. The Secret Service is out of reach unless a test brings its own.
class Shell {
public:
    explicit Shell(const std::string& label)
        : root(fs::temp_directory_path() / ("tazu-shell-" + label + "-" + std::to_string(::getpid())))
    {
        fs::remove_all(root);
        for (const char* sub : {"home", "config", "state", "data", "cache", "run"}) {
            fs::create_directories(root / sub);
        }
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        httpPort = test::freePort();
        relayPort = test::freePort();
    }

    ~Shell()
    {
        process.reset();
        // The web views' processes may still be leaving files as they end; a destructor must not throw.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::vector<std::string> environment() const
    {
        return {"HOME=" + (root / "home").string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_STATE_HOME=" + (root / "state").string(),
                "XDG_DATA_HOME=" + (root / "data").string(),
                "XDG_CACHE_HOME=" + (root / "cache").string(),
                "XDG_RUNTIME_DIR=" + (root / "run").string(),
                "DISPLAY=" + display.name,
                "WAYLAND_DISPLAY=",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "run" / "no-bus").string(),
                "NO_AT_BRIDGE=1"};
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> argv = {
            tazuProgram, "-httpPort", std::to_string(httpPort), "-relayPort", std::to_string(relayPort),
            "-oscPort",  "0",         "-relayTLSPort",          "0",          "-debugHooks",
            "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    void start(const std::vector<std::string>& extra = {})
    {
        process = std::make_unique<Subprocess>(arguments(extra), environment());
    }

    fs::path logFile() const { return root / "state" / "tazu" / "app.log"; }
    fs::path showStateFile() const { return root / "state" / "tazu" / "show-state.json"; }
    std::string log() const { return readFile(logFile()); }

    bool logHas(const std::string& text, std::chrono::milliseconds limit = 30s) const
    {
        return test::waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }

    void seedShowState(const Json& snapshot) const
    {
        fs::create_directories(showStateFile().parent_path());
        std::ofstream(showStateFile()) << snapshot.dump();
    }

    std::optional<Json> showState() const { return JSON::parse(readFile(showStateFile())); }

    std::optional<test::RawReply> request(const std::string& method, const std::string& target,
                                          const std::string& body = "", std::chrono::milliseconds limit = 20s) const
    {
        try {
            test::RawHTTPClient client(httpPort);
            client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            return client.reply(method == "HEAD", limit);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Runs the script as an async function body in a page; the reply's body is its JSON text.
    std::optional<test::RawReply> eval(const std::string& script, const std::string& target = "") const
    {
        return request("POST", "/api/native/eval" + (target.empty() ? "" : "?target=" + target), script);
    }

    // Waits until the page answers the script with the expected JSON text.
    bool pageAnswers(const std::string& script, const std::string& expected, const std::string& target = "",
                     std::chrono::milliseconds limit = 30s) const
    {
        return test::waitUntil(
            [&] {
                auto reply = eval(script, target);
                return reply && reply->status == 200 && reply->body == expected;
            },
            limit);
    }

    // The engine page has loaded from the server and run its scripts.
    bool engineReady() const
    {
        return pageAnswers("return document.readyState === 'complete' && !!window.engine", "true");
    }

    bool waitForShowState(const std::function<bool(const Json&)>& holds, std::chrono::milliseconds limit = 15s) const
    {
        return test::waitUntil(
            [&] {
                auto state = showState();
                return state && state->is_object() && holds(*state);
            },
            limit);
    }

    // What went wrong, for a failing assertion: the log and the program's own output.
    std::string diagnostics() const
    {
        return "display " + display.name + "\n" + log() + (process ? process->readAll(1s) : "");
    }

    std::optional<int> terminate(int signal = SIGTERM)
    {
        ::kill(process->pid(), signal);
        return process->wait(30s);
    }

    VirtualDisplay display;
    fs::path root;
    std::uint16_t httpPort = 0;
    std::uint16_t relayPort = 0;
    std::unique_ptr<Subprocess> process;
};

// The child of `parent` whose program name is `name`.
std::optional<pid_t> childNamed(pid_t parent, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto stat = readFile(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != name) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
        }
    }
    return std::nullopt;
}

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
        for (fs::directory_iterator fd(process->path() / "fd", fdError); !fdError && fd != end;
             fd.increment(fdError)) {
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
    EXPECT_NE(log.find("pairing: token created (Keychain service app.tazu.mac.remote-pairing, persisted=false, "
                       "status 2 \xE2\x80\x94 token lasts this launch only)\n"),
              std::string::npos)
        << log;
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

TEST(Shell, PagesAndFramesOfAnotherOriginGetNoNativeInformationAndTheirMessagesAreDropped)
{
    Shell shell("origin");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_EQ(shell.request("GET", "/api/native/open-settings")->body, "{\"ok\":true}");
    ASSERT_TRUE(shell.pageAnswers("return window.tazuSettings.pushes >= 1", "true", "settings")) << shell.diagnostics();

    // The same server reached through another loopback address is another origin.
    const auto port = std::to_string(shell.httpPort);
    auto visit = [&](const std::string& origin) {
        shell.eval("location.href = '" + origin + "/settings.html'; return 1", "settings");
        return shell.pageAnswers("return [location.origin, document.readyState, typeof window.tazuSettings].join(' ')",
                                 "\"" + origin + " complete object\"", "settings");
    };
    const std::string foreign = "http://127.0.0.2:" + port;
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

TEST(Shell, BusyHTTPPortEndsInTheFatalPathWithoutACleanExit)
{
    Shell shell("busy");
    REQUIRE_DISPLAY(shell);
    // Another program holds the HTTP port for good.
    test::PortBlocker blocker(shell.httpPort);
    ASSERT_TRUE(blocker.listening);
    shell.seedShowState(seededState(false, false));

    shell.start({"-showGreeting", "0"});
    auto status = shell.process->wait(60s);
    blocker.release();
    ASSERT_TRUE(status) << shell.log();
    EXPECT_EQ(*status, 1) << shell.process->readAll(1s);
    auto log = shell.log();
    EXPECT_NE(log.find("FATAL Engine server could not start: FAILED on port " + std::to_string(shell.httpPort) + ": "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("quit: clean exit marked"), std::string::npos) << log;
    EXPECT_EQ(shell.showState().value_or(Json())["cleanExit"], false);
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

// scripts/run on a machine without a display, as a terminal's Ctrl-C meets it: the signal goes to
// the whole foreground process group, and TAZU still marks its clean exit before the display goes.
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
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuNative.remoteURL.includes('token=" + after + "')", "true",
                                  "settings"));
    EXPECT_TRUE(shell.logHas("pairing: token rotated (reset pairing)")) << shell.diagnostics();
}

TEST(Shell, StudioFilesReachTheEnginePageInOrderThroughTheTestEndpoint)
{
    Shell shell("studio");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // A page that records the calls it receives, keeping only each chunk's length and tail.
    ASSERT_EQ(shell.eval("window.__calls = []; window.__studio = {"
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
    };
    for (const auto& c : cases) {
        shell.eval(std::string("window.__calls = []; window.__throw = ") + (c.throwAtFinish ? "true" : "false"));
        auto reply = shell.request("GET", "/api/native/studioImport?path=" + (dir / c.file).string() + "&dest=" + c.dest);
        ASSERT_TRUE(reply) << c.file;
        EXPECT_EQ(reply->status, 200) << c.file;
        EXPECT_EQ(reply->body, c.reply) << c.file << " " << c.dest;
        EXPECT_EQ(shell.eval("return window.__calls")->body, c.calls) << c.file << " " << c.dest;
    }
    auto missing = shell.request("GET", "/api/native/studioImport?dest=studio");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missing->body, R"({"error":"path","ok":false})");
}
