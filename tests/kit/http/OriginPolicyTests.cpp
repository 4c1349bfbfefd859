#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tazu/kit/http/HTTP.hpp"
#include "tazu/kit/http/OriginPolicy.hpp"

using namespace tazu;
using OriginPolicy::Verdict;

namespace {

constexpr int appPort = 5300;
const Verdict allow = Verdict::allow();
const Verdict badHost = Verdict::reject("host-not-allowed");
const Verdict badOrigin = Verdict::reject("origin-not-allowed");
const Verdict crossSite = Verdict::reject("cross-site-fetch");

using Headers = std::map<std::string, std::string>;

TEST(OriginPolicy, CheckHTTP)
{
    struct Case {
        const char* name;
        Headers headers;
        bool isAPI;
        Verdict verdict;
    };
    const Case cases[] = {
        {"page from localhost", {{"host", "localhost:5300"}}, false, allow},
        {"rebinding host refused even for a page", {{"host", "rebind.test:5300"}}, false, badHost},
        {"no host header passes the host step", {}, false, allow},
        {"no host header, API", {}, true, allow},
        {"LAN API call without origin", {{"host", "192.168.1.10:5300"}}, true, allow},
        {"loopback pair", {{"host", "localhost:5300"}, {"origin", "http://127.0.0.1:5300"}}, true, allow},
        {"LAN host with loopback origin",
         {{"host", "192.168.1.10:5300"}, {"origin", "http://127.0.0.1:5300"}},
         true,
         badOrigin},
        {"same LAN origin", {{"host", "192.168.1.10:5300"}, {"origin", "http://192.168.1.10:5300"}}, true, allow},
        {"origin with a path", {{"host", "localhost:5300"}, {"origin", "http://localhost:5300/x"}}, true, badOrigin},
        {"origin with a slash", {{"host", "localhost:5300"}, {"origin", "http://localhost:5300/"}}, true, allow},
        {"origin null", {{"host", "localhost:5300"}, {"origin", "null"}}, true, badOrigin},
        {"origin file://", {{"host", "localhost:5300"}, {"origin", "file://"}}, true, badOrigin},
        {"https default port differs", {{"host", "localhost:5300"}, {"origin", "https://localhost"}}, true, badOrigin},
        {"http default port differs", {{"host", "localhost:5300"}, {"origin", "http://localhost"}}, true, badOrigin},
        {"other port", {{"host", "localhost:5300"}, {"origin", "http://localhost:8080"}}, true, badOrigin},
        {"origin not checked for pages", {{"host", "localhost:5300"}, {"origin", "null"}}, false, allow},
        {"same-site", {{"host", "localhost:5300"}, {"sec-fetch-site", "same-site"}}, true, crossSite},
        {"cross-site", {{"host", "localhost:5300"}, {"sec-fetch-site", "cross-site"}}, true, crossSite},
        {"None with spaces", {{"host", "localhost:5300"}, {"sec-fetch-site", " None "}}, true, allow},
        {"same-origin", {{"host", "localhost:5300"}, {"sec-fetch-site", "same-origin"}}, true, allow},
        {"origin checked before fetch site",
         {{"host", "localhost:5300"}, {"origin", "null"}, {"sec-fetch-site", "cross-site"}},
         true,
         badOrigin},
        {"cross-site page load allowed", {{"host", "localhost:5300"}, {"sec-fetch-site", "cross-site"}}, false, allow},
        // DNS rebinding: a foreign name that resolves to us.
        {"foreign name on the loopback port", {{"host", "attacker.example:5300"}}, false, badHost},
        {"foreign name with matching origin",
         {{"host", "attacker.example:5300"}, {"origin", "http://attacker.example:5300"}},
         true,
         badHost},
        {"localhost as a subdomain", {{"host", "localhost.attacker.example:5300"}}, false, badHost},
        {"loopback IP spelt in a name", {{"host", "127.0.0.1.nip.io:5300"}}, false, badHost},
        {"bare host name", {{"host", "router"}}, false, badHost},
        {"empty host", {{"host", ""}}, false, badHost},
        {"public IP host is a literal", {{"host", "8.8.8.8:5300"}}, false, allow},
        {"IP origin foreign to a loopback host",
         {{"host", "127.0.0.1:5300"}, {"origin", "http://8.8.8.8:5300"}},
         true,
         badOrigin},
        {"LAN IP origin with loopback host",
         {{"host", "127.0.0.1:5300"}, {"origin", "http://192.168.1.20:5300"}},
         true,
         badOrigin},
        {"foreign name origin with loopback host",
         {{"host", "127.0.0.1:5300"}, {"origin", "http://attacker.example:5300"}},
         true,
         badOrigin},
        {".local name pair", {{"host", "studio.local:5300"}, {"origin", "http://studio.local:5300"}}, true, allow},
        {"trailing dot and case", {{"host", "LocalHost.:5300"}, {"origin", "http://LOCALHOST:5300"}}, true, allow},
        {"host port is not compared", {{"host", "localhost:1"}, {"origin", "http://localhost:5300"}}, true, allow},
        // IPv6 forms.
        {"bracketed ::1", {{"host", "[::1]:5300"}, {"origin", "http://[::1]:5300"}}, true, allow},
        {"bare ::1 host", {{"host", "::1"}, {"origin", "http://[::1]:5300"}}, true, allow},
        {"::1 host with localhost origin", {{"host", "[::1]:5300"}, {"origin", "http://localhost:5300"}}, true, allow},
        {"zoned link-local host", {{"host", "[fe80::1%en0]:5300"}}, false, allow},
        {"bare zoned link-local host", {{"host", "fe80::1%en0"}}, false, allow},
        {"mapped loopback host", {{"host", "[::ffff:127.0.0.1]:5300"}}, false, allow},
        {"mapped loopback origin with localhost",
         {{"host", "localhost:5300"}, {"origin", "http://[::ffff:127.0.0.1]:5300"}},
         true,
         allow},
        {"mapped loopback origin with LAN host",
         {{"host", "192.168.1.10:5300"}, {"origin", "http://[::ffff:127.0.0.1]:5300"}},
         true,
         badOrigin},
        {"IPv6 origin without brackets does not parse",
         {{"host", "[::1]:5300"}, {"origin", "http://::1:5300"}},
         true,
         badOrigin},
        {"unclosed bracket host", {{"host", "[::1:5300"}}, false, badHost},
        {"NUL cannot cut a host short", {{"host", std::string("127.0.0.1\0.attacker.example", 27)}}, false, badHost},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::checkHTTP(c.headers, appPort, c.isAPI), c.verdict) << c.name;
    }
}

TEST(OriginPolicy, CheckWebSocket)
{
    using List = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        List headers;
        Verdict verdict;
    };
    const Case cases[] = {
        {"engine page", {{"Host", "localhost:5301"}, {"Origin", "http://localhost:5300"}}, allow},
        {"later origin wins (allowed)",
         {{"Host", "localhost:5301"}, {"Origin", "http://evil.example:5300"}, {"origin", "http://127.0.0.1:5300"}},
         allow},
        {"later origin wins (refused)",
         {{"Host", "localhost:5301"}, {"origin", "http://127.0.0.1:5300"}, {"ORIGIN", "http://evil.example:5300"}},
         badOrigin},
        {"cross-site fetch not examined", {{"host", "localhost:5301"}, {"Sec-Fetch-Site", "cross-site"}}, allow},
        {"rebinding host", {{"HOST", "evil.example:5301"}}, badHost},
        {"native app without origin", {{"Host", "192.168.1.10:5301"}}, allow},
        {"origin on the relay port, not the page port",
         {{"Host", "localhost:5301"}, {"Origin", "http://localhost:5301"}},
         badOrigin},
        {"origin null", {{"Host", "localhost:5301"}, {"Origin", "null"}}, badOrigin},
        {"phone page on the LAN", {{"Host", "192.168.1.10:5301"}, {"Origin", "http://192.168.1.10:5300"}}, allow},
        {"no headers", {}, allow},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::checkWebSocket(c.headers, appPort), c.verdict) << c.name;
    }
}

TEST(OriginPolicy, OriginWithoutHostHeader)
{
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://192.168.1.20:5300", true},   {"http://studio.local:5300", true},
        {"http://8.8.8.8:5300", false},       {"http://localhost:5300", true},
        {"http://127.0.0.1:5300", true},      {"http://[fe80::1]:5300", true},
        {"http://[2001:db8::1]:5300", false}, {"http://router:5300", false},
        {" http://10.0.0.1:5300 ", true},     {"HTTP://10.0.0.1:5300", true},
        {"http://user@10.0.0.1:5300", true},  {"http://10.0.0.1:5300#x", true},
        {"ws://10.0.0.1:5300", false},        {"http:10.0.0.1:5300", false},
        {"http://10.0.0.1:53x0", false},      {"http://10.0.0.1:99999999999999999999", false},
        {"http://10.0.0.1 :5300", false},     {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::isAllowedOrigin(std::string(c.origin), std::nullopt, appPort), c.allowed) << c.origin;
    }
    EXPECT_TRUE(OriginPolicy::isAllowedOrigin(std::nullopt, std::nullopt, appPort));
    EXPECT_TRUE(OriginPolicy::isAllowedOrigin(std::string("https://localhost"), std::nullopt, 443));
}

// Origins written to look like the engine's own while naming another host, or naming it in a form
// only some readers take for loopback.
TEST(OriginPolicy, HostileOriginsAgainstALoopbackHost)
{
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:5300@evil.test:5300", false},
        {"http://localhost:5300@127.0.0.1:5300", true}, // user information is not the host
        {"http://evil.test:5300#@127.0.0.1:5300", false},
        {"http://evil.test:5300?@127.0.0.1:5300", false},
        {"http://[::1]@evil.test:5300", false},
        {"http://[::1]evil.test:5300", false},
        {"http://127.0.0.1\\@evil.test:5300", false},
        {"http://127.1:5300", false},
        {"http://0x7f.0.0.1:5300", false},
        {"http://0177.0.0.1:5300", false},
        {"http://2130706433:5300", false},
        {"http://[fe80::1%25lo]:5300", false},
        {"http://[::1%25lo]:5300", true},
        {"http://127.0.0.1:", false},      // empty port: port 80
        {"http://127.0.0.1:70836", false}, // 5300 + 65536
        {"http://127.0.0.1:05300", true},
        {"http://%31%32%37.0.0.1:5300", true}, // percent-decoded as URL parsers do
        {"http://%zz:5300", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::isAllowedOrigin(std::string(c.origin), std::string("localhost:5300"), appPort),
                  c.allowed)
            << c.origin;
    }
}

TEST(OriginPolicy, FetchSiteAndHostHeader)
{
    EXPECT_TRUE(OriginPolicy::isAllowedFetchSite(std::nullopt));
    for (const char* ok : {"", " ", "same-origin", "None", " none\t"}) {
        EXPECT_TRUE(OriginPolicy::isAllowedFetchSite(std::string(ok))) << ok;
    }
    for (const char* bad : {"same-site", "cross-site", "Cross-Site", "other"}) {
        EXPECT_FALSE(OriginPolicy::isAllowedFetchSite(std::string(bad))) << bad;
    }
    EXPECT_TRUE(OriginPolicy::isAllowedHostHeader(std::nullopt));
    EXPECT_TRUE(OriginPolicy::isAllowedHostHeader(std::string("Mac-Mini.local:5300")));
    EXPECT_FALSE(OriginPolicy::isAllowedHostHeader(std::string("rebind.test:5300")));
}

TEST(OriginPolicy, SplitHostPort)
{
    struct Case {
        const char* text;
        std::string host;
        std::optional<std::int64_t> port;
    };
    const Case cases[] = {
        {"[::1]:5301", "::1", 5301},
        {"::1", "::1", std::nullopt},
        {" Mac-Mini.LOCAL.:80 ", "mac-mini.local", 80},
        {"host:", "host", std::nullopt},
        {"host:abc", "host", std::nullopt},
        {"localhost", "localhost", std::nullopt},
        {"example.", "example", std::nullopt},
        {"[::1]", "::1", std::nullopt},
        {"[::1]x", "::1", std::nullopt},
        {"[::1]:", "::1", std::nullopt},
        {"[a.]:1", "a.", 1},
        {"[fe80::1%en0]:5300", "fe80::1%en0", 5300},
        {"fe80::1%en0", "fe80::1%en0", std::nullopt},
        {"h:+80", "h", 80},
        {"h:-1", "h", -1},
        {"h:99999999999999999999", "h", std::nullopt},
        {"[::1:5300", "[::1:5300", std::nullopt},
        {"\tA:1\t", "a", 1},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::splitHostPort(c.text), (OriginPolicy::HostPort{c.host, c.port})) << c.text;
    }
}

TEST(OriginPolicy, HostClasses)
{
    struct Case {
        const char* host;
        bool literal;
        bool rebindingSafe;
        bool loopback;
        bool privateOrLoopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, true, true},
        {"127.255.0.9", true, true, true, true},
        {"localhost", false, true, true, false},
        {"LOCALHOST", false, false, false, false},
        {"::1", true, true, true, true},
        {"::1%lo", true, true, true, true},
        {"::ffff:127.0.0.1", true, true, true, true},
        {"::ffff:7f00:1", true, true, true, true},
        {"::ffff:192.168.0.1", true, true, false, true},
        {"::ffff:8.8.8.8", true, true, false, false},
        {"::127.0.0.1", true, true, false, false},
        {"0:0:0:0:0:0:0:1", true, true, true, true},
        {"10.1.2.3", true, true, false, true},
        {"100.64.0.1", true, true, false, true},
        {"100.127.0.1", true, true, false, true},
        {"100.128.0.1", true, true, false, false},
        {"169.254.1.1", true, true, false, true},
        {"172.16.0.1", true, true, false, true},
        {"172.31.255.255", true, true, false, true},
        {"172.32.0.1", true, true, false, false},
        {"192.168.0.1", true, true, false, true},
        {"8.8.8.8", true, true, false, false},
        {"fc00::1", true, true, false, true},
        {"fdff::1", true, true, false, true},
        {"fe80::1", true, true, false, true},
        {"fe80::1%en0", true, true, false, true},
        {"febf::1", true, true, false, true},
        {"fec0::1", true, true, false, false},
        {"2001:db8::1", true, true, false, false},
        {"printer.local", false, true, false, false},
        {"router", false, false, false, false},
        {"", false, false, false, false},
        {"127.1", false, false, false, false},
        {"0x7f.0.0.1", false, false, false, false},
        {"127.000.000.001", false, false, false, false},
        {"[::1]", false, false, false, false},
        {"%en0", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::isIPLiteral(c.host), c.literal) << c.host;
        EXPECT_EQ(OriginPolicy::isRebindingSafeHost(c.host), c.rebindingSafe) << c.host;
        EXPECT_EQ(OriginPolicy::isLoopbackHost(c.host), c.loopback) << c.host;
        EXPECT_EQ(OriginPolicy::isPrivateOrLoopbackIP(c.host), c.privateOrLoopback) << c.host;
    }
}

// The peer-address rule takes only the loopback interface's own address as the kernel writes it;
// the host rule takes any loopback host. These are the inputs on which the two answer differently,
// beside ones on which they agree.
TEST(LoopbackRules, PeerAddressAgainstHost)
{
    struct Case {
        const char* text;
        bool peer;
        bool host;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},         {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},  {"127.0.0.2", false, true},
        {"127.255.255.254", false, true},  {"::ffff:127.0.0.2", false, true},
        {"::FFFF:127.0.0.1", false, true}, {"::ffff:7f00:1", false, true},
        {"0:0:0:0:0:0:0:1", false, true},  {"localhost", false, true},
        {"LOCALHOST", false, false},       {"127.000.000.001", false, false},
        {"192.168.1.5", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperSecurity::isLoopbackAddress(c.text), c.peer) << c.text;
        EXPECT_EQ(OriginPolicy::isLoopbackHost(c.text), c.host) << c.text;
    }
}

TEST(OriginPolicy, AddressBytes)
{
    using V4 = std::array<std::uint8_t, 4>;
    using V6 = std::array<std::uint8_t, 16>;
    EXPECT_EQ(OriginPolicy::ipv4Bytes("192.168.1.20"), (V4{192, 168, 1, 20}));
    EXPECT_EQ(OriginPolicy::ipv4Bytes("256.0.0.1"), std::nullopt);
    EXPECT_EQ(OriginPolicy::ipv4Bytes("::1"), std::nullopt);
    EXPECT_EQ(OriginPolicy::ipv4Bytes(std::string("1.2.3.4\0", 8)), std::nullopt);
    EXPECT_EQ(OriginPolicy::ipv6Bytes("::1%lo0"), (V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(OriginPolicy::ipv6Bytes("::ffff:1.2.3.4"), (V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 1, 2, 3, 4}));
    EXPECT_EQ(OriginPolicy::ipv6Bytes("%%::1"), (V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(OriginPolicy::ipv6Bytes("1.2.3.4"), std::nullopt);
    EXPECT_EQ(OriginPolicy::ipv6Bytes("[::1]"), std::nullopt);
}

} // namespace
