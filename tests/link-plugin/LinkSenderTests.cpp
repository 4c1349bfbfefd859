// Where the sender sends ("link.conf" and the environment) and the sender thread itself, with real
// datagrams on a loopback socket.
#include <gtest/gtest.h>

#include <thread>

#include "link-plugin/LinkSender.hpp"
#include "tests/link-plugin/LinkTestSupport.hpp"

namespace tazu {
namespace {

using namespace std::chrono_literals;
using test::osc;
using test::oscString;
using test::ScopedEnv;
using test::TempDir;

// An absent file or variable is kept apart from an empty one, since an empty host variable has a
// row of its own.
struct TargetCase {
    const char* name;
    std::optional<std::string> file; // link.conf, or none
    std::optional<std::string> envHost;
    std::optional<std::string> envPort;
    std::string host;
    int port;
};

// gtest finds this through the namespace of TargetCase and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const TargetCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResolveTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ResolveTargetTest, ReadsDefaultsFileAndEnvironmentInThatOrder)
{
    const TargetCase& c = GetParam();
    // Each case has its own configuration folder, so without a file to write there is really none
    // to read, and no case sees another's.
    TempDir config("conf");
    ScopedEnv configHome("XDG_CONFIG_HOME", config.path().string());
    ScopedEnv host("TAZU_LINK_HOST", c.envHost);
    ScopedEnv port("TAZU_LINK_PORT", c.envPort);
    if (c.file) {
        config.write("tazu/link.conf", *c.file);
    }
    // Shows first that the path leads into the temporary folder; the target read next then comes
    // from this case's file and not from the user's.
    EXPECT_EQ(configPath(), (config.path() / "tazu/link.conf").string());
    const LinkTarget target = resolveTarget();
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
}

// A bad value leaves the one before it in force: port 99999 in the environment keeps 9001 from the
// file, and 70000 in the file keeps the default 9000. Digits before other characters do count, so
// "9005xyz" gives 9005. Keys are case-sensitive, and a line that is not understood does not end
// the reading, as the port after the 32-character key shows. The names become parts of test names,
// so they must be letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTargetTest,
    ::testing::Values(
        TargetCase{"NoFile", std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 9000},
        TargetCase{"HostAndPort", "host = 192.168.1.20\nport = 9000\n", {}, {}, "192.168.1.20", 9000},
        TargetCase{"NoBlanks", "host=10.0.0.7\nport=7001", {}, {}, "10.0.0.7", 7001},
        TargetCase{
            "TabsAndTrailingComment", "\t  host\t=\tstudio.local   # the studio Mac\n", {}, {}, "studio.local", 9000},
        TargetCase{"CrLfLines", "host = 10.1.1.1\r\nport = 9100\r\n", {}, {}, "10.1.1.1", 9100},
        TargetCase{"CommentedOut", "# host = 10.0.0.9\n  #port = 1234\n", {}, {}, "127.0.0.1", 9000},
        TargetCase{"PortZero", "port = 0\n", {}, {}, "127.0.0.1", 9000},
        TargetCase{"PortTooLarge", "port = 70000\n", {}, {}, "127.0.0.1", 9000},
        TargetCase{"PortLetters", "port = abc\n", {}, {}, "127.0.0.1", 9000},
        TargetCase{"PortNegative", "port = -9001\n", {}, {}, "127.0.0.1", 9000},
        TargetCase{"PortLeadingDigits", "port = 9005xyz\n", {}, {}, "127.0.0.1", 9005},
        TargetCase{"LaterLinesWin",
                   "host = a.example\nport = 9001\nhost = b.example\nport = 9002\n",
                   {},
                   {},
                   "b.example",
                   9002},
        TargetCase{"OtherKeysAndJunk",
                   "colour = blue\nhost\nport 9003\n= 9004\nHOST = c.example\n",
                   {},
                   {},
                   "127.0.0.1",
                   9000},
        TargetCase{"KeyOfThirtyTwoCharacters", std::string(32, 'k') + " = 1\nport = 9006\n", {}, {}, "127.0.0.1", 9006},
        TargetCase{"EnvironmentOverridesFile", "host = 10.0.0.5\nport = 9001\n", "127.0.0.2", "9100", "127.0.0.2",
                   9100},
        TargetCase{"EmptyEnvironmentHostKeepsFileHost", "host = 10.0.0.5\n", "", {}, "10.0.0.5", 9000},
        TargetCase{"BadEnvironmentPortKeepsFilePort", "port = 9001\n", {}, "99999", "127.0.0.1", 9001},
        TargetCase{"EnvironmentPortWithoutFile", std::nullopt, {}, "9555", "127.0.0.1", 9555}),
    [](const auto& info) { return std::string(info.param.name); });

// A relative XDG_CONFIG_HOME is treated like an absent one. Each variant has its own block, so its
// guard ends before the next one begins.
TEST(ConfigPathTest, FallsBackToTheHomeFolderWithoutAnAbsoluteConfigHome)
{
    ScopedEnv home("HOME", "/home/performer");
    {
        ScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(configPath(), "/home/performer/.config/tazu/link.conf");
    }
    {
        ScopedEnv configHome("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(configPath(), "/home/performer/.config/tazu/link.conf");
    }
}

// --- the thread --------------------------------------------------------------------------------

TEST(LinkSenderThreadTest, SendsTheHelloToTheConfiguredPortAndStops)
{
    test::UdpReceiver receiver;
    test::LinkEnvironment environment(receiver.port());
    // Declared before the sender, which is given its address, so it is destroyed after the sender.
    SharedBlock shared;
    LinkSender sender(&shared);
    ASSERT_TRUE(sender.start("VST3", "Bitwig Studio"));
    EXPECT_TRUE(sender.isRunning());
    auto hello = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString("VST3"), oscString("Bitwig Studio")}));

    // A second start while running changes nothing.
    EXPECT_TRUE(sender.start("XXXX", "Other"));
    // The hello is repeated while the sender runs. This one, sent after the second start, must
    // still carry the first texts although that start returned true.
    auto again = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *hello);

    // stop() has to return promptly even when the thread is waiting between two sends.
    const auto before = std::chrono::steady_clock::now();
    sender.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(sender.isRunning());
    // Throws away what was sent before the stop, both in the socket and already split, so that
    // anything collected afterwards was sent too late.
    receiver.drain();
    EXPECT_TRUE(receiver.collect(1200ms).empty());
}

TEST(LinkSenderThreadTest, ARestartTakesNewTextsAndLongTextsAreCut)
{
    test::UdpReceiver receiver;
    test::LinkEnvironment environment(receiver.port());
    SharedBlock shared;
    LinkSender sender(&shared);
    ASSERT_TRUE(sender.start("VST3", nullptr));
    auto hello = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString("VST3"), oscString("")}));
    // Needed before the new texts, because a start while running ignores them.
    sender.stop();

    const std::string longKind(20, 'k');
    const std::string longHost(80, 'h');
    ASSERT_TRUE(sender.start(longKind.c_str(), longHost.c_str()));
    // A hello from the first run may still be waiting and would be matched first. If this also
    // discards the first new one, the next repeat serves.
    receiver.drain();
    hello = receiver.waitFor("/tazu/link/hello", 3s);
    ASSERT_TRUE(hello);
    // The 20 characters are cut to 15 and the 80 to 63.
    EXPECT_EQ(*hello, osc("/tazu/link/hello", {oscString(longKind.substr(0, 15)), oscString(longHost.substr(0, 63))}));
}

TEST(LinkSenderThreadTest, FollowsLinkConfEditsAndWaitsOutAnUnresolvableHost)
{
    // Two receivers, so that the port a hello arrives on tells which version of the file is in
    // use.
    test::UdpReceiver first;
    test::UdpReceiver second;
    TempDir config("follow");
    ScopedEnv configHome("XDG_CONFIG_HOME", config.path().string());
    // Both variables must be absent, since they would override the file this test edits.
    ScopedEnv host("TAZU_LINK_HOST", std::nullopt);
    ScopedEnv port("TAZU_LINK_PORT", std::nullopt);
    // Limits a failing name lookup to one try of one second, so that the sender gets back to the
    // file within the waits below.
    ScopedEnv resolver("RES_OPTIONS", "timeout:1 attempts:1");
    config.write("tazu/link.conf", "host = 127.0.0.1\nport = " + std::to_string(first.port()) + "\n");

    SharedBlock shared;
    LinkSender sender(&shared);
    ASSERT_TRUE(sender.start("VST3", "Host"));
    ASSERT_TRUE(first.waitFor("/tazu/link/hello", 3s));

    // A new port takes effect within about two seconds.
    config.write("tazu/link.conf", "host=127.0.0.1\nport=" + std::to_string(second.port()) + "\n");
    ASSERT_TRUE(second.waitFor("/tazu/link/hello", 4s));
    // Clears the hellos sent before the switch; the last check can then show that none reached the
    // old port afterwards.
    first.drain();

    // A host that cannot be resolved stops the sending until it can be.
    config.write("tazu/link.conf", "host = no-such-host.invalid\nport = " + std::to_string(second.port()) + "\n");
    // Longer than the two seconds an edit may take to be noticed. Whatever still arrived in that
    // time is dropped before the silence is measured.
    std::this_thread::sleep_for(2500ms);
    second.drain();
    EXPECT_TRUE(second.collect(1500ms).empty());
    config.write("tazu/link.conf", "host = 127.0.0.1\nport = " + std::to_string(second.port()) + "\n");
    // The sender has to recover by itself once the name resolves, with no restart.
    EXPECT_TRUE(second.waitFor("/tazu/link/hello", 4s));
    EXPECT_TRUE(first.collect(100ms).empty());
}

} // namespace
} // namespace tazu
