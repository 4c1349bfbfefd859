// The relay's crowd channel under a full audience: the relay as its own process, and 300 audience
// phones, two displays and a lead remote on Node's `ws` package (tests/e2e/node/crowd_load.js), all
// on loopback. The script checks what the displays receive; this test also reads the relay's own
// crowd count while everyone is in and after everyone left.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"

using namespace tazu;
using namespace std::chrono_literals;
using test::Subprocess;

namespace {

const std::string relayHost = std::string(TAZU_BINARY_DIR) + "/tools/relayhost/tazu-relay-host";
const std::string nodePeers = std::string(TAZU_SOURCE_DIR) + "/tests/e2e/node";

// The relay's counts line ("counts <displays> <remotes> <crowd>"), asked for on its input.
std::optional<std::string> relayCounts(Subprocess& relay)
{
    relay.write("state\n");
    return relay.waitForLine("counts ", 10s);
}

TEST(CrowdLoad, ThreeHundredPhonesTwoDisplaysAndALeadAtTheirLimits)
{
    ASSERT_TRUE(std::filesystem::exists(nodePeers + "/node_modules/ws")) << "run scripts/setup (npm install)";
    auto port = test::freePort();
    Subprocess relay({relayHost, "-relayPort", std::to_string(port)}, {test::noSystemBus});
    auto token = relay.waitForLine("token ");
    ASSERT_TRUE(token) << relay.output;
    ASSERT_TRUE(relay.waitForLine("ready")) << relay.output;

    // 290 phones at the limits and 10 at twice the limits make the 300.
    Subprocess load({"node", nodePeers + "/crowd_load.js", std::to_string(port), token->substr(6), "phones=290",
                     "greedy=10", "seconds=10", "idle=1", "sync=1"});
    auto joined = load.waitForLine("joined ", 60s);
    ASSERT_TRUE(joined) << load.readAll(1s);
    EXPECT_EQ(*joined, "joined 300");
    EXPECT_EQ(relayCounts(relay), "counts 2 1 300") << relay.output;
    load.write("go\n");

    ASSERT_TRUE(load.waitForLine("left ", 60s)) << load.readAll(1s);
    EXPECT_EQ(relayCounts(relay), "counts 2 1 0") << relay.output;
    load.write("go\n");

    std::string output = load.readAll(60s);
    EXPECT_EQ(load.wait(10s), 0) << output;
    EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
    EXPECT_NE(output.find("ok done"), std::string::npos) << output;
}

} // namespace
