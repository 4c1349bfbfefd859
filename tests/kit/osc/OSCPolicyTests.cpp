/*
 * Checks which senders an OSC source policy lets in, from the raw setting texts to the decision on
 * one address. A mode text and an allow list go into the policy, which settles on a mode, a list
 * of ranges and a list of rejected entries; allows then judges a sender's address by them. An
 * allow list without one usable range falls back to local mode. Addresses are compared as bytes, 4
 * for IPv4 and 16 for IPv6.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tazu/kit/osc/OSCPolicy.hpp"

using namespace tazu;
using Range = OSCSourcePolicy::Range;

namespace {

std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return {a, b, c, d};
}

// Builds 16 bytes with head at the front, tail at the end and zeros between, as "::" does in a
// written address. For example, v6({0xfe, 0x80}, {1}) is fe80::1. Neither part may be longer than
// 16 bytes.
std::vector<std::uint8_t> v6(std::vector<std::uint8_t> head, std::vector<std::uint8_t> tail = {})
{
    std::vector<std::uint8_t> bytes(16, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return bytes;
}

TEST(OSCMode, RawValuesAreExactAndCaseSensitive)
{
    struct Case {
        const char* text;
        std::optional<OSCMode> expected;
    };
    // No trimming or case folding happens at this level; the policy's constructor accepts looser
    // text, as the next test shows.
    const Case cases[] = {
        {"lan", OSCMode::lan},  {"local", OSCMode::local}, {"allowlist", OSCMode::allowlist}, {"LAN", std::nullopt},
        {" lan", std::nullopt}, {"", std::nullopt},        {"allow", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oscModeFromRawValue(c.text), c.expected) << c.text;
    }
    for (OSCMode mode : {OSCMode::lan, OSCMode::local, OSCMode::allowlist}) {
        EXPECT_EQ(oscModeFromRawValue(rawValue(mode)), mode);
    }
}

TEST(OSCSourcePolicy, ModeTexts)
{
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> allowList;
        OSCMode expected;
    };
    // Spaces and tabs around the mode are ignored, and so is its case. Unknown, empty or missing
    // text means lan. The word allowlist counts only if at least one range can be read, so "foo,
    // bar" ends up as local.
    const Case cases[] = {
        {"  LAN  ", std::nullopt, OSCMode::lan},     {"Local", std::nullopt, OSCMode::local},
        {"\tlocal\t", std::nullopt, OSCMode::local}, {"ALLOWLIST", "10.0.0.0/8", OSCMode::allowlist},
        {"allowlist", std::nullopt, OSCMode::local}, {"allowlist", "", OSCMode::local},
        {"allowlist", "foo, bar", OSCMode::local},   {"wan", std::nullopt, OSCMode::lan},
        {"lo cal", std::nullopt, OSCMode::lan},      {"", std::nullopt, OSCMode::lan},
        {std::nullopt, std::nullopt, OSCMode::lan},  {std::nullopt, "10.0.0.0/8", OSCMode::lan},
        {"local", "10.0.0.0/8", OSCMode::local},
    };
    for (const auto& c : cases) {
        OSCSourcePolicy policy(c.mode, c.allowList);
        EXPECT_EQ(policy.mode, c.expected) << c.mode.value_or("(none)") << " / " << c.allowList.value_or("(none)");
        // Binding to loopback follows the mode the policy settled on, not the text it was given,
        // so an allowlist that fell back to local binds there too.
        EXPECT_EQ(policy.bindLoopbackOnly(), c.expected == OSCMode::local);
    }
}

TEST(OSCSourcePolicy, AllowListEntriesKeepTheirOrder)
{
    struct Case {
        const char* allowList;
        std::vector<Range> ranges;
        std::vector<std::string> rejected;
    };
    // Commas, semicolons and spaces separate entries, and empty pieces between them are passed
    // over without being reported. Rejected entries keep their original text.
    const Case cases[] = {
        {"foo, bar", {}, {"foo", "bar"}},
        {"10.0.0.0/8; 192.168.1.7", {{v4(10, 0, 0, 0), 8}, {v4(192, 168, 1, 7), 32}}, {}},
        {"fd00::/8,nope;;  10.1.2.3/16 ,", {{v6({0xfd}), 8}, {v4(10, 1, 2, 3), 16}}, {"nope"}},
        {"///, 10.0.0.1", {{v4(10, 0, 0, 1), 32}}, {"///"}},
        {"10.0.0.1\t", {}, {"10.0.0.1\t"}}, // tabs do not separate entries
        {"printer.local 10.0.0.0/33 10.0.0.0/x", {}, {"printer.local", "10.0.0.0/33", "10.0.0.0/x"}},
    };
    for (const auto& c : cases) {
        OSCSourcePolicy policy("allowlist", c.allowList);
        EXPECT_EQ(policy.ranges, c.ranges) << c.allowList;
        EXPECT_EQ(policy.rejectedEntries, c.rejected) << c.allowList;
        // One good range is enough to stay in allowlist mode, even when other entries were
        // rejected.
        EXPECT_EQ(policy.mode, c.ranges.empty() ? OSCMode::local : OSCMode::allowlist) << c.allowList;
    }
}

TEST(OSCSourcePolicy, ParseEntry)
{
    struct Case {
        const char* entry;
        std::optional<Range> expected;
    };
    const Case cases[] = {
        {"10.0.0.0/8", Range{v4(10, 0, 0, 0), 8}},
        {"10.1.2.3/8", Range{v4(10, 1, 2, 3), 8}}, // host bits kept, ignored when compared
        {"10.0.0.0/", Range{v4(10, 0, 0, 0), 32}},
        {"192.168.1.5", Range{v4(192, 168, 1, 5), 32}},
        {"/192.168.1.5", Range{v4(192, 168, 1, 5), 32}},
        {"10.0.0.0/+8", Range{v4(10, 0, 0, 0), 8}},
        {"10.0.0.0/-0", Range{v4(10, 0, 0, 0), 0}},
        {"0.0.0.0/0", Range{v4(0, 0, 0, 0), 0}},
        {"10.0.0.0/32", Range{v4(10, 0, 0, 0), 32}},
        {"fd00::/8", Range{v6({0xfd}), 8}},
        {"::1", Range{v6({}, {1}), 128}},
        {"::/0", Range{v6({}), 0}},
        {"2001:db8::/128", Range{v6({0x20, 0x01, 0x0d, 0xb8}), 128}},
        {"fe80::1%eth0/64", Range{v6({0xfe, 0x80}, {1}), 64}},
        {"::ffff:10.0.0.1/104", Range{v6({}, {0xff, 0xff, 10, 0, 0, 1}), 104}},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0/-1", std::nullopt},
        {"fd00::/129", std::nullopt},
        {"10.0.0.0/x", std::nullopt},
        {"10.0.0.0/8x", std::nullopt},
        {"10.0.0.0/ 8", std::nullopt},
        {"10.0.0.0/+-8", std::nullopt},
        {"10.0.0.0/+", std::nullopt},
        {"10.0.0.0/99999999999999999999999", std::nullopt},
        {"10.0.0.0//8", std::nullopt}, // the second piece is "/8"
        {"10.0.0.0/8/", std::nullopt},
        {"//8", std::nullopt},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"printer.local", std::nullopt},
        {"10.0.0", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"[::1]", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OSCSourcePolicy::parse(c.entry), c.expected) << c.entry;
    }
}

struct SenderCase {
    const char* address;
    bool allowed;
};

// A mismatch does not stop the loop, so one run lists all the wrong answers under the name of
// their policy.
void expectSenders(const OSCSourcePolicy& policy, const std::vector<SenderCase>& cases, const char* name)
{
    for (const auto& c : cases) {
        EXPECT_EQ(policy.allows(c.address), c.allowed) << name << ": " << c.address;
    }
}

TEST(OSCSourcePolicy, SendersInAllowListMode)
{
    expectSenders(OSCSourcePolicy("allowlist", "10.0.0.0/8; 192.168.1.7"),
                  {
                      {"10.200.3.4", true},
                      {"192.168.1.7", true},
                      {"::ffff:10.1.1.1", true},
                      {"127.0.0.1", true},
                      {"::1", true},
                      {"127.9.9.9", true},
                      {"::ffff:127.0.0.1", true},
                      {"::1%lo", true},
                      {"192.168.1.8", false},
                      {"11.0.0.1", false},
                      {"::ffff:192.168.1.8", false},
                      {"fe80::1%eth0", false},
                      {"", false},
                      {"not an address", false},
                  },
                  "two ranges");
    expectSenders(OSCSourcePolicy("allowlist", "192.168.0.0/20"),
                  {
                      {"192.168.15.255", true},
                      {"192.168.0.1", true},
                      {"192.168.16.0", false},
                      {"192.169.0.1", false},
                  },
                  "prefix within an octet");
    // Prefix 0 compares no bits, yet the address family still has to match.
    expectSenders(OSCSourcePolicy("allowlist", "0.0.0.0/0"),
                  {
                      {"8.8.8.8", true},
                      {"::ffff:8.8.8.8", true},
                      {"2001:db8::1", false},
                  },
                  "prefix 0 is one family");
    // The 33rd bit is the top bit of the third group: set in 8000 and ffff, clear in 7fff.
    expectSenders(OSCSourcePolicy("allowlist", "fd00::/8 2001:db8:8000::/33"),
                  {
                      {"fd12::1", true},
                      {"fdff:ffff::1%wlan0", true},
                      {"fe00::1", false},
                      {"2001:db8:8000::1", true},
                      {"2001:db8:ffff::1", true},
                      {"2001:db8:7fff::1", false},
                      {"10.0.0.1", false},
                  },
                  "IPv6 ranges");
}

TEST(OSCSourcePolicy, SendersInLanAndLocalModes)
{
    // In lan mode even text that is no address is allowed, so the answer does not depend on
    // reading the address.
    expectSenders(OSCSourcePolicy("lan", "10.0.0.0/8"),
                  {{"192.168.1.8", true}, {"2001:db8::1", true}, {"127.0.0.1", true}, {"garbage", true}}, "lan");
    expectSenders(OSCSourcePolicy("local", "10.0.0.0/8"),
                  {
                      {"127.0.0.1", true},
                      {"::1", true},
                      {"::ffff:127.0.0.2", true},
                      {"10.0.0.1", false},
                      {"192.168.1.8", false},
                      {"::2", false},
                  },
                  "local");
}

} // namespace
