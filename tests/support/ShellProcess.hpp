#pragma once
// The whole program under a virtual display (Xvfb): private home and XDG folders, free loopback
// ports, the test endpoints switched on with "-debugHooks 1". Shared by the whole-program tests.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/LoopbackSockets.hpp"
#include "support/RawHTTPClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string tazuProgram = std::string(TAZU_BINARY_DIR) + "/app/tazu";

inline bool onPath(const std::string& program)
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
        useFeed(refusingFeed);
    }

    // Port 0 of 127.0.0.1 refuses every connection: without a feed of its own, a test's program
    // never reaches the real feed host, neither by the release check nor by the updater.
    static constexpr const char* refusingFeed = "http://127.0.0.1:0/appcast.xml";

    // The program runs on the build's bundle, linked entry by entry, with its own Info.json whose
    // updater feed is `url` (the release check reads the same entry first). Call before start().
    void useFeed(const std::string& url) const
    {
        const fs::path bundle = TAZU_TEST_BUNDLE_DIR;
        fs::create_directories(resourcesDir());
        for (const auto& entry : fs::directory_iterator(bundle)) {
            auto link = resourcesDir() / entry.path().filename();
            if (entry.path().filename() != "Info.json" && !fs::is_symlink(link)) {
                fs::create_symlink(entry.path(), link);
            }
        }
        auto info = JSON::parse(readFile(bundle / "Info.json")).value_or(Json::object());
        info["updateFeedURL"] = url;
        std::ofstream(resourcesDir() / "Info.json") << info.dump(2);
    }

    fs::path resourcesDir() const { return root / "resources"; }

    // Sets one entry of the program's own Info.json (after the constructor made it). Call before start().
    void setInfo(const std::string& key, Json value) const
    {
        auto info = JSON::parse(readFile(resourcesDir() / "Info.json")).value_or(Json::object());
        info[key] = std::move(value);
        std::ofstream(resourcesDir() / "Info.json") << info.dump(2);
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
                "TAZU_RESOURCES_DIR=" + resourcesDir().string(),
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
inline std::optional<pid_t> childNamed(pid_t parent, const std::string& name)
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

} // namespace tazu::test
