// The relay as its own process against real outside peers on loopback: Node's `ws` package,
// `openssl s_client` over the pre-shared key, liblo's `oscsend`, and Avahi inside a private
// network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/RawWebSocketClient.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/EncryptedRelay.hpp"
#include "tazu/kit/JSON.hpp"
#include "tazu/kit/WebSocketFrame.hpp"

using namespace tazu;
using namespace std::chrono_literals;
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
        process = std::make_unique<Subprocess>(argv);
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

std::string hex(const EncryptedRelay::Key& key)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::filesystem::path workFolder(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("tazu-" + name + "-" + std::to_string(::getpid()));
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
        s->write(
            WebSocketFrame::frame(WebSocketOpcode::text, registerText, true, std::array<std::uint8_t, 4>{1, 2, 3, 4}));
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
    auto folder = workFolder("oscsend");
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

TEST(RelayPeers, AComputerWithoutANameIsAdvertisedAsMac)
{
    std::ifstream machineInfo("/etc/machine-info");
    std::string info((std::istreambuf_iterator<char>(machineInfo)), std::istreambuf_iterator<char>());
    if (::geteuid() != 0 || info.find("PRETTY_HOSTNAME=") != std::string::npos) {
        GTEST_SKIP() << "needs root for a host-name namespace, and no pretty host name";
    }
    // A UTS namespace of its own with an empty host name; the relay exits at the end of its input.
    Subprocess relay(
        {"unshare", "-u", "sh", "-c", "echo > /proc/sys/kernel/hostname && exec \"$0\" -relayPort 0", relayHost});
    auto name = relay.waitForLine("name ");
    if (!name && relay.output.find("unshare") != std::string::npos) {
        GTEST_SKIP() << relay.output;
    }
    ASSERT_TRUE(name) << relay.output;
    EXPECT_EQ(*name, "name TAZU on Mac");
}

TEST(RelayPeers, AdvertisedAndPolicedInsideAPrivateNamespace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    auto folder = workFolder("netns");
    Subprocess script(
        {std::string(TAZU_SOURCE_DIR) + "/tests/e2e/relay_netns.sh", relayHost, nodePeers, folder.string()});
    std::string output = script.readAll(90s);
    auto status = script.wait(10s);
    if (status == 77) {
        GTEST_SKIP() << output;
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ok done"), std::string::npos) << output;
}

} // namespace
