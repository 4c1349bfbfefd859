/*
 * Checks the values that pairing hands over and the text it reads back: random tokens, the pairing
 * URL, the network label shown beside it, typed relay addresses, and the rules for tokens and Mac
 * ids. Random bytes come in through a RandomSource, so seeded or constant sources make the token
 * tests repeatable. Generated tokens are also put through the PairingToken checks, which ties the
 * generator to the rule that later decides whether a token is accepted. The remaining tests are
 * tables of pure functions with no state between rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "support/SeededRandom.hpp"
#include "tazu/kit/pairing/HotspotGuidePolicy.hpp"
#include "tazu/kit/pairing/PairingToken.hpp"
#include "tazu/kit/pairing/RelayAddress.hpp"
#include "tazu/kit/pairing/RemotePairingPayload.hpp"
#include "tazu/kit/text/Whitespace.hpp"

using namespace tazu;

namespace {

TEST(RemotePairingPayload, TokenLengthAndAlphabet)
{
    const auto random = test::seededRandom(1);
    struct Case {
        std::int64_t length;
        std::size_t expected;
    };
    // Lengths below 16 are raised to 16, and longer ones are kept without a cap. The smallest
    // 64-bit value guards against treating a negative length as a huge unsigned size.
    const Case cases[] = {{0, 16},  {-5, 16},  {std::numeric_limits<std::int64_t>::min(), 16}, {12, 16}, {16, 16},
                          {22, 22}, {200, 200}};
    for (const auto& c : cases) {
        std::string token = RemotePairingPayload::generateToken(c.length, random);
        EXPECT_EQ(token.size(), c.expected) << c.length;
        for (char ch : token) {
            EXPECT_NE(RemotePairingPayload::tokenChars.find(ch), std::string_view::npos) << token;
        }
    }
    EXPECT_TRUE(PairingToken::isWellFormed(RemotePairingPayload::generateToken(22, random)));
    // The request for 12 gives 16 characters, which lies within the 8 to 64 allowed for a Mac id
    // but would be too short for a token.
    EXPECT_TRUE(PairingToken::isWellFormedMacId(RemotePairingPayload::generateToken(12, random)));
}

TEST(RemotePairingPayload, TokensUseTheWholeAlphabetAndDoNotRepeat)
{
    const auto random = test::seededRandom(2);
    std::set<char> seen;
    std::set<std::string> tokens;
    for (int i = 0; i < 200; ++i) {
        std::string token = RemotePairingPayload::generateToken(22, random);
        tokens.insert(token);
        seen.insert(token.begin(), token.end());
    }
    // The set drops duplicates, so 200 entries mean that no two tokens were equal.
    EXPECT_EQ(tokens.size(), 200u);
    EXPECT_EQ(seen.size(), 64u); // 4,400 draws miss one of 64 characters with odds below 1e-28
}

// Each character is drawn from the top six bits of eight bytes of the source, so a source of one
// repeated byte gives a token of one repeated character.
TEST(RemotePairingPayload, TokensAreDrawnFromTheGivenSource)
{
    struct Case {
        std::uint8_t byte;
        char character;
    };
    // The top six bits are an index into the alphabet. 0x04 is 000001 in those bits, index 1, "b";
    // 0x80 is 100000, index 32, which passes the 26 small letters and lands on "G"; 0xFF gives 63,
    // the last character. Taking the low bits instead would turn 0x04 into index 4.
    const Case cases[] = {{0x00, 'a'}, {0x04, 'b'}, {0x80, 'G'}, {0xFF, '_'}};
    for (const auto& c : cases) {
        // Fills however many bytes are asked for, so the test doesn't depend on how the generator
        // splits its requests.
        const RandomSource repeated = [&](std::span<std::uint8_t> bytes) { std::ranges::fill(bytes, c.byte); };
        EXPECT_EQ(RemotePairingPayload::generateToken(16, repeated), std::string(16, c.character)) << int(c.byte);
    }
}

TEST(RemotePairingPayload, PairingURLs)
{
    struct Case {
        const char* ip;
        std::int64_t http, relay;
        const char* token;
        std::int64_t tls;
        const char* mid;
        const char* url;
    };
    // A port of zero or below and an empty token or id leave their item out, and with no items
    // there is no "?" either. The order is token, relay, tls, mid. The HTTP port is written even
    // when it is 80. The token is not checked for form here, just percent-encoded, so "&" and "="
    // inside it can't start a new item.
    const Case cases[] = {
        {"192.168.1.20", 5300, 5301, "", 5302, "", "http://192.168.1.20:5300/remote.html?relay=5301&tls=5302"},
        {"192.168.1.20", 5300, 0, "", 0, "", "http://192.168.1.20:5300/remote.html"},
        {"10.0.0.2", 80, 5301, "tok_EN-22charactersxyz", 5302, "mid0123456789abc",
         "http://10.0.0.2:80/remote.html?token=tok_EN-22charactersxyz&relay=5301&tls=5302&mid=mid0123456789abc"},
        {"10.0.0.2", 5300, -1, "t", -7, "m", "http://10.0.0.2:5300/remote.html?token=t&mid=m"},
        {"10.0.0.2", 5300, 0, "", 0, "m", "http://10.0.0.2:5300/remote.html?mid=m"},
        {"10.0.0.2", 5300, 0, "a&b=c d", 0, "", "http://10.0.0.2:5300/remote.html?token=a%26b%3Dc%20d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemotePairingPayload::pairingURL(c.ip, c.http, c.relay, c.token, c.tls, c.mid), c.url);
    }
}

// A network name that isn't blank comes first, even on a hotspot. Failing that, the hotspot label
// is used, then one chosen from the interface name, and with neither the address stands alone. A
// blank interface name counts as none, so no empty brackets appear.
TEST(RemotePairingPayload, NetworkLabels)
{
    struct Case {
        std::optional<std::string> ssid;
        std::optional<std::string> interfaceName;
        bool hotspot;
        const char* label;
    };
    const std::string ip = "192.168.1.20";
    // The literal with the accented name is split in two because a hex escape takes in every hex
    // digit after it: "\x83" followed directly by "Caf" would swallow those letters. The wide
    // spaces round that name are trimmed while the accented letter stays whole.
    const Case cases[] = {
        {"Studio", "en0", false, "Studio (en0) · 192.168.1.20"},
        {"Studio", std::nullopt, false, "Studio · 192.168.1.20"},
        {" \tStudio\n", " ", false, "Studio · 192.168.1.20"},
        {"Studio", "en0", true, "Studio (en0) · 192.168.1.20"},
        {"   ", std::nullopt, true, "iPhone Personal Hotspot · 192.168.1.20"},
        {std::nullopt, "en0", true, "iPhone Personal Hotspot (en0) · 192.168.1.20"},
        {std::nullopt, std::nullopt, false, "192.168.1.20"},
        {"", "", false, "192.168.1.20"},
        {std::nullopt, "en0", false, "Wi-Fi / Ethernet (en0) · 192.168.1.20"},
        {std::nullopt, "EN1", false, "Wi-Fi / Ethernet (EN1) · 192.168.1.20"},
        {std::nullopt, "eth0", false, "Wi-Fi / Ethernet (eth0) · 192.168.1.20"},
        {std::nullopt, "wlp2s0", false, "Wi-Fi / Ethernet (wlp2s0) · 192.168.1.20"},
        {std::nullopt, "bridge0", false, "LAN (bridge0) · 192.168.1.20"},
        {"\xE2\x80\x83"
         "Caf\xC3\xA9\xC2\xA0",
         "wlan0", false, "Caf\xC3\xA9 (wlan0) · 192.168.1.20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemotePairingPayload::networkDisplayLabel(c.ssid, c.interfaceName, ip, c.hotspot), c.label)
            << c.label;
    }
}

TEST(Whitespace, TrimsUnicodeSpacesButNotOtherText)
{
    struct Case {
        std::string in, out;
    };
    // Trimming works on whole characters, not bytes. The no-break space C2 A0 is removed, but a
    // lone A0 is not valid UTF-8 and stays. An invalid FF byte is kept too, and doesn't stop the
    // plain space after it from being trimmed.
    const Case cases[] = {{"", ""},
                          {" \t\r\n", ""},
                          {"a b", "a b"},
                          {"\xC2\xA0x\xE3\x80\x80", "x"},
                          {"\xE2\x80\xA8x", "x"},
                          {"\xC3\xA9", "\xC3\xA9"},
                          {"x\xFF ", "x\xFF"},
                          {"\xA0x", "\xA0x"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Whitespace::trimmed(c.in), c.out);
    }
}

TEST(HotspotGuidePolicy, ThresholdIsInclusiveAndNeedsNoRemotes)
{
    struct Case {
        std::int64_t remotes;
        double elapsed;
        bool show;
    };
    // The 19.999 and 20.0 rows fix the default threshold at twenty seconds, with the limit itself
    // included. NaN gives false because comparisons with it fail, so an unknown elapsed time
    // doesn't bring up the guide. One connected remote suppresses it however long the wait.
    const Case cases[] = {{0, 20.0, true},  {0, 19.999, false},
                          {0, 600.0, true}, {1, 600.0, false},
                          {3, 20.0, false}, {0, std::nan(""), false},
                          {0, -1.0, false}, {0, std::numeric_limits<double>::infinity(), true}};
    for (const auto& c : cases) {
        EXPECT_EQ(
            HotspotGuidePolicy::shouldShowGuide(c.remotes, c.elapsed, HotspotGuidePolicy::defaultThresholdSeconds),
            c.show)
            << c.remotes << " " << c.elapsed;
    }
}

// The plain form is a host, then optional HTTP and relay ports after colons, or a relay port after
// a slash. It is strict: any port that is empty, not a number or out of range refuses the text. A
// full URL is more lenient about numbers out of range and about its relay item.
TEST(RelayAddress, ParsesTypedAddresses)
{
    struct Case {
        const char* text;
        std::optional<RelayAddress> expected;
    };
    // A relay port that isn't given is the HTTP port plus one, except that 65535 stays 65535
    // because 65536 is not a port. The slash form overrides the colon form, so "6000:1/7000"
    // yields 7000, yet the overridden part must still be valid. In a URL a bad relay item falls
    // back to the port plus one, and the first item counts: relay=0 followed by relay=7000 gives
    // 5301. Brackets and a user name are removed from the host.
    const Case cases[] = {
        {"192.168.1.20", RelayAddress{"192.168.1.20", 5300, 5301}},
        {"  192.168.1.20\n", RelayAddress{"192.168.1.20", 5300, 5301}},
        {"192.168.1.20:6000", RelayAddress{"192.168.1.20", 6000, 6001}},
        {"192.168.1.20:6000:7000", RelayAddress{"192.168.1.20", 6000, 7000}},
        {"192.168.1.20/7000", RelayAddress{"192.168.1.20", 5300, 7000}},
        {"192.168.1.20:6000/7000", RelayAddress{"192.168.1.20", 6000, 7000}},
        {"192.168.1.20:6000:1/7000", RelayAddress{"192.168.1.20", 6000, 7000}},
        {"192.168.1.20:5300", RelayAddress{"192.168.1.20", 5300, 5301}},
        {"192.168.1.20:65535", RelayAddress{"192.168.1.20", 65535, 65535}},
        {"192.168.1.20:+6000", RelayAddress{"192.168.1.20", 6000, 6001}},
        {"studio.local", RelayAddress{"studio.local", 5300, 5301}},
        {":5300", std::nullopt},
        {"192.168.1.20:0", std::nullopt},
        {"192.168.1.20:65536", std::nullopt},
        {"192.168.1.20:1:2:3", std::nullopt},
        {"192.168.1.20:", std::nullopt},
        {"192.168.1.20:6000:7000:x/1", std::nullopt},
        {"192.168.1.20:abc/7000", std::nullopt},
        {"192.168.1.20/", std::nullopt},
        {"192.168.1.20/7000/8000", std::nullopt},
        {"192.168.1.20:99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"https://10.0.0.5?relay=7000", RelayAddress{"10.0.0.5", 5300, 7000}},
        {"http://10.0.0.5:6000", RelayAddress{"10.0.0.5", 6000, 6001}},
        {"http://10.0.0.5:6000?relay=abc", RelayAddress{"10.0.0.5", 6000, 6001}},
        {"HTTP://10.0.0.5", RelayAddress{"10.0.0.5", 5300, 5301}},
        {"http://10.0.0.5:5300/remote.html?token=x&relay=5301&tls=5302", RelayAddress{"10.0.0.5", 5300, 5301}},
        {"http://10.0.0.5:5300/remote.html?relay=0&relay=7000", RelayAddress{"10.0.0.5", 5300, 5301}},
        {"http://10.0.0.5:70000", RelayAddress{"10.0.0.5", 5300, 5301}},
        {"http://user@10.0.0.5:6000/", RelayAddress{"10.0.0.5", 6000, 6001}},
        {"http://[fe80::1]:6000/", RelayAddress{"fe80::1", 6000, 6001}},
        {"http://", std::nullopt},
        {"http://:5300/", std::nullopt},
        {"http://10.0.0.5:abc/", std::nullopt},
        {"http://10.0.0.5 :6000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelayAddress::parse(c.text, 5300, 5301), c.expected) << c.text;
    }
}

TEST(PairingToken, WellFormedness)
{
    struct Case {
        std::string text;
        bool token, macId;
    };
    // Tokens have 22 to 128 characters and Mac ids 8 to 64, so lengths from 22 to 64 pass both
    // checks. The rows ending in "+", "/", "=" or a space are 22 characters long, so the last one
    // alone fails them. The accented row is 22 bytes, which rules out its length as the cause as
    // well.
    const Case cases[] = {
        {std::string(21, 'a'), false, true},
        {std::string(22, 'a'), true, true},
        {std::string(128, 'Z'), true, false},
        {std::string(129, 'Z'), false, false},
        {std::string(7, '9'), false, false},
        {std::string(8, '9'), false, true},
        {std::string(64, '_'), true, true},
        {std::string(65, '-'), true, false},
        {"abcdefghijklmnopqrstu+", false, false},
        {"abcdefghijklmnopqrstu/", false, false},
        {"abcdefghijklmnopqrstu=", false, false},
        {"abcdefghijklmnopqrstu ", false, false},
        {"abcdefghijklmnopqrst\xC3\xA9", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingToken::isWellFormed(c.text), c.token) << c.text;
        EXPECT_EQ(PairingToken::isWellFormedMacId(c.text), c.macId) << c.text;
    }
}

} // namespace
