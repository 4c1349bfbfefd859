// The relay as its own process against real outside peers on loopback: Node's `ws` package,
// `openssl s_client` over the pre-shared key, liblo's `oscsend`, and Avahi inside a private
// network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Bytes.hpp"
#include "support/Files.hpp"
#include "support/MaskedFrames.hpp"
#include "support/RawWebSocketClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/pairing/EncryptedRelay.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/websocket/WebSocketFrame.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::hex;
using test::Subprocess;

namespace {

const std::string relayHost = std::string(TAZU_BINARY_DIR) + "/tools/relayhost/tazu-relay-host";
const std::string nodePeers = std::string(TAZU_SOURCE_DIR) + "/tests/e2e/node";

// relay-host on free loopback ports, ready to be talked to.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> args)
    {
        relayPort = test::freePort();
        std::vector<std::string> argv = {relayHost, "-relayPort", std::to_string(relayPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        process = std::make_unique<Subprocess>(argv, std::vector<std::string>{test::noSystemBus});
        if (auto line = process->waitForLine("token ")) {
            token = line->substr(6);
        }
        ready = process->waitForLine("ready").has_value();
    }

    std::unique_ptr<Subprocess> process;
    std::uint16_t relayPort = 0;
    std::string token;
    bool ready = false;
};

// The datagrams the kernel dropped for a full receive buffer on the UDP socket bound to `port`
// (IPv4), as /proc/net/udp counts them; 0 when there is no such socket.
int udpReceiveDrops(int port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the column names
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, column;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) {
            continue;
        }
        while (fields >> column) {
        }
        return std::stoi(column); // "drops" is the last column
    }
    return 0;
}

TEST(RelayPeers, NodeWsClientsRegisterExchangeAndAreClosed)
{
    ASSERT_TRUE(std::filesystem::exists(nodePeers + "/node_modules/ws")) << "run scripts/setup (npm install)";
    RelayProcess relay({});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    Subprocess node({"node", nodePeers + "/relay_peers.js", std::to_string(relay.relayPort), relay.token});
    std::string output = node.readAll(30s);
    EXPECT_EQ(node.wait(5s), 0) << output;
    EXPECT_NE(output.find("ok done"), std::string::npos) << output;
}

TEST(RelayPeers, OpenSSLClientUpgradesOverThePreSharedKey)
{
    auto tlsPort = test::freePort();
    RelayProcess relay({"-relayTLSPort", std::to_string(tlsPort)});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    auto client = [&](const std::string& keyHex) {
        return std::make_unique<Subprocess>(std::vector<std::string>{
            "openssl", "s_client", "-tls1_2", "-psk", keyHex, "-psk_identity", std::string(EncryptedRelay::pskIdentity),
            "-connect", "127.0.0.1:" + std::to_string(tlsPort), "-quiet"});
    };
    {
        auto s = client(hex(EncryptedRelay::psk(relay.token)));
        std::string registerText =
            JSON::write(Json{{"type", "register"}, {"role", "remote"}, {"token", relay.token}}, {});
        s->write(test::RawWebSocketClient::upgradeRequest());
        ASSERT_TRUE(s->waitForText("HTTP/1.1 101 Switching Protocols", 10s)) << s->readAll(1s);
        s->write(test::masked(WebSocketOpcode::text, registerText));
        EXPECT_TRUE(s->waitForText("\"type\":\"sessionWelcome\"", 10s)) << s->readAll(1s);
    }
    {
        auto wrong = client(hex(EncryptedRelay::psk(relay.token + "x")));
        wrong->write(test::RawWebSocketClient::upgradeRequest());
        auto output = wrong->readAll(10s);
        EXPECT_EQ(output.find("101"), std::string::npos) << output;
        EXPECT_NE(wrong->wait(5s).value_or(0), 0);
    }
}

TEST(RelayPeers, OscsendMessagesAndABundleReachADisplay)
{
    auto oscPort = test::freePort(SOCK_DGRAM);
    RelayProcess relay({"-oscPort", std::to_string(oscPort), "-oscMode", "local"});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    EXPECT_NE(relay.process->output.find("osc listening on udp://127.0.0.1:" + std::to_string(oscPort) + " (local)"),
              std::string::npos);
    Subprocess display({"node", nodePeers + "/display.js", std::to_string(relay.relayPort), "20"});
    ASSERT_TRUE(display.waitForLine("registered"));

    // Two messages with one time tag go out as one bundle.
    auto folder = test::freshFolder("oscsend");
    std::filesystem::create_directories(folder);
    auto file = folder / "bundle.txt";
    std::ofstream(file) << "e0a1b2c3.00000000 /tazu/bpm f 128.0\ne0a1b2c3.00000000 /tazu/beat i 3\n";
    Subprocess bundle({"oscsendfile", "127.0.0.1", std::to_string(oscPort), file.string()});
    EXPECT_EQ(bundle.wait(10s), 0);
    std::filesystem::remove_all(folder);

    auto bpm = display.waitForLine(R"({"type":"osc","data":{"address":"/tazu/bpm")");
    ASSERT_TRUE(bpm);
    EXPECT_EQ(*bpm, R"({"type":"osc","data":{"address":"/tazu/bpm","args":[128]}})");
    EXPECT_EQ(display.readLine(), R"({"type":"osc","data":{"address":"/tazu/beat","args":[3]}})");
    // One packet held both messages; the first packet is followed by the relay's status.
    auto info = display.readLine();
    ASSERT_TRUE(info);
    auto status = JSON::parse(*info);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "relayInfo");
    EXPECT_EQ((*status)["data"]["osc"]["packets"], 1);
    EXPECT_EQ((*status)["data"]["osc"]["messages"], 2);

    Subprocess message({"oscsend", "127.0.0.1", std::to_string(oscPort), "/tazu/look/next", "s", "Neon"});
    EXPECT_EQ(message.wait(10s), 0);
    EXPECT_EQ(display.readLine(), R"({"type":"osc","data":{"address":"/tazu/look/next","args":["Neon"]}})");
}

// One display stops reading its socket while a remote floods and an OSC sender runs: the display
// that reads gets every OSC message and every remote message; the stopped one has its OSC copies
// dropped and counted, its text queued up to the unsent bound, and is then closed.
TEST(RelayPeers, ADisplayThatStopsReadingCostsTheOtherDisplayNothing)
{
    ASSERT_TRUE(std::filesystem::exists(nodePeers + "/node_modules/ws")) << "run scripts/setup (npm install)";
    auto logs = test::freshFolder("stalled-display");
    std::filesystem::create_directories(logs);
    auto oscPort = test::freePort(SOCK_DGRAM);
    RelayProcess relay({"-oscPort", std::to_string(oscPort), "-oscMode", "local", "-logDir", logs.string()});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    Subprocess node({"node", nodePeers + "/stalled_display.js", std::to_string(relay.relayPort),
                     std::to_string(oscPort), relay.token});
    std::string output = node.readAll(130s);
    EXPECT_EQ(node.wait(5s), 0) << output;

    int osc = -1, oscSent = -1, remote = -1, remoteSent = -1, fillers = -1, fillersSent = -1, dropped = -1;
    auto at = output.find("healthy osc ");
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + at, "healthy osc %d/%d remote %d/%d fillers %d/%d dropped %d", &osc,
                          &oscSent, &remote, &remoteSent, &fillers, &fillersSent, &dropped),
              7)
        << output;
    // Every datagram the relay received reached the display that reads. On a busy machine the
    // kernel may drop a datagram before the relay reads it: UDP promises no more.
    const int droppedByTheKernel = udpReceiveDrops(oscPort);
    EXPECT_EQ(osc + droppedByTheKernel, 2000) << output << "dropped by the kernel " << droppedByTheKernel;
    EXPECT_LT(droppedByTheKernel, 1000) << "most datagrams were read";
    EXPECT_EQ(oscSent, 2000);
    EXPECT_EQ(remote, 20) << output;
    EXPECT_EQ(remoteSent, 20);
    EXPECT_EQ(fillers, 56) << output;
    EXPECT_EQ(fillersSent, 56);
    // The stopped display's copies, counted up to the last status the healthy one was sent.
    EXPECT_GE(dropped, 1900 - droppedByTheKernel) << output;
    EXPECT_NE(output.find("stopped ended true"), std::string::npos) << output;

    auto closedLine = [&] {
        return test::readFile(logs / "app.log").find(": too far behind (1013)") != std::string::npos;
    };
    EXPECT_TRUE(test::waitUntil(closedLine, 10s)) << test::readFile(logs / "app.log");
    // The relay writes its log until it ends: end it before its folder goes.
    relay.process.reset();
    std::filesystem::remove_all(logs);
}

TEST(RelayPeers, AComputerWithoutANameIsAdvertisedAsMac)
{
    std::ifstream machineInfo("/etc/machine-info");
    std::string info((std::istreambuf_iterator<char>(machineInfo)), std::istreambuf_iterator<char>());
    if (::geteuid() != 0 || info.find("PRETTY_HOSTNAME=") != std::string::npos) {
        GTEST_SKIP() << "needs root for a host-name namespace, and no pretty host name";
    }
    // A UTS namespace of its own with an empty host name; the relay exits at the end of its input.
    Subprocess relay(
        {"unshare", "-u", "sh", "-c", "echo > /proc/sys/kernel/hostname && exec \"$0\" -relayPort 0", relayHost},
        {test::noSystemBus});
    auto name = relay.waitForLine("name ");
    if (!name && relay.output.find("unshare") != std::string::npos) {
        GTEST_SKIP() << relay.output;
    }
    ASSERT_TRUE(name) << relay.output;
    EXPECT_EQ(*name, "name TAZU on Mac");
}

// The namespace script as a subprocess, with what it says about its network namespace. While the
// run is watched, a handle on that namespace keeps it (and so its name) from being given to another
// namespace, so every process found in it later is one of this run.
struct NamespaceRun {
    explicit NamespaceRun(const std::filesystem::path& folder)
        : script({std::string(TAZU_SOURCE_DIR) + "/tests/e2e/relay_netns.sh", relayHost, nodePeers, folder.string()})
    {
        auto line = script.waitForLine("ok namespace net:[");
        if (!line) {
            return;
        }
        netns = line->substr(std::string("ok namespace ").size());
        // The script itself, the child of the unshare that the test started.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path() / "ns" / "net", ec).string() == netns &&
                parentOf(entry.path()) == script.pid()) {
                handle = ::open((entry.path() / "ns" / "net").c_str(), O_RDONLY | O_CLOEXEC);
            }
        }
    }
    ~NamespaceRun()
    {
        if (handle >= 0) {
            ::close(handle);
        }
    }

    static pid_t parentOf(const std::filesystem::path& process)
    {
        std::ifstream status(process / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                return static_cast<pid_t>(std::stol(line.substr(5)));
            }
        }
        return 0;
    }

    Subprocess script;
    std::string netns; // "net:[<inode>]"
    int handle = -1;
};

// Processes still inside the network namespace of that name, as "<pid> <command>" lines.
std::string processesInNamespace(const std::string& netns)
{
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        auto link = std::filesystem::read_symlink(entry.path() / "ns" / "net", ec);
        if (ec || link.string() != netns) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        found += entry.path().filename().string() + " " + command + "\n";
    }
    return found;
}

// Nothing of the run is left: no daemon, relay or peer in its namespace (which then no longer
// exists), and no work folder.
void expectNothingLeft(const NamespaceRun& run, const std::filesystem::path& folder)
{
    ASSERT_FALSE(run.netns.empty());
    ASSERT_GE(run.handle, 0) << "the script's namespace was not found";
    std::string left;
    for (int i = 0; i < 50 && !(left = processesInNamespace(run.netns)).empty(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left, "");
    std::filesystem::remove_all(folder);
}

TEST(RelayPeers, AdvertisedAndPolicedInsideAPrivateNamespace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto folder = test::freshFolder("netns");
    NamespaceRun run(folder);
    std::string output = run.script.readAll(90s);
    auto status = run.script.wait(10s);
    if (status == 77) {
        GTEST_SKIP() << output;
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ok done"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(folder));
    expectNothingLeft(run, folder);
}

TEST(RelayPeers, ANamespaceRunKilledMidwayLeavesNothingBehind)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto folder = test::freshFolder("netns-killed");
    NamespaceRun run(folder);
    if (run.netns.empty() && run.script.wait(10s) == 77) {
        GTEST_SKIP() << run.script.readAll(1s);
    }
    // The worst end: killed outright once its bus and Avahi daemon run, with no chance to clean up.
    ASSERT_TRUE(run.script.waitForLine("ok avahi-daemon on a private bus", 30s)) << run.script.readAll(1s);
    ::kill(run.script.pid(), SIGKILL);
    EXPECT_TRUE(run.script.wait(10s));
    expectNothingLeft(run, folder);
}

} // namespace
