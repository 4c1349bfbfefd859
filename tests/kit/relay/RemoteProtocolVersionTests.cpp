/*
 * Tables of loosely typed JSON and text pin down how a protocol version and a release identity are
 * read, including input that must fall back or count as absent. Two readers are held apart: one
 * always gives a number, with 1 as its fallback, while the other gives nothing for unusable input.
 * Further checks cover how a local version is compared with an advertised one, the exact wire
 * names used for discovery, and when two releases produce a notice. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include "tazu/kit/updates/AppReleaseVersion.hpp"
#include "tazu/kit/relay/Bonjour.hpp"
#include "tazu/kit/relay/RemoteProtocolVersion.hpp"

namespace tazu {
namespace {

namespace Version = RemoteProtocolVersion;
using Compatibility = RemoteProtocolCompatibility;

TEST(RemoteProtocolVersion, CurrentFromTheBundleInformation)
{
    // Unreadable input, a wrong type and overflow fall back to 1, but a readable number is kept
    // even at 0 or below. So "-2" gives -2 here, where parse would give nothing. Text may carry
    // outer whitespace, and 4.7 loses its fraction to become 4.
    const std::vector<std::pair<Json, std::int64_t>> cases = {
        {Json::object(), 1},
        {{{"TAZUProtocolVersion", " 3\n"}}, 3},
        {{{"TAZUProtocolVersion", "abc"}}, 1},
        {{{"TAZUProtocolVersion", ""}}, 1},
        {{{"TAZUProtocolVersion", "+"}}, 1},
        {{{"TAZUProtocolVersion", 0}}, 0},
        {{{"TAZUProtocolVersion", "-2"}}, -2},
        {{{"TAZUProtocolVersion", 4.7}}, 4},
        {{{"TAZUProtocolVersion", 5}}, 5},
        {{{"TAZUProtocolVersion", Json::array({2})}}, 1},
        {{{"TAZUProtocolVersion", "99999999999999999999"}}, 1},
    };
    for (const auto& [info, expected] : cases) {
        EXPECT_EQ(Version::current(info), expected) << info.dump();
    }
}

TEST(RemoteProtocolVersion, ParseText)
{
    using Text = std::optional<std::string_view>;
    // The whole text must be one positive integer once outer whitespace is gone; a leading plus is
    // accepted. The last row is one above the largest signed 64-bit value, so it must give nothing
    // rather than wrap to a negative number.
    const std::vector<std::pair<Text, std::optional<std::int64_t>>> cases = {
        {"7", 7},
        {" +7 ", 7},
        {"\t12\n", 12},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"7a", std::nullopt},
        {"2.5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {std::nullopt, std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Version::parse(text), expected) << (text ? std::string(*text) : "(none)");
    }
}

TEST(RemoteProtocolVersion, ParseJSONValue)
{
    // The fraction is dropped before the check for a positive value: 2.9 becomes 2 and is kept,
    // while 0.5 becomes 0 and is refused.
    const std::vector<std::pair<Json, std::optional<std::int64_t>>> cases = {
        {4, 4},
        {2.9, 2},
        {0.5, std::nullopt},
        {"12", 12},
        {"abc", std::nullopt},
        {Json::array({3}), std::nullopt},
        {-3, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(Version::parse(&value), expected) << value.dump();
    }
    // The cast selects the overload taking a Json pointer. A null pointer must be as harmless as
    // the JSON null in the table.
    EXPECT_EQ(Version::parse(static_cast<const Json*>(nullptr)), std::nullopt);
}

TEST(RemoteProtocolVersion, Compatibility)
{
    // A peer that advertises no version is still accepted, under a kind of its own, so callers can
    // tell it from an exact match.
    EXPECT_EQ(Version::compatibility(2, std::nullopt), Compatibility{Compatibility::Kind::legacyCompatible});
    EXPECT_EQ(Version::compatibility(2, 2), Compatibility{Compatibility::Kind::compatible});
    // The argument orders differ: compatibility takes the local version first, while mismatch
    // takes the advertised one first. The two field checks below would catch a swap.
    auto mismatch = Version::compatibility(2, 3);
    EXPECT_EQ(mismatch, Compatibility::mismatch(3, 2));
    EXPECT_EQ(mismatch.advertised, 3);
    EXPECT_EQ(mismatch.local, 2);
    EXPECT_TRUE(mismatch.isMismatch());
    // Only equality is compatible, so an older peer mismatches just as a newer one does.
    EXPECT_TRUE(Version::compatibility(2, 1).isMismatch());
    EXPECT_FALSE(Version::compatibility(2, 2).isMismatch());
    EXPECT_FALSE(Version::compatibility(2, std::nullopt).isMismatch());
}

TEST(Bonjour, ServiceTypeAndTXTKeys)
{
    EXPECT_EQ(Bonjour::serviceType, "_tazu._tcp");
    const std::vector<std::string_view> keys = {Bonjour::txtHTTP,    Bonjour::txtRelay,    Bonjour::txtOSC,
                                                Bonjour::txtVersion, Bonjour::txtRelayTLS, Bonjour::txtMacId};
    EXPECT_EQ(keys, (std::vector<std::string_view>{"http", "relay", "osc", "v", "rtls", "mid"}));
    EXPECT_EQ(Version::infoKey, "TAZUProtocolVersion");
}

// The release identity as far as the session table reads it.
TEST(AppReleaseVersion, ParseAndPayload)
{
    struct Case {
        const char* name;
        Json dictionary;
        std::optional<AppReleaseVersion> expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"top level", {{"marketingVersion", " 2.4.1\n"}, {"macBuild", 812}, {"iosBuild", "95"}},
         AppReleaseVersion("2.4.1", 812, 95)},
        {"inside data", {{"type", "hello"}, {"data", {{"marketingVersion", "2.4"}, {"iosBuild", 3.9}}}},
         AppReleaseVersion("2.4", std::nullopt, 3)},
        {"unusable builds", {{"marketingVersion", "2"}, {"macBuild", 0}, {"iosBuild", "x"}},
         AppReleaseVersion("2", std::nullopt, std::nullopt)},
        {"blank marketing version", {{"marketingVersion", "  "}, {"macBuild", 5}}, std::nullopt},
        {"marketing version not a text", {{"marketingVersion", 2}}, std::nullopt},
        {"top level key wins over data", {{"marketingVersion", 2}, {"data", {{"marketingVersion", "3"}}}}, std::nullopt},
        {"nothing", Json::object(), std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marketing version decides whether there is a result at all; a bad build is dropped
        // alone. A top-level marketing version of the wrong type ends the search, so the usable
        // "3" inside data is not consulted.
        EXPECT_EQ(AppReleaseVersion::parse(c.dictionary), c.expected);
    }
    EXPECT_EQ(AppReleaseVersion::parse(nullptr), std::nullopt);
    // A build that is not set leaves its key out of the payload instead of writing null.
    EXPECT_EQ(AppReleaseVersion("2.4.1", 812, std::nullopt).payload(),
              (Json{{"marketingVersion", "2.4.1"}, {"macBuild", 812}}));
}

TEST(AppReleaseVersion, NoticeOnlyWhenTheTracksDiffer)
{
    const AppReleaseVersion local("2.4.1", 812, std::nullopt);
    using UpdateNoticePolicy::notice;
    using UpdateNoticePolicy::Role;
    EXPECT_EQ(notice(local, std::nullopt, std::nullopt, Role::mac), std::nullopt);
    EXPECT_EQ(notice(local, local, std::nullopt, Role::mac), std::nullopt);
    auto newer = notice(local, AppReleaseVersion("2.5", 900, 90), std::nullopt, Role::mac);
    // Stops the test here if there is no notice, because the next line dereferences the optional.
    ASSERT_TRUE(newer.has_value());
    EXPECT_FALSE(newer->message.empty());
}

} // namespace
} // namespace tazu
