// The shell's delegates, recovery, pairing window and test endpoints, on the whole program under a
// virtual display: dialogs answered through the UI probe, navigations blocked or handed to a fake
// browser, downloads saved under free names, a killed web process recovered with its show, the
// pairing window's QR code read back by zbarimg, and the endpoints' answers to bad input.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "support/ProcessMemory.hpp"
#include "support/ShellProcess.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::readFile;
using test::Shell;
using test::Subprocess;
namespace fs = std::filesystem;

namespace {

#define REQUIRE_DISPLAY(shell)                                                                                         \
    ASSERT_FALSE((shell).display.name.empty()) << "Xvfb did not start (scripts/setup installs xvfb)"

Json reply(const std::optional<test::RawReply>& raw)
{
    return raw ? JSON::parse(raw->body).value_or(Json()) : Json();
}

Json get(const Shell& shell, const std::string& target)
{
    return reply(shell.request("GET", target));
}

// The processes below `root` whose program name is `name`, oldest first.
std::vector<pid_t> descendantsNamed(pid_t root, const std::string& name)
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::pair<unsigned long long, std::string>> info;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        auto pidText = entry->path().filename().string();
        if (pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto stat = readFile(entry->path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) {
            fields.push_back(field);
        }
        if (fields.size() < 20) {
            continue;
        }
        pid_t pid = std::stoi(pidText);
        parents[pid] = std::stoi(fields[1]);
        info[pid] = {std::stoull(fields[19]), stat.substr(open + 1, close - open - 1)};
    }
    std::vector<std::pair<unsigned long long, pid_t>> found;
    for (const auto& [pid, details] : info) {
        if (details.second != name) {
            continue;
        }
        for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
            if (up == root) {
                found.emplace_back(details.first, pid);
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto& [start, pid] : found) {
        out.push_back(pid);
    }
    return out;
}

std::vector<pid_t> webProcesses(const Shell& shell)
{
    return descendantsNamed(shell.process->pid(), "WebKitWebProces");
}

// Runs a page script on its own thread (a script dialog holds the reply until it is answered).
class PendingEval {
public:
    PendingEval(const Shell& shell, std::string script)
        : thread_([this, &shell, script = std::move(script)] { result_ = shell.eval(script); })
    {
    }
    ~PendingEval()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::optional<test::RawReply> result()
    {
        thread_.join();
        return result_;
    }

private:
    std::optional<test::RawReply> result_;
    std::thread thread_;
};

// A show in mode "neon" that did not end cleanly, its output window open.
Json neonShowWithOutputOpen()
{
    return Json{{"version", 1},       {"mode", "neon"},           {"dynamics", Json::object()},
                {"outputOpen", true}, {"outputScreen", 0},        {"outputFullscreen", false},
                {"cleanExit", false}, {"updatedAt", 1797000000.0}};
}

bool probeShows(const Shell& shell, const std::string& kind)
{
    return test::waitUntil(
        [&] {
            auto open = get(shell, "/api/native/ui-events")["open"];
            return open.is_array() && std::find(open.begin(), open.end(), Json(kind)) != open.end();
        },
        20s);
}

} // namespace

TEST(ShellDelegates, ScriptDialogsAreAnsweredThroughTheUIProbe)
{
    Shell shell("dialogs");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    struct Case {
        const char* script;
        const char* kind;
        const char* ok;
        const char* expected;
    };
    const Case cases[] = {
        {"return alert('hello') === undefined", "alert", "1", "true"},
        {"return confirm('sure?')", "confirm", "1", "true"},
        {"return confirm('sure?')", "confirm", "0", "false"},
        {"return prompt('name?', 'abc')", "prompt", "1", "\"abc\""},
        {"return prompt('name?', 'abc')", "prompt", "0", "null"}, // Cancel gives nothing, not ""
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " ok=" + c.ok);
        PendingEval pending(shell, c.script);
        ASSERT_TRUE(probeShows(shell, c.kind)) << shell.log();
        auto dismissed = get(shell, std::string("/api/native/ui-dismiss?ok=") + c.ok);
        EXPECT_EQ(dismissed["dismissed"], Json::array({c.kind}));
        auto result = pending.result();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, c.expected);
    }
    auto events = get(shell, "/api/native/ui-events?clear=1")["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["kind"], "alert");
    EXPECT_EQ(events[0]["message"], "hello");
    EXPECT_EQ(events[0]["sheet"], true); // the engine window has a title bar and no sheet yet
    EXPECT_TRUE(get(shell, "/api/native/ui-events")["events"].empty());
    EXPECT_TRUE(get(shell, "/api/native/ui-dismiss")["dismissed"].empty());
}

namespace {

// One HTTP server on 127.0.0.1 that answers every request with a small page and remembers the paths.
class OtherHost {
public:
    OtherHost()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = test::loopbackAddress("127.0.0.1", 0);
        ::bind(fd_, address.get(), address.length);
        ::listen(fd_, 8);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OtherHost()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;
    std::atomic<int> requests{0};

private:
    void serve()
    {
        for (int turns = 0; turns < 600 && !stop_; ++turns) { // at most a minute
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 2000) > 0 && ::read(client, buffer, sizeof buffer) > 0) {
                ++requests;
                std::string page = "<title>other</title>";
                std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                    "\r\nConnection: close\r\n\r\n" + page;
                (void)!::write(client, answer.data(), answer.size());
            }
            ::close(client);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// The lines of a text file that are exactly `line`.
std::size_t linesEqualTo(const fs::path& file, const std::string& line)
{
    std::istringstream lines(readFile(file));
    std::size_t count = 0;
    for (std::string each; std::getline(lines, each);) {
        count += each == line ? 1 : 0;
    }
    return count;
}

TEST(ShellDelegates, FileNavigationsAreBlockedAndOtherHostsOpenInTheBrowser)
{
    Shell shell("navigation");
    REQUIRE_DISPLAY(shell);
    // A fake default browser: it notes every address it is given, one a line, and fetches the ones
    // on loopback once, as a browser would (no other name is ever looked up).
    auto opened = shell.root / "opened.txt";
    auto browser = shell.root / "fake-browser.sh";
    std::ofstream(browser)
        << "echo \"$1\" >> '" << opened.string()
        << "'\ncase \"$1\" in\n  'http://[::ffff:7f00:1]:'*) exec curl -gs -o /dev/null --max-time 5 "
           "\"$1\" ;;\nesac\n";
    fs::create_directories(shell.root / "data" / "applications");
    std::ofstream(shell.root / "data" / "applications" / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=/bin/sh " << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(shell.root / "config");
    std::ofstream(shell.root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
           "x-scheme-handler/https=fake-browser.desktop\n";
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    const auto engine = "\"http://localhost:" + std::to_string(shell.httpPort) + "/\"";

    // A page of ours cannot leave for a local file (WebKit refuses it before the shell's own rule).
    shell.eval("location.href = 'file:///etc/hostname'; return 1");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shell.pageAnswers("return location.href", engine));

    // Other hosts go to the browser before any request, whether they answer or not: the page stays
    // as it was (no error page, no reload) and the browser gets the address once. Only "localhost"
    // and "127.0.0.1" are the engine's: other loopback addresses and the IPv4-mapped form (which
    // WebKit writes back as ::ffff:7f00:1) are other programs' pages.
    OtherHost other;
    const auto closedPort = std::to_string(test::freePort());
    const auto otherPort = std::to_string(other.port);
    struct Case {
        const char* label;
        std::string navigate;  // the page's script
        std::string inBrowser; // the address as the browser gets it
    };
    const auto mapped = [](const std::string& port, const std::string& rest) {
        return std::pair("http://[::ffff:127.0.0.1]:" + port + rest, "http://[::ffff:7f00:1]:" + port + rest);
    };
    const auto refused = mapped(closedPort, "/closed");
    const auto answering = mapped(otherPort, "/elsewhere?x=1");
    const auto newWindow = mapped(otherPort, "/window");
    const Case cases[] = {
        {"refused", "location.href = '" + refused.first + "'", refused.second},
        {"another loopback address", "location.href = 'http://127.0.0.2:" + closedPort + "/closed'",
         "http://127.0.0.2:" + closedPort + "/closed"},
        {"IPv6 loopback", "location.href = 'http://[::1]:" + closedPort + "/closed'",
         "http://[::1]:" + closedPort + "/closed"},
        {"unresolvable", "location.href = 'https://tazu-show.invalid/page?x=1'", "https://tazu-show.invalid/page?x=1"},
        {"answering", "location.href = '" + answering.first + "'", answering.second},
        {"new window", "window.open('" + newWindow.first + "')", newWindow.second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell.eval(std::string("window.tazuMark = '") + c.label + "'; return 1");
        shell.eval(c.navigate + "; return 1");
        EXPECT_TRUE(test::waitUntil([&] { return linesEqualTo(opened, c.inBrowser) >= 1; }, 30s))
            << shell.log() << readFile(opened);
        std::this_thread::sleep_for(1s); // room for a second hand-over or a late error page
        EXPECT_EQ(linesEqualTo(opened, c.inBrowser), 1u) << readFile(opened);
        EXPECT_TRUE(shell.pageAnswers("return [location.href, window.tazuMark]", "[" + engine + ",\"" + c.label + "\"]",
                                      "", 5s))
            << shell.eval("return [location.href, window.tazuMark]")->body << shell.log();
    }
    // The answering host was asked once per address, by the browser.
    EXPECT_TRUE(test::waitUntil([&] { return other.requests.load() >= 2; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(other.requests.load(), 2);

    // In a frame the same address loads in the frame; nothing more goes to the browser.
    const auto handedOver = readFile(opened);
    shell.eval("const f = document.createElement('iframe'); f.src = '" + answering.first +
               "'; document.body.appendChild(f); return 1");
    EXPECT_TRUE(test::waitUntil([&] { return other.requests.load() >= 3; }, 30s)) << shell.log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(readFile(opened), handedOver);
    EXPECT_TRUE(shell.pageAnswers("return [location.href, window.tazuMark]", "[" + engine + ",\"new window\"]"));
}

TEST(ShellDelegates, AutosavedDownloadsTakeTheNextFreeName)
{
    Shell shell("downloads");
    REQUIRE_DISPLAY(shell);
    auto exports = shell.root / "home" / "Videos" / "TAZU";
    fs::create_directories(exports);
    std::ofstream(exports / "clip.txt") << "old";
    std::ofstream(exports / "clip-2.txt") << "old";
    std::ofstream(exports / "notes") << "old";
    shell.start({"-showGreeting", "0", "-autoSaveDownloads", "1"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto download = [&](const std::string& name) {
        shell.eval("const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['fresh'])); "
                   "a.download = '" +
                   name + "'; document.body.appendChild(a); a.click(); return 1");
    };
    download("clip.txt");
    EXPECT_TRUE(test::waitUntil([&] { return readFile(exports / "clip-3.txt") == "fresh"; }, 30s)) << shell.log();
    download("notes");
    EXPECT_TRUE(test::waitUntil([&] { return readFile(exports / "notes-2.") == "fresh"; }, 30s)) << shell.log();
    EXPECT_EQ(readFile(exports / "clip.txt"), "old");
    EXPECT_TRUE(shell.logHas("download saved " + (exports / "notes-2.").string() + "\n"));
    auto events = get(shell, "/api/native/ui-events")["events"];
    std::vector<std::string> files;
    for (const auto& event : events) {
        if (event["kind"] == "downloadFinished") {
            files.push_back(event["file"]);
        }
    }
    EXPECT_EQ(files, (std::vector<std::string>{"clip-3.txt", "notes-2."}));
}

TEST(ShellDelegates, AKilledEngineProcessReloadsWithTheShowAndRestoresTheOutputAfterIt)
{
    Shell shell("recovery");
    REQUIRE_DISPLAY(shell);
    shell.seedShowState(neonShowWithOutputOpen());
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(shell.pageAnswers("return new URLSearchParams(location.search).get('mode')", "\"neon\"", "output"));
    // Mark the output page: a reload clears the mark.
    shell.eval("window.tazuMark = 1; return 1", "output");
    ASSERT_TRUE(shell.logHas("spare engine web process ready\n")) << shell.log();
    std::vector<pid_t> processes;
    ASSERT_TRUE(test::waitUntil([&] { return (processes = webProcesses(shell)).size() == 3; }, 20s))
        << "web processes: " << webProcesses(shell).size();

    // The engine's process first (it was made first), the output's right after, the spare's last.
    ::kill(processes[0], SIGKILL);
    ASSERT_TRUE(shell.logHas("web content process terminated (#1); auto-reloading\n")) << shell.log();
    ::kill(processes[1], SIGKILL);
    EXPECT_TRUE(shell.logHas("web content recovered in ")) << shell.log();
    EXPECT_TRUE(shell.logHas(" ms (mode=neon, outputRestored=true)\n")) << shell.log();
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuShowRestore && window.__tazuShowRestore.mode", "\"neon\""));
    EXPECT_TRUE(
        shell.pageAnswers("return [window.tazuMark === undefined, new URLSearchParams(location.search).get('mode')]",
                          "[true,\"neon\"]", "output"))
        << shell.log();
    auto sentry = get(shell, "/api/native/sentry-status");
    EXPECT_EQ(sentry["webContentTerminations"], 1);
    EXPECT_EQ(sentry["lastWebContentRecovery"]["mode"], "neon");
    EXPECT_EQ(sentry["lastWebContentRecovery"]["outputRestored"], true);
    EXPECT_EQ(sentry["lastWebContentRecovery"]["terminations"], 1);
    EXPECT_GE(sentry["lastWebContentRecovery"]["recoveryMs"].get<std::int64_t>(), 0);

    // Another kill: counted, and the next recovery carries the count. The engine's page now lives
    // in what was the spare's process, started before the output's new one and the next spare.
    std::vector<pid_t> again;
    ASSERT_TRUE(test::waitUntil([&] { return (again = webProcesses(shell)).size() == 3; }, 20s))
        << "web processes: " << webProcesses(shell).size();
    ::kill(again.front(), SIGKILL);
    ASSERT_TRUE(shell.logHas("web content process terminated (#2); auto-reloading\n")) << shell.log();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            auto now = get(shell, "/api/native/sentry-status");
            return now["lastWebContentRecovery"]["terminations"] == 2;
        },
        30s))
        << shell.log();
}

// WebKit learns each new web process's pid from the process itself and aborts the whole program
// when the process dies before it has sent it (its first few tens of milliseconds); nothing the
// shell sets changes that, with or without the sandbox. From the moment the new process runs, its
// death is an ordinary crash: recovered, however soon it follows the last one.
TEST(ShellDelegates, AWebProcessKilledSoonAfterItStartedIsRecoveredAgain)
{
    Shell shell("early-crash");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // The first crash moves the page into the spare's process; the next spare starts after it.
    ASSERT_TRUE(shell.logHas("spare engine web process ready\n")) << shell.log();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto processes = webProcesses(shell);
        ASSERT_FALSE(processes.empty());
        ::kill(processes.front(), SIGKILL); // the engine's is the oldest: the spare starts after it
        ASSERT_TRUE(shell.logHas("web content process terminated (#" + std::to_string(round) + "); auto-reloading\n"))
            << shell.log();
        // The reloaded page runs a script: its new process has started and reported itself.
        ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    }
    EXPECT_TRUE(test::waitUntil(
        [&] { return get(shell, "/api/native/sentry-status")["lastWebContentRecovery"]["terminations"] == 2; }, 30s))
        << shell.log();
    EXPECT_FALSE(shell.process->wait(0ms)) << shell.diagnostics();
}

namespace {

// Whether the log comes to hold `text` at least `count` times within the limit.
bool logCountReaches(const Shell& shell, const std::string& text, std::size_t count,
                     std::chrono::milliseconds limit = 30s)
{
    return test::waitUntil(
        [&] {
            auto log = shell.log();
            std::size_t found = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
                ++found;
            }
            return found >= count;
        },
        limit);
}

bool isRunning(pid_t pid)
{
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

} // namespace

// The engine page comes back in the spare web process, which already runs, three kills in a row;
// each time a new spare takes its place. The spare starts after the engine and the output, so it is
// always the newest web process.
TEST(ShellDelegates, AKilledEnginePageComesBackInTheSpareProcessAndTheSpareIsReplaced)
{
    Shell shell("spare");
    REQUIRE_DISPLAY(shell);
    shell.seedShowState(neonShowWithOutputOpen());
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    const std::string spareReady = "spare engine web process ready\n";
    ASSERT_TRUE(logCountReaches(shell, spareReady, 1)) << shell.log();
    std::vector<pid_t> processes;
    ASSERT_TRUE(test::waitUntil([&] { return (processes = webProcesses(shell)).size() == 3; }, 20s))
        << "web processes: " << webProcesses(shell).size();
    pid_t engine = processes.front();

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        processes = webProcesses(shell);
        ASSERT_EQ(processes.size(), 3u);
        const pid_t spare = processes.back();
        ASSERT_NE(spare, engine);
        shell.eval("window.tazuMark = 1; return 1");
        shell.eval("window.tazuMark = 1; return 1", "output");
        ::kill(engine, SIGKILL);
        ASSERT_TRUE(shell.logHas("web content process terminated (#" + std::to_string(round) + "); auto-reloading\n"))
            << shell.log();
        EXPECT_TRUE(logCountReaches(shell, "web content recovery: engine page moves to the spare web process\n",
                                    static_cast<std::size_t>(round)))
            << shell.log();
        EXPECT_TRUE(test::waitUntil(
            [&] { return get(shell, "/api/native/sentry-status")["lastWebContentRecovery"]["terminations"] == round; },
            30s))
            << shell.log();
        auto record = get(shell, "/api/native/sentry-status")["lastWebContentRecovery"];
        EXPECT_EQ(record["mode"], "neon");
        EXPECT_EQ(record["outputRestored"], true);
        EXPECT_TRUE(shell.pageAnswers("return [window.tazuMark === undefined, window.__tazuShowRestore.mode]",
                                      "[true,\"neon\"]"))
            << shell.log();
        EXPECT_TRUE(shell.pageAnswers(
            "return [window.tazuMark === undefined, new URLSearchParams(location.search).get('mode')]",
            "[true,\"neon\"]", "output"))
            << shell.log();
        // The page lives on in what was the spare's process; a new spare is the newest process.
        ASSERT_TRUE(logCountReaches(shell, spareReady, static_cast<std::size_t>(round) + 1)) << shell.log();
        ASSERT_TRUE(test::waitUntil([&] { return (processes = webProcesses(shell)).size() == 3; }, 20s))
            << "web processes: " << webProcesses(shell).size();
        EXPECT_TRUE(isRunning(spare));
        EXPECT_FALSE(isRunning(engine));
        EXPECT_NE(processes.back(), spare);
        engine = spare;
    }

    // The spare killed alone: neither page notices, no crash is counted, and another spare is ready
    // for the next engine crash.
    shell.eval("window.tazuMark = 2; return 1");
    shell.eval("window.tazuMark = 2; return 1", "output");
    ::kill(webProcesses(shell).back(), SIGKILL);
    ASSERT_TRUE(shell.logHas("spare engine web process ended; starting another\n")) << shell.log();
    ASSERT_TRUE(logCountReaches(shell, spareReady, 5)) << shell.log();
    EXPECT_TRUE(shell.pageAnswers("return window.tazuMark", "2"));
    EXPECT_TRUE(shell.pageAnswers("return window.tazuMark", "2", "output"));
    EXPECT_EQ(get(shell, "/api/native/sentry-status")["webContentTerminations"], 3);
    EXPECT_TRUE(isRunning(engine));
    ::kill(engine, SIGKILL);
    EXPECT_TRUE(logCountReaches(shell, "web content recovery: engine page moves to the spare web process\n", 4))
        << shell.log();
    EXPECT_TRUE(test::waitUntil(
        [&] { return get(shell, "/api/native/sentry-status")["lastWebContentRecovery"]["terminations"] == 4; }, 30s))
        << shell.log();
}

TEST(ShellDelegates, PairingWindowQRCodeReadsBackAsThePairingURL)
{
    if (!test::onPath("zbarimg")) {
        GTEST_SKIP() << "zbarimg missing (scripts/setup installs zbar-tools)";
    }
    Shell shell("qr");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto decode = [&](const std::string& tag) {
        auto png = shell.root / (tag + ".png");
        auto shot = get(shell, "/api/native/snapshot?target=remote&path=" + png.string());
        EXPECT_EQ(shot["file"], png.string()) << shot.dump();
        // Only the decoded text: zbarimg also writes its own complaints about the missing system bus.
        Subprocess zbar({"sh", "-c", "exec zbarimg -q --raw \"$0\" 2>/dev/null", png.string()});
        auto text = zbar.readAll(20s);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    };
    auto shown = get(shell, "/api/native/show-remote");
    ASSERT_EQ(shown["ok"], true);
    const std::string url = shown["url"];
    EXPECT_EQ(decode("first"), url);

    auto moved = get(shell, "/api/native/remote-pairing-debug?ip=10.9.8.7&iface=eth9&ssid=Venue");
    EXPECT_EQ(moved["lanIP"], "10.9.8.7");
    const std::string movedURL = moved["remoteURL"];
    EXPECT_NE(movedURL.find("http://10.9.8.7:" + std::to_string(shell.httpPort) + "/remote.html?token="),
              std::string::npos);
    EXPECT_EQ(decode("moved"), movedURL);

    ASSERT_EQ(get(shell, "/api/native/reset-pairing")["rotated"], true);
    auto state = get(shell, "/api/native/state");
    ASSERT_NE(state["remoteURL"], movedURL);
    EXPECT_EQ(decode("reset"), state["remoteURL"].get<std::string>());
}

TEST(ShellDelegates, PairingDebugFlagsAndTheEndpointsErrors)
{
    Shell shell("endpoints");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();

    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    const Case errors[] = {
        {"/api/native/click?x=10", 400, "{\"error\":\"no window or bad x/y\"}"},
        {"/api/native/click?x=a&y=1", 400, "{\"error\":\"no window or bad x/y\"}"},
        {"/api/native/click?target=settings&x=1&y=1", 400, "{\"error\":\"no window or bad x/y\"}"},
        {"/api/native/key", 400, "{\"error\":\"no window or bad code\"}"},
        {"/api/native/key?code=70000", 400, "{\"error\":\"no window or bad code\"}"},
        {"/api/native/key?code=ab", 400, "{\"error\":\"no window or bad code\"}"},
        {"/api/native/key?code=-1", 400, "{\"error\":\"no window or bad code\"}"},
        {"/api/native/studioImport", 400, "{\"error\":\"path\",\"ok\":false}"},
        {"/api/native/ui-events/", 404, "nf"},
    };
    for (const auto& c : errors) {
        auto answer = shell.request("GET", c.target);
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->status, c.status) << c.target;
        EXPECT_EQ(answer->body, c.body) << c.target;
    }

    // A click and an Escape key reach the page as real input.
    shell.eval("window.seen = []; addEventListener('click', e => seen.push('click ' + e.clientX + ',' + e.clientY)); "
               "addEventListener('keydown', e => seen.push(e.key)); return 1");
    auto click = get(shell, "/api/native/click?x=40&y=50");
    EXPECT_EQ(click["ok"], true) << click.dump();
    // The point in the window: the menu bar sits above the page.
    EXPECT_TRUE(click["point"].get<std::string>().starts_with("{40, ")) << click.dump();
    EXPECT_TRUE(shell.pageAnswers("return seen.filter(s => /^click 40,(49|50|51)$/.test(s)).length", "1"))
        << shell.eval("return seen")->body;
    EXPECT_EQ(get(shell, "/api/native/key?code=53")["ok"], true);
    EXPECT_TRUE(shell.pageAnswers("return seen[seen.length - 1]", "\"Escape\"")) << shell.eval("return seen")->body;

    // Flags: "reset" only for "1"; the override of the pairing wait and of the network.
    struct Flag {
        std::string query;
        std::function<void(const Json&)> check;
    };
    const Flag flags[] = {
        {"elapsed=25",
         [](const Json& r) {
             EXPECT_EQ(r["pairingElapsedSeconds"], 25);
             EXPECT_EQ(r["showHotspotGuide"], true);
         }},
        {"reset=true", [](const Json& r) { EXPECT_EQ(r["pairingElapsedSeconds"], 25); }},
        {"reset=1",
         [](const Json& r) {
             EXPECT_LT(r["pairingElapsedSeconds"].get<int>(), 20);
             EXPECT_EQ(r["showHotspotGuide"], false);
         }},
        {"ip=10.1.2.3&iface=wlan7&hotspot=true",
         [](const Json& r) {
             EXPECT_EQ(r["lanIP"], "10.1.2.3");
             EXPECT_EQ(r["interfaceName"], "wlan7");
             EXPECT_EQ(r["isHotspot"], true);
             EXPECT_TRUE(r["ssid"].is_null());
         }},
        {"clearNetworkOverride=1&ip=10.4.4.4",
         [](const Json& r) {
             EXPECT_NE(r["lanIP"], "10.4.4.4");
             EXPECT_NE(r["lanIP"], "10.1.2.3");
         }},
    };
    for (const auto& flag : flags) {
        SCOPED_TRACE(flag.query);
        auto report = get(shell, "/api/native/remote-pairing-debug?" + flag.query);
        EXPECT_EQ(report["ok"], true);
        flag.check(report);
    }
}

TEST(ShellDelegates, HeadlessChromiumOpensThePairingURLAsABrowserRemote)
{
    const auto script = std::string(TAZU_SOURCE_DIR) + "/tests/e2e/browser/browser_remote.js";
    if (!test::onPath("chromium") || !test::onPath("node") ||
        !fs::exists(std::string(TAZU_SOURCE_DIR) + "/tests/e2e/browser/node_modules/puppeteer-core")) {
        GTEST_SKIP() << "chromium, node or puppeteer-core missing (scripts/setup installs them)";
    }
    Shell shell("browser");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // Past the hotspot guide's 20 s: the connected remote must take it away.
    get(shell, "/api/native/remote-pairing-debug?elapsed=25");
    ASSERT_EQ(get(shell, "/api/native/state")["showHotspotGuide"], true);

    // The pairing URL with its host on loopback: the page must open and join the relay.
    std::string url = get(shell, "/api/native/show-remote")["url"];
    auto path = url.find('/', std::string("http://").size());
    ASSERT_NE(path, std::string::npos);
    url = "http://127.0.0.1:" + std::to_string(shell.httpPort) + url.substr(path);
    Subprocess browser({"node", script, url});
    auto line = browser.readLine(60s);
    ASSERT_TRUE(line) << shell.log();
    ASSERT_EQ(*line, "ok connected") << browser.readAll(1s);
    EXPECT_TRUE(test::waitUntil([&] { return get(shell, "/api/native/state")["remotes"] == 1; }, 10s));
    auto state = get(shell, "/api/native/state");
    EXPECT_EQ(state["remotes"], 1);
    EXPECT_EQ(state["showHotspotGuide"], false);
    browser.closeInput();
    EXPECT_EQ(browser.wait(30s), 0);
}

TEST(ShellDelegates, ASyntheticDropReachesThePageStepByStepWithItsNumber)
{
    Shell shell("drop");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto file = shell.root / "clip-notes.txt";
    std::ofstream(file) << "dropped bytes";
    shell.eval("window.drops = []; document.addEventListener('dragover', e => e.preventDefault()); "
               "document.addEventListener('drop', async e => { e.preventDefault(); const f = e.dataTransfer.files[0]; "
               "drops.push([f.name, await f.text(), e.clientX, e.clientY]); }); return 1");

    EXPECT_EQ(shell.request("GET", "/api/native/drop?x=10")->body, "{\"error\":\"path,x,y\"}");
    auto started = std::chrono::steady_clock::now();
    auto first = get(shell, "/api/native/drop?path=" + file.string() + "&x=30&y=40");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms); // two pauses of 0.3 s
    EXPECT_EQ(first, (Json{{"file", "clip-notes.txt"},
                           {"seq", 9001},
                           {"entered", 1},
                           {"updated", 1},
                           {"updated2", 1},
                           {"prepared", true},
                           {"performed", true}}));
    EXPECT_TRUE(shell.pageAnswers("return drops", "[[\"clip-notes.txt\",\"dropped bytes\",30,40]]"));
    EXPECT_EQ(get(shell, "/api/native/drop?path=" + file.string() + "&x=1&y=1")["seq"], 9002);
    auto events = get(shell, "/api/native/ui-events")["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "drop");
    EXPECT_EQ(events.back()["seq"], 9002);
}

namespace {

std::string sha256Of(const fs::path& file)
{
    Subprocess tool({"sha256sum", file.string()});
    auto output = tool.readAll(20s);
    tool.wait(20s);
    return output.substr(0, output.find(' '));
}

// Bytes that no stretch of repeats or zeros could fake.
void writeNoise(const fs::path& file, std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 56);
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

} // namespace

TEST(ShellDelegates, ALargeDropReachesThePageWholeWhileTheProgramAnswersAndFilesItCannotTakeAreRefused)
{
    Shell shell("drop-large");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    // Every drop the page sees: per file its name, size and SHA-256.
    shell.eval("window.drops = []; document.addEventListener('dragover', e => e.preventDefault()); "
               "document.addEventListener('drop', async e => { e.preventDefault(); const files = []; "
               "for (const f of e.dataTransfer.files) { const d = await crypto.subtle.digest('SHA-256', "
               "await f.arrayBuffer()); files.push([f.name, f.size, [...new Uint8Array(d)].map(b => "
               "b.toString(16).padStart(2, '0')).join('')]); } drops.push(files); }); return 1");

    // Files the page cannot take are refused, and the page gets nothing (never an empty file): one
    // byte over the limit, a folder, a FIFO, a file that is not there.
    auto oversized = shell.root / "over-limit.bin";
    std::ofstream(oversized).close();
    fs::resize_file(oversized, (64u << 20) + 1);
    fs::create_directory(shell.root / "a-folder");
    ASSERT_EQ(::mkfifo((shell.root / "a-fifo").c_str(), 0600), 0);
    struct Refusal {
        const char* name;
        const char* reason;
    };
    const Refusal refusals[] = {{"over-limit.bin", "larger than 64 MiB"},
                                {"a-folder", "not a regular file"},
                                {"a-fifo", "not a regular file"},
                                {"missing.txt", "cannot read: No such file or directory"}};
    for (const auto& r : refusals) {
        auto report = get(shell, "/api/native/drop?path=" + (shell.root / r.name).string() + "&x=30&y=40");
        EXPECT_EQ(report["prepared"], false) << r.name;
        EXPECT_EQ(report["performed"], false) << r.name;
        EXPECT_TRUE(shell.logHas(std::string("drop: refused ") + r.name + " (" + r.reason + ")\n", 5s)) << r.name;
    }

    // A large file within the limit arrives whole. The program never holds a copy of it: its bytes
    // go from the file to the page through the server, and the program answers all along.
    const std::size_t size = 48u << 20;
    auto large = shell.root / "large-clip.bin";
    writeNoise(large, size);
    const pid_t pid = shell.process->pid();
    test::resetPeakResident(pid); // the peak from here on
    const auto residentBefore = test::statusKiB(pid, "VmRSS");
    auto report = std::async(std::launch::async,
                             [&] { return get(shell, "/api/native/drop?path=" + large.string() + "&x=30&y=40"); });
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!shell.pageAnswers("return drops.length > 0", "true", "", 0ms) &&
           std::chrono::steady_clock::now() < deadline) {
        auto state = shell.request("GET", "/api/native/state");
        ASSERT_TRUE(state && state->status == 200) << "no answer while the drop was read";
        ++answered;
    }
    EXPECT_GT(answered, 0);
    auto performed = report.get();
    EXPECT_EQ(performed["prepared"], true);
    EXPECT_EQ(performed["performed"], true);
    EXPECT_EQ(shell.eval("return drops")->body,
              Json::array({Json::array({Json::array({"large-clip.bin", size, sha256Of(large)})})}).dump());
    const auto peakGrowthKiB = test::statusKiB(pid, "VmHWM") - residentBefore;
    EXPECT_LT(peakGrowthKiB, static_cast<std::int64_t>(size / 1024)) << "the program held the file's bytes";
}

TEST(ShellDelegates, MenuShortcutsContextMenusAndThePluginInstallerThroughRealInput)
{
    if (!test::onPath("xdotool")) {
        GTEST_SKIP() << "xdotool missing (scripts/setup installs it)";
    }
    Shell shell("menus");
    REQUIRE_DISPLAY(shell);
    auto vst3 = shell.root / "home" / ".vst3";
    shell.start({"-showGreeting", "0", "-pluginInstallRoot", vst3.string()});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto env = shell.environment();
        Subprocess tool(args, env);
        return tool.wait(20s);
    };
    // The pointer over the page: without a window manager the keyboard follows it.
    xdotool({"mousemove", "300", "300"});

    // Ctrl+C and Ctrl+V act on the focused page. The keys travel through the X server, so the copy is
    // awaited before the focus moves on.
    shell.eval("document.body.insertAdjacentHTML('beforeend', '<input id=a value=\"copied text\"><input id=b>'); "
               "window.copied = false; document.addEventListener('copy', () => { window.copied = true; }); "
               "const a = document.getElementById('a'); a.focus(); a.select(); return 1");
    xdotool({"key", "ctrl+c"});
    ASSERT_TRUE(shell.pageAnswers("return window.copied", "true")) << shell.log();
    shell.eval("document.getElementById('b').focus(); return 1");
    xdotool({"key", "ctrl+v"});
    EXPECT_TRUE(shell.pageAnswers("return document.getElementById('b').value", "\"copied text\"")) << shell.log();

    // A right click opens the page's context menu; the probe sees it and closes it.
    shell.eval("document.getElementById('a').blur(); return 1");
    xdotool({"mousemove", "600", "400", "click", "3"});
    EXPECT_TRUE(probeShows(shell, "menu")) << shell.log();
    auto events = get(shell, "/api/native/ui-events")["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "menu");
    EXPECT_GT(events.back()["items"].get<int>(), 0);
    EXPECT_EQ(get(shell, "/api/native/ui-dismiss")["dismissed"], Json::array({"menu"}));
    EXPECT_TRUE(test::waitUntil([&] { return get(shell, "/api/native/ui-events")["open"].empty(); }, 10s));

    // Ctrl+Shift+R shows the pairing window (over the page, so it comes last).
    ASSERT_EQ(get(shell, "/api/native/state")["windows"]["remote"], 0);
    xdotool({"key", "ctrl+shift+r"});
    EXPECT_TRUE(test::waitUntil([&] { return get(shell, "/api/native/state")["windows"]["remote"] != 0; }, 20s));

    // The plug-in: fresh, then over the copy now there, which goes to the Trash.
    auto fresh = get(shell, "/api/native/install-plugin");
    auto destination = (vst3 / "TAZU Link.vst3").string();
    EXPECT_EQ(fresh, (Json{{"installed", {destination}}, {"trashed", Json::array()}, {"errors", Json::array()}}));
    auto again = get(shell, "/api/native/install-plugin");
    EXPECT_EQ(again["installed"], Json::array({destination}));
    EXPECT_EQ(again["trashed"], Json::array({destination}));
    EXPECT_TRUE(fs::exists(shell.root / "data" / "Trash" / "files" / "TAZU Link.vst3")) << shell.log();
    EXPECT_TRUE(shell.logHas("plugin install root=" + vst3.string() + " installed=[\"" + destination +
                             "\"] trashed=[\"" + destination + "\"] errors=[]\n"));
}

TEST(ShellDelegates, TheDebugMenuPlaysTheMockMIDISequenceIntoThePage)
{
    if (!test::onPath("xdotool")) {
        GTEST_SKIP() << "xdotool missing (scripts/setup installs it)";
    }
    Shell shell("menu-midi");
    REQUIRE_DISPLAY(shell);
    shell.start({"-showGreeting", "0", "-midiMock", "1"});
    ASSERT_TRUE(shell.engineReady()) << shell.diagnostics();
    ASSERT_TRUE(shell.pageAnswers("window.__tazuMidi = {msgs: [], ports(rows) {}, msg(id, bytes, age) "
                                  "{ this.msgs.push([id, bytes]); }}; return true",
                                  "true"));
    auto env = shell.environment();
    // F10 opens the menu bar on its first menu; "Debug" is two to the left (before "Window"), and its
    // one item is selected as it opens. Keys typed before the window has the focus (a loaded machine)
    // are lost, so the sequence is typed again, after an Escape, until the item has run.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Subprocess keys({"xdotool", "mousemove", "300",   "300", "key", "Escape", "sleep", "0.3",
                         "key",     "F10",       "sleep", "0.5", "key", "Left",   "sleep", "0.3",
                         "key",     "Left",      "sleep", "0.5", "key", "Return"},
                        env);
        ASSERT_EQ(keys.wait(20s), 0);
        if (shell.logHas(" midi: mock sequence sent (29 messages)\n", 5s)) {
            break;
        }
    }
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuMidi.msgs.length", "29")) << shell.log();
    EXPECT_TRUE(shell.pageAnswers("return window.__tazuMidi.msgs.every(m => m[0] === 'tazu-mock-1')", "true"));
    EXPECT_TRUE(shell.logHas(" midi: mock sequence sent (29 messages)\n", 10s)) << shell.log();
    EXPECT_EQ(shell.log().find("no MIDI bridge"), std::string::npos);
}
