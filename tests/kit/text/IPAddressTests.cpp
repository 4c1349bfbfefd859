#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/text/IPAddress.hpp"

using namespace tazu;

namespace {

struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes; // empty: not an address
    std::string zone;
    std::string standard; // the text form
    bool loopback, isPrivate, linkLocal, shared, mapped;
};

TEST(IPAddress, ParseClassifyAndWrite)
{
    using B = std::vector<std::uint8_t>;
    const B v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const B mapped127{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 127, 0, 0, 1};
    const Case cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}, "", "127.0.0.1", true, false, false, false, false},
        {"127.255.0.9", {127, 255, 0, 9}, "", "127.255.0.9", true, false, false, false, false},
        {"10.1.2.3", {10, 1, 2, 3}, "", "10.1.2.3", false, true, false, false, false},
        {"172.16.0.1", {172, 16, 0, 1}, "", "172.16.0.1", false, true, false, false, false},
        {"172.31.255.255", {172, 31, 255, 255}, "", "172.31.255.255", false, true, false, false, false},
        {"172.32.0.1", {172, 32, 0, 1}, "", "172.32.0.1", false, false, false, false, false},
        {"192.168.0.1", {192, 168, 0, 1}, "", "192.168.0.1", false, true, false, false, false},
        {"169.254.1.1", {169, 254, 1, 1}, "", "169.254.1.1", false, false, true, false, false},
        {"100.64.0.1", {100, 64, 0, 1}, "", "100.64.0.1", false, false, false, true, false},
        {"100.127.255.1", {100, 127, 255, 1}, "", "100.127.255.1", false, false, false, true, false},
        {"100.128.0.1", {100, 128, 0, 1}, "", "100.128.0.1", false, false, false, false, false},
        {"8.8.8.8", {8, 8, 8, 8}, "", "8.8.8.8", false, false, false, false, false},
        {"::1", v6Loopback, "", "::1", true, false, false, false, false},
        {"0:0:0:0:0:0:0:1", v6Loopback, "", "::1", true, false, false, false, false},
        {"::1%lo", v6Loopback, "lo", "::1%lo", true, false, false, false, false},
        {"::ffff:127.0.0.1", mapped127, "", "::ffff:127.0.0.1", true, false, false, false, true},
        {"::FFFF:7f00:1", mapped127, "", "::ffff:127.0.0.1", true, false, false, false, true},
        {"::ffff:192.168.0.1",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 168, 0, 1},
         "",
         "::ffff:192.168.0.1",
         false,
         true,
         false,
         false,
         true},
        {"::ffff:100.64.0.1",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 100, 64, 0, 1},
         "",
         "::ffff:100.64.0.1",
         false,
         false,
         false,
         true,
         true},
        // The old "compatible" form is no loopback.
        {"::127.0.0.1",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1},
         "",
         "::127.0.0.1",
         false,
         false,
         false,
         false,
         false},
        {"fc00::1",
         {0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "",
         "fc00::1",
         false,
         true,
         false,
         false,
         false},
        {"fdff::1",
         {0xfd, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "",
         "fdff::1",
         false,
         true,
         false,
         false,
         false},
        {"fe80::1%en0",
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "en0",
         "fe80::1%en0",
         false,
         false,
         true,
         false,
         false},
        {"febf::1",
         {0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "",
         "febf::1",
         false,
         false,
         true,
         false,
         false},
        {"fec0::1",
         {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "",
         "fec0::1",
         false,
         false,
         false,
         false,
         false},
        {"2001:db8::1",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "",
         "2001:db8::1",
         false,
         false,
         false,
         false,
         false},
        {"fe80::1%br-4f2a.9_x",
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "br-4f2a.9_x",
         "fe80::1%br-4f2a.9_x",
         false,
         false,
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        const auto address = IPAddress::parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(B(address->bytes().begin(), address->bytes().end()), c.bytes) << c.text;
        EXPECT_EQ(address->isV4(), c.bytes.size() == 4) << c.text;
        EXPECT_EQ(address->zone(), c.zone) << c.text;
        EXPECT_EQ(address->text(), c.standard) << c.text;
        EXPECT_EQ(address->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(address->isPrivate(), c.isPrivate) << c.text;
        EXPECT_EQ(address->isLinkLocal(), c.linkLocal) << c.text;
        EXPECT_EQ(address->isSharedAddressSpace(), c.shared) << c.text;
        EXPECT_EQ(address->isIPv4Mapped(), c.mapped) << c.text;
        EXPECT_EQ(IPAddress::parse(address->text()), address) << c.text;
    }
}

TEST(IPAddress, RefusesEveryOtherForm)
{
    const std::string refused[] = {
        // IPv4 forms other readers take for loopback.
        "127.1",
        "0x7f.0.0.1",
        "0177.0.0.1",
        "127.000.000.001",
        "2130706433",
        "0x7f000001",
        "017700000001",
        // Malformed IPv4.
        "256.0.0.1",
        "1.2.3",
        "1.2.3.4.",
        ".1.2.3.4",
        "1.2.3.4.5",
        "+1.2.3.4",
        "1.2.3.-4",
        " 127.0.0.1",
        "127.0.0.1 ",
        std::string("127.0.0.1\0.evil.test", 20),
        // Zones: only on IPv6, never empty, never another "%", no spaces or slashes.
        "127.0.0.1%lo",
        "::1%",
        "%en0",
        "%%::1",
        "fe80::1%en0%x",
        "fe80::1%en 0",
        "fe80::1%../x",
        "fe80::1%25%65n0",
        // Brackets, ports and names belong to URLs and hosts, not to addresses.
        "[::1]",
        "[::1]:80",
        "127.0.0.1:80",
        "localhost",
        "::1.evil.test",
        ":::1",
        "1::2::3",
        "::ffff:1.2.3.256",
        "::ffff:127.1",
        "",
    };
    for (const auto& text : refused) {
        EXPECT_EQ(IPAddress::parse(text), std::nullopt) << text;
    }
}

TEST(IPAddress, MappedIPv4)
{
    EXPECT_EQ(IPAddress::parse("::ffff:10.0.0.1")->mappedIPv4(), IPAddress::parse("10.0.0.1"));
    EXPECT_EQ(IPAddress::parse("::1")->mappedIPv4(), std::nullopt);
    EXPECT_EQ(IPAddress::parse("10.0.0.1")->mappedIPv4(), std::nullopt);
    EXPECT_NE(IPAddress::parse("::ffff:10.0.0.1"), IPAddress::parse("10.0.0.1"));
    EXPECT_NE(IPAddress::parse("fe80::1%en0"), IPAddress::parse("fe80::1"));
}

} // namespace
