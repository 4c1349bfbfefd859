// The relay probe (a command-line remote made of the companion side's types) against the running
// relay, over the plain and the encrypted listener, with a Node ws display watching.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/LoopbackSockets.hpp"
#include "support/RelayTestSupport.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/text/JSON.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;
using test::Subprocess;

const std::string relayHost = std::string(TAZU_BINARY_DIR) + "/tools/relayhost/tazu-relay-host";
const std::string probe = std::string(TAZU_BINARY_DIR) + "/tools/relayprobe/tazu-relay-probe";
const std::string nodePeers = std::string(TAZU_SOURCE_DIR) + "/tests/e2e/node";

// Runs one relay host for as long as the object lives. A constructor cannot use ASSERT, so a
// failed start is only recorded in `ready`, and a test must check that before it uses the ports or
// the token.
class Relay {
public:
    explicit Relay(std::vector<std::string> args)
    {
        relayPort = test::freePort();
        tlsPort = test::freePort();
        std::vector<std::string> argv = {relayHost, "-relayPort", std::to_string(relayPort), "-relayTLSPort",
                                         std::to_string(tlsPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        process = std::make_unique<Subprocess>(argv, std::vector<std::string>{test::noSystemBus});
        // The prefix "token " is six characters, so "token abc" leaves "abc". If the line never
        // comes, the token stays empty and link() carries an empty one.
        if (auto line = process->waitForLine("token ")) {
            token = line->substr(6);
        }
        ready = process->waitForLine("ready").has_value();
    }

    // With ports 40001 and 40002 the link ends in "&relay=40001&tls=40002"; without TLS it stops
    // after the relay port, so the probe learns of no encrypted listener from it.
    std::string link(bool withTls = true) const
    {
        return "http://127.0.0.1:5300/remote.html?token=" + token + "&relay=" + std::to_string(relayPort) +
               (withTls ? "&tls=" + std::to_string(tlsPort) : "");
    }

    // A pointer because the process can start only in the constructor's body, once both ports are
    // known and the argument list is built.
    std::unique_ptr<Subprocess> process;
    std::uint16_t relayPort = 0;
    std::uint16_t tlsPort = 0;
    std::string token;
    bool ready = false;
};

// The probe's JSON lines, read until its output ends.
std::vector<Json> runProbe(const std::vector<std::string>& args, const std::string& commands)
{
    std::vector<std::string> argv = {probe};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess p(argv);
    p.write(commands);
    // Some callers send no "close" command, so the end of input is what lets the probe finish and
    // readAll return before its limit.
    p.closeInput();
    std::string output = p.readAll(30s);
    // EXPECT rather than ASSERT, since the function returns a value; the lines gathered so far
    // still reach the caller's own checks.
    EXPECT_EQ(p.wait(5s), 0) << output;
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        // A last line without a newline is kept: for "{}\n{}" the second search gives npos, substr
        // stops at the end of the text, and start becomes 5, the size, which ends the loop.
        std::size_t end = output.find('\n', start);
        auto line = output.substr(start, end - start);
        if (auto json = JSON::parseObject(line)) {
            lines.push_back(std::move(*json));
        } else if (!line.empty()) {
            ADD_FAILURE() << "not a JSON line: " << line;
        }
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

// Keeps the order of the output. A line without an "event" key reads as "" and so matches no named
// event.
std::vector<Json> withEvent(const std::vector<Json>& lines, const std::string& event)
{
    std::vector<Json> out;
    for (const auto& l : lines) {
        if (l.value("event", "") == event) {
            out.push_back(l);
        }
    }
    return out;
}

std::string dump(const std::vector<Json>& lines)
{
    std::string out;
    for (const auto& l : lines) {
        out += l.dump() + "\n";
    }
    return out;
}

TEST(RelayProbe, PlainAndEncryptedRemotesReachADisplay)
{
    // Checked first, so that a missing npm install is reported as such and not as a display that
    // never registers.
    ASSERT_TRUE(std::filesystem::exists(nodePeers + "/node_modules/ws")) << "run npm ci in tests/e2e/node";
    Relay relay({});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    Subprocess display({"node", nodePeers + "/probe_display.js", std::to_string(relay.relayPort), "60"});
    // The display has to be registered before a probe sends anything, or the look and the frames
    // could go out with nobody watching.
    ASSERT_TRUE(display.waitForLine("registered")) << display.output;

    struct Case {
        std::string transport;
        std::string cid;
        std::string readyAs;
    };
    for (const auto& c : {Case{"plain", "probe-plain", "ws"}, Case{"auto", "probe-tls", "wss"}}) {
        // The wait leaves a second for the relay's texts to come back before the probe closes.
        auto lines = runProbe({"-url", relay.link(), "-transport", c.transport, "-cid", c.cid},
                              "look Noir\nfdpc 4 3 7\ntzcf 2 2 1 not-really-a-jpeg\nwait 1000\nclose\n");
        auto ready = withEvent(lines, "ready");
        ASSERT_EQ(ready.size(), 1u) << dump(lines);
        EXPECT_EQ(ready[0]["transport"], c.readyAs);
        if (c.readyAs == "wss") {
            // Either suite is accepted. A failure prints the number in decimal, where 0xCCAC would
            // read 52396 and 0x00A8 would read 168.
            int suite = ready[0]["cipherSuite"];
            EXPECT_TRUE(suite == 0xCCAC || suite == 0x00A8) << suite;
        }
        // Each relay text reads as its inbound case.
        std::set<std::string> cases;
        for (const auto& t : withEvent(lines, "text")) {
            EXPECT_FALSE(t["case"].is_null()) << t.dump();
            // get<std::string>() throws on a null, which would end the test here instead of
            // leaving the failure above to be reported with the rest.
            if (t["case"].is_string()) {
                cases.insert(t["case"].get<std::string>());
            }
        }
        EXPECT_TRUE(cases.count("welcome")) << dump(lines);
        EXPECT_TRUE(cases.count("state")) << dump(lines);
        for (const auto& t : withEvent(lines, "text")) {
            if (t["case"] == "welcome") {
                EXPECT_EQ(t["cid"], c.cid);
            }
        }
        // The display saw the look stamped with the sender, and both frames byte for byte.
        std::string stamped = "{\"cid\":\"" + c.cid + "\",\"data\":{\"name\":\"Noir\"},\"gain\":1,\"tier\":";
        // Compared as raw text, so key order and spacing count. The string stops after "tier":
        // because that value is left open.
        EXPECT_TRUE(display.waitForText(stamped)) << stamped;
        for (const auto& frame : withEvent(lines, "frame")) {
            std::string expected =
                "binary " + std::to_string(frame["length"].get<int>()) + " " + frame["sha256"].get<std::string>();
            EXPECT_TRUE(display.waitForText(expected)) << expected;
        }
        // The loop above passes when there are no frames at all, so their number is checked
        // separately.
        EXPECT_EQ(withEvent(lines, "frame").size(), 2u);
        EXPECT_EQ(withEvent(lines, "sent").size(), 4u) << dump(lines); // registration, look, two frames
    }
}

TEST(RelayProbe, BadInputLinesGetAnErrorLineAndTheProbeGoesOn)
{
    ASSERT_TRUE(std::filesystem::exists(nodePeers + "/node_modules/ws")) << "run npm ci in tests/e2e/node";
    Relay relay({});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    Subprocess display({"node", nodePeers + "/probe_display.js", std::to_string(relay.relayPort), "60"});
    ASSERT_TRUE(display.waitForLine("registered")) << display.output;

    // The long wait has twenty digits and exceeds the largest unsigned 64-bit number, about
    // 1.8e19. The large grid has 65535 * 65535 = 4294836225 cells.
    const std::string badLines[] = {
        "wait abc",           "wait",       "wait -5", "wait 12abc", "wait 99999999999999999999", "hello x",
        "param {broken",
        "fdpc 65535 65535 1", // a grid far past one message
        "fdpc -1 2 3",        "frobnicate",
    };
    int row = 0;
    for (const auto& bad : badLines) {
        // One display serves all rows and keeps running, so each look needs its own name;
        // otherwise an earlier row's look could satisfy a later check.
        std::string look = "Row" + std::to_string(row++);
        auto lines = runProbe({"-url", relay.link(false), "-transport", "plain"},
                              bad + "\nlook " + look + "\nwait 300\nclose\n");
        EXPECT_EQ(withEvent(lines, "error").size(), 1u) << bad << "\n" << dump(lines);
        // The registration and the look that followed went out, and the look arrived.
        EXPECT_EQ(withEvent(lines, "sent").size(), 2u) << bad << "\n" << dump(lines);
        EXPECT_TRUE(display.waitForText("\"data\":{\"name\":\"" + look + "\"}")) << bad;
    }
}

TEST(RelayProbe, ResetPairingEndsTheEncryptedRemoteAndRetiresItsKey)
{
    Relay relay({});
    ASSERT_TRUE(relay.ready) << relay.process->output;
    std::vector<std::string> argv = {probe, "-url", relay.link()};
    // Started directly because runProbe closes the input at once, and this remote must still be
    // connected when the reset comes.
    Subprocess connected(argv);
    ASSERT_TRUE(connected.waitForText("\"event\":\"ready\"")) << connected.output;
    ASSERT_TRUE(connected.waitForText("\"case\":\"welcome\"")) << connected.output;
    relay.process->write("reset\n");
    ASSERT_TRUE(connected.waitForText("\"reason\":\"pairing-reset\",\"problem\":\"Pairing no longer valid\""));
    connected.closeInput();
    EXPECT_EQ(connected.wait(10s), 0);

    // The link still holds the token read when the relay started, so this second probe tries the
    // pairing that the reset ended.
    auto lines = runProbe({"-url", relay.link()}, "wait 300\n");
    auto failed = withEvent(lines, "failed");
    ASSERT_EQ(failed.size(), 1u) << dump(lines);
    EXPECT_EQ(failed[0]["failure"], "pskMismatch");
    // The key is refused before a session exists, so the attempt must show as "failed" alone, with
    // neither "ready" nor "closed".
    EXPECT_TRUE(withEvent(lines, "closed").empty()) << dump(lines);
    EXPECT_TRUE(withEvent(lines, "ready").empty()) << dump(lines);
}

TEST(RelayProbe, RefusalsReadAsPairingProblems)
{
    struct Case {
        std::vector<std::string> relayArgs;
        std::vector<std::string> probeArgs;
        std::string reason;
        std::string problem;
    };
    const Case cases[] = {
        {{"-requireRemotePairing", "true"}, {"-token", "none"}, "token-required", "Pair with this Mac"},
        {{"-requireEncryptedRemotes", "true"},
         {"-transport", "plain"},
         "encryption-required",
         "Encrypted connection required"},
    };
    for (const auto& c : cases) {
        Relay relay(c.relayArgs);
        ASSERT_TRUE(relay.ready) << relay.process->output;
        std::vector<std::string> args = {"-url", relay.link(), "-source", "127.0.0.2"};
        // The link carries a valid token and the TLS port, so "-token none" and "-transport plain"
        // must override what it offers for the refusals to happen.
        args.insert(args.end(), c.probeArgs.begin(), c.probeArgs.end());
        auto lines = runProbe(args, "wait 500\n");
        auto closed = withEvent(lines, "closed");
        ASSERT_EQ(closed.size(), 1u) << dump(lines);
        EXPECT_EQ(closed[0]["reason"], c.reason);
        EXPECT_EQ(closed[0]["problem"], c.problem);
        // Both refusals share this code; only the reason tells them apart.
        EXPECT_EQ(closed[0]["code"], 4000);
    }
}

} // namespace
} // namespace tazu
