/*
 * Checks the path from raw version data to the update notice a user sees. Marketing versions and
 * build numbers are first read and compared on their own, then built into release identities from
 * bundle information, an appcast or a version file. The two remote sources are merged into one
 * catalogue release, which the notice policy weighs together with a connected peer against the
 * local release. The resulting notice carries a key, and the dismissal checks pass stored keys
 * back in to decide whether it still shows. Tests share no mutable state; only the dismissal
 * sequence depends on the order of its calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tazu/kit/updates/AppReleaseVersion.hpp"

namespace tazu {
namespace {

using Release = std::optional<AppReleaseVersion>;
// Typed as an optional build number rather than a bare nullopt, so the same name serves as a build
// field in the tables and as the expected result of buildNumber.
constexpr std::optional<std::int64_t> none = std::nullopt;

// Reading takes the first non-empty piece between "-" and "+", splits it at dots, drops empty
// parts and keeps the digits of each. "2.4.1-beta+7" is cut to "2.4.1" and gives 2, 4, 1.
TEST(AppReleaseVersion, MarketingVersionsReadAsNumbers)
{
    struct Case {
        std::string text;
        std::vector<std::int64_t> expected;
    };
    // A part that yields no usable number becomes 0 instead of vanishing, so later parts keep
    // their places. That is why "rc" gives one 0, while "" and "..." have no part at all and give
    // an empty list.
    const Case cases[] = {
        {"2.4.1-beta+7", {2, 4, 1}},
        {"ver2.0", {2, 0}},
        {"1..2", {1, 2}},
        {"rc", {0}},
        {"", {}},
        {"...", {}},
        {"-+", {0}},                        // no piece between the separators: the whole text
        {"+1.2", {1, 2}},                   // empty pieces before the first one are dropped
        {"1.x2y", {1, 2}},                  // letters between digits are dropped
        {"1.\u0663", {1, 0}},               // an Arabic-Indic three is a numeral, but not a decimal digit we read
        {"1.2\u00b2", {1, 0}},              // a superscript two spoils the piece
        {"1.99999999999999999999", {1, 0}}, // beyond 64 bits
    };
    for (const auto& c : cases) {
        // The trace names the row in a failure message. EXPECT does not end the loop, so the
        // remaining rows still run after a mismatch.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AppReleaseVersion::parseMarketing(c.text), c.expected);
    }
}

// The result is a sign: 1 when the first version is greater, -1 when the second is, 0 on a tie.
// Parts compare as numbers, so 1.10 is above 1.9, which a comparison of texts would reverse.
TEST(AppReleaseVersion, MarketingVersionsCompare)
{
    struct Case {
        std::string a, b;
        int expected;
    };
    // The shorter list counts as padded with zeros: "1.2" equals "1.2.0", and the empty text,
    // which has no parts, equals "0". Suffixes are cut before comparing, so a beta ties with its
    // release.
    const Case cases[] = {
        {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2.0-beta", "2.0", 0},
        {"ver2", "2", 0},    {"1..2", "1.2", 0}, {"", "0", 0},        {"2.0.1", "2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(AppReleaseVersion::compareMarketing(c.a, c.b), c.expected);
    }
}

// A difference in marketing version settles the result before builds are looked at: local 2.0 with
// builds 9 and 9 is still older than peer 2.1 with builds 1 and 1.
TEST(AppReleaseVersion, IdentitiesCompareByMarketingVersionThenBuilds)
{
    struct Case {
        const char* name;
        AppReleaseVersion local, peer;
        AppReleaseComparison expected;
    };
    // With equal marketing versions a build counts only if both sides have it. Mac 5 against 6
    // favours the peer while phone 9 against 8 favours the local side, so that pair is diverged; a
    // phone build known to one side alone leaves the pair equal.
    const Case cases[] = {
        {"peer marketing newer", {"2.0", 9, 9}, {"2.1", 1, 1}, AppReleaseComparison::peerNewer},
        {"local marketing newer", {"2.1", 1, 1}, {"2.0", 9, 9}, AppReleaseComparison::localNewer},
        {"peer Mac build newer", {"2.0", 5, none}, {"2.0", 6, none}, AppReleaseComparison::peerNewer},
        {"builds pull apart", {"2.0", 5, 9}, {"2.0", 6, 8}, AppReleaseComparison::diverged},
        {"phone build on one side only", {"2.0", 5, 9}, {"2.0", 5, none}, AppReleaseComparison::equal},
        {"local phone build newer", {"2.0", 5, 9}, {"2.0", 5, 8}, AppReleaseComparison::localNewer},
        {"identical", {"2.0", 5, 9}, {"2.0", 5, 9}, AppReleaseComparison::equal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppReleaseVersion::compare(c.local, c.peer), c.expected);
    }
}

// Builds may arrive as JSON numbers or as text, and whatever is not a positive 64-bit integer
// reads as absent rather than as 0.
TEST(AppReleaseVersion, BuildNumbersArePositiveIntegers)
{
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;
    };
    // Fractions are cut before the sign is tested: 42.9 becomes 42, but 0.5 becomes 0 and is
    // refused. Text may have blanks around it and a leading plus, yet the rest must be digits
    // throughout, so "42a" and "4 2" fail. 1e30 does not fit in 64 bits.
    const Case cases[] = {
        {42, 42},  {42.9, 42}, {" 42 ", 42}, {"+7", 7},  {"0", none},   {"-3", none}, {"42a", none},
        {0, none}, {-5, none}, {0.5, none},  {"", none}, {"4 2", none}, {1e30, none}, {Json::object(), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(AppReleaseVersion::buildNumber(&c.value), c.expected);
    }
    // A null pointer stands for a missing entry, so a caller can hand over the result of a lookup
    // without testing it first.
    EXPECT_EQ(AppReleaseVersion::buildNumber(nullptr), none);
}

// A release is always produced here, even from empty information: an absent, blank or non-text
// short version falls back to "0", and an unusable build is left out without spoiling the other
// fields.
TEST(AppReleaseVersion, ThisBuildReadsItsInformation)
{
    struct Case {
        const char* name;
        Json info;
        AppReleaseVersion expected;
    };
    // The complete row mixes a build given as text with one given as a number, and its short
    // version has a blank and a line break to trim. "0" compares below the released versions used
    // elsewhere in these tables.
    const Case cases[] = {
        {"complete",
         {{"CFBundleShortVersionString", " 2.4.1\n"}, {"TAZUMacBuild", "812"}, {"TAZUIosBuild", 95}},
         {"2.4.1", 812, 95}},
        {"no short version", {{"TAZUMacBuild", 3}}, {"0", 3, none}},
        {"short version of spaces", {{"CFBundleShortVersionString", "   "}}, {"0", none, none}},
        {"short version not a text", {{"CFBundleShortVersionString", 2}}, {"0", none, none}},
        {"unusable builds",
         {{"CFBundleShortVersionString", "1"}, {"TAZUMacBuild", 0}, {"TAZUIosBuild", "x"}},
         {"1", none, none}},
        {"empty information", Json::object(), {"0", none, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppReleaseVersion::current(c.info), c.expected);
    }
}

TEST(AppReleaseVersion, DictionaryFormAndKey)
{
    // The fields may sit inside a "data" object instead of at the top level.
    EXPECT_EQ(AppReleaseVersion::parse(Json{{"data", {{"marketingVersion", "2.1"}, {"macBuild", 7}}}}),
              AppReleaseVersion("2.1", 7, none));
    // A top-level marketing version that is present but empty makes the parse fail; the usable one
    // inside "data" does not replace it.
    EXPECT_EQ(AppReleaseVersion::parse(Json{{"marketingVersion", ""}, {"data", {{"marketingVersion", "2.1"}}}}),
              std::nullopt);
    // Absent builds are left out of the dictionary, not written as null. The extra parentheses
    // keep the comma inside the braces from being taken as a macro argument separator.
    EXPECT_EQ(AppReleaseVersion("2.4", none, none).payload(), (Json{{"marketingVersion", "2.4"}}));

    struct Case {
        AppReleaseVersion release;
        std::string key;
    };
    // The key is the trimmed marketing version followed by the Mac build and then the phone build,
    // each with its own label and only when present. The labels keep a lone phone build 95
    // distinct from a lone Mac build 95. Notices use this text in their dismissal keys, so a
    // change of format would stop stored dismissals from matching.
    const Case cases[] = {
        {{"2.4.1", 812, none}, "2.4.1+mac812"},
        {{"2.4.1", 812, 95}, "2.4.1+mac812+ios95"},
        {{"2.4.1", none, 95}, "2.4.1+ios95"},
        {{" 2.4.1 ", none, none}, "2.4.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.release.identityKey(), c.key);
    }
}

// The two entries are tried in order, and the first that is a usable http or https URL after
// trimming wins. An unusable first entry does not end the search; the default is reached when
// neither will do.
TEST(LatestReleaseSource, FeedURLFromTheBundle)
{
    struct Case {
        const char* name;
        Json info;
        std::string expected;
    };
    // Taken from the constant, so the fallback rows follow a change of the default address.
    const std::string fallback(LatestReleaseSource::defaultFeedURL);
    // Apart from trimming, the accepted text comes back as written: a scheme in capitals is
    // recognised but not lowered. A space inside the host makes the text no URL, so the second
    // entry is used.
    const Case cases[] = {
        {"updater's entry first",
         {{"updateFeedURL", "https://a.example/appcast.xml"}, {"TAZUFeedURL", "https://b.example/appcast.xml"}},
         "https://a.example/appcast.xml"},
        {"blank updater's entry",
         {{"updateFeedURL", " "}, {"TAZUFeedURL", "https://b.example/x.xml"}},
         "https://b.example/x.xml"},
        {"trimmed", {{"TAZUFeedURL", "\n http://127.0.0.1:9/appcast.xml \t"}}, "http://127.0.0.1:9/appcast.xml"},
        {"scheme in capitals", {{"TAZUFeedURL", "HTTPS://b.example/a.xml"}}, "HTTPS://b.example/a.xml"},
        {"other scheme passed over",
         {{"updateFeedURL", "ftp://a.example/a.xml"}, {"TAZUFeedURL", "https://b.example/"}},
         "https://b.example/"},
        {"not a text passed over", {{"updateFeedURL", 5}, {"TAZUFeedURL", "https://b.example/"}}, "https://b.example/"},
        {"not a URL passed over",
         {{"updateFeedURL", "https://a example/"}, {"TAZUFeedURL", "https://b.example/"}},
         "https://b.example/"},
        {"no scheme", {{"TAZUFeedURL", "b.example/appcast.xml"}}, fallback},
        {"both empty", {{"updateFeedURL", ""}, {"TAZUFeedURL", ""}}, fallback},
        {"nothing", Json::object(), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LatestReleaseSource::feedURL(c.info), c.expected);
    }
    // Pins the literal key, because the rows above spell it out in their bundle information and
    // would otherwise not show a renamed constant directly.
    EXPECT_EQ(LatestReleaseSource::updateFeedURLInfoKey, "updateFeedURL");
}

// The version file's address comes from replacing the last path component of the feed, provided
// that component looks like an appcast. Otherwise there is no companion to ask for.
TEST(LatestReleaseSource, VersionFileBesideTheFeed)
{
    struct Case {
        std::string feed;
        std::optional<std::string> expected;
    };
    // Accepted components have "appcast" in them in any case, or end in ".xml" after a name;
    // ".xml" alone and "xml" do not count. Percent escapes are decoded for the test, so
    // "%41ppcast" matches. A trailing slash is passed over, and a query is carried across:
    // "a/appcast.xml?channel=beta" becomes "a/version.json?channel=beta".
    const Case cases[] = {
        {"https://tazu.app/appcast.xml", "https://tazu.app/version.json"},
        {"https://h.example/updates/Appcast-beta.rss", "https://h.example/updates/version.json"},
        {"https://h.example/updates/feed.XML", "https://h.example/updates/version.json"},
        {"https://h.example/updates/appcast", "https://h.example/updates/version.json"},
        {"https://h.example/APPCAST/", "https://h.example/version.json"},
        {"https://h.example/a/appcast.xml?channel=beta", "https://h.example/a/version.json?channel=beta"},
        {"https://h.example/a/%41ppcast", "https://h.example/a/version.json"},
        {"http://127.0.0.1:8080/appcast.xml", "http://127.0.0.1:8080/version.json"},
        {"https://h.example/updates/feed", std::nullopt},
        {"https://appcast.example/feed", std::nullopt}, // the host is no path component
        {"https://h.example/.xml", std::nullopt},
        {"https://h.example/xml", std::nullopt},
        {"https://h.example/", std::nullopt},
        {"https://h.example", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        EXPECT_EQ(LatestReleaseSource::companionVersionJSONURL(c.feed), c.expected);
    }
}

// The title gives every item some content that the version reader has to pass over.
std::string item(const std::string& inner)
{
    return "<item><title>x</title>" + inner + "</item>";
}

// Builds a whole feed around the items. The declared prefix is the one the reader looks for; a row
// below shows that elements under another prefix are ignored.
std::string appcast(const std::string& items)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:tazu="https://tazu.app/xml-namespaces/appcast"><channel>)" +
           items + "</channel></rss>";
}

// Short versions and builds are collected across the whole feed as two lists and paired by index,
// not by the item they stand in. The pair with the greatest short version wins, and on a tie the
// greater build.
TEST(LatestReleaseSource, AppcastGivesTheNewestItem)
{
    struct Case {
        const char* name;
        std::string bytes;
        Release expected;
    };
    // In the first row the lists are 2.0, 2.1 and 50, 40, giving 2.1 with 40 although 50 is the
    // greater build. Values from elements come before those from attributes, whatever their order
    // in the feed. A blank short version still holds its index: dropping it would pair 1.0 with
    // build 5 instead of 6.
    const Case cases[] = {
        {"newest short version, paired by position",
         appcast(item("<tazu:shortVersionString>2.0</tazu:shortVersionString><tazu:version>50</tazu:version>") +
                 item("<tazu:shortVersionString>2.1</tazu:shortVersionString><tazu:version>40</tazu:version>")),
         AppReleaseVersion("2.1", 40, none)},
        {"equal short versions: the greater build",
         appcast(item("<tazu:shortVersionString>2.1</tazu:shortVersionString><tazu:version>50</tazu:version>") +
                 item("<tazu:shortVersionString>2.1</tazu:shortVersionString><tazu:version>60</tazu:version>")),
         AppReleaseVersion("2.1", 60, none)},
        {"paired by position alone; on a tie without builds the earlier stays",
         appcast(item("<tazu:shortVersionString>2.1</tazu:shortVersionString>") +
                 item("<tazu:shortVersionString>2.1.0</tazu:shortVersionString><tazu:version>60</tazu:version>")),
         AppReleaseVersion("2.1", 60, none)}, // the only build pairs with the first short version
        {"enclosure attributes",
         appcast(item(
             R"(<enclosure url="https://h/a.tar.gz" tazu:version="77" tazu:shortVersionString="3.0" length="5"/>)")),
         AppReleaseVersion("3.0", 77, none)},
        {"elements before attributes",
         appcast(item(R"(<enclosure tazu:shortVersionString="3.0"/>)") +
                 item("<tazu:shortVersionString>2.0</tazu:shortVersionString><tazu:version>5</tazu:version>")),
         AppReleaseVersion("3.0", none, none)}, // 2.0 takes the only build, 3.0 has none
        {"caseless names",
         appcast(item("<TAZU:SHORTVERSIONSTRING>4.0</TAZU:SHORTVERSIONSTRING><Tazu:Version>3</Tazu:Version>")),
         AppReleaseVersion("4.0", 3, none)},
        {"blanks inside elements",
         appcast(
             item("<tazu:shortVersionString>\n  2.2 \n</tazu:shortVersionString><tazu:version> 12 </tazu:version>")),
         AppReleaseVersion("2.2", 12, none)},
        {"a blank short version keeps its position",
         appcast(item("<tazu:shortVersionString>  </tazu:shortVersionString><tazu:version>5</tazu:version>") +
                 item("<tazu:shortVersionString>1.0</tazu:shortVersionString><tazu:version>6</tazu:version>")),
         AppReleaseVersion("1.0", 6, none)},
        {"unusable build",
         appcast(item("<tazu:shortVersionString>1.0</tazu:shortVersionString><tazu:version>0</tazu:version>")),
         AppReleaseVersion("1.0", none, none)},
        {"single quotes are not read", appcast(item("<enclosure tazu:shortVersionString='3.0'/>")), std::nullopt},
        {"blanks around = are not read", appcast(item(R"(<enclosure tazu:shortVersionString = "3.0"/>)")),
         std::nullopt},
        {"element with attributes is not read",
         appcast(item(R"(<tazu:shortVersionString lang="en">3.0</tazu:shortVersionString>)")), std::nullopt},
        {"another prefix", appcast(item("<sparkle:shortVersionString>3.0</sparkle:shortVersionString>")), std::nullopt},
        {"no short version", appcast(item("<tazu:version>5</tazu:version>")), std::nullopt},
        {"closing tag missing", "<tazu:shortVersionString>" + std::string(200000, ' ') + "2.0", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LatestReleaseSource::parseAppcast(c.bytes), c.expected);
    }
}

TEST(LatestReleaseSource, AppcastNotInUTF8IsReadAsLatin1)
{
    // "é" as one Latin-1 byte makes the feed invalid UTF-8; the item is still read.
    std::string feed = appcast(item("<title>Caf\xE9</title><tazu:shortVersionString>2.5</tazu:shortVersionString>"
                                    "<tazu:version>31</tazu:version>"));
    // One invalid byte in a title must not cost the whole feed, so the bytes are read again in an
    // encoding where every byte is a character.
    EXPECT_EQ(LatestReleaseSource::parseAppcast(feed), AppReleaseVersion("2.5", 31, none));
    // The byte B2 is a superscript two in Latin-1 and comes out as its UTF-8 form. The marketing
    // text is kept as found, although it would compare as 2.0. No item element surrounds it, so
    // the reader does not need one.
    EXPECT_EQ(LatestReleaseSource::parseAppcast("<tazu:shortVersionString>2.\xB2</tazu:shortVersionString>"),
              AppReleaseVersion("2.\u00b2", none, none));
}

// Covers the second remote source and how it joins the appcast: parsing yields a release or
// nothing, and merging accepts either side missing.
TEST(LatestReleaseSource, VersionFileAndMerge)
{
    struct ParseCase {
        const char* name;
        std::string bytes;
        Release expected;
    };
    // The marketing version is required while builds are optional, so a file with only a Mac build
    // gives nothing. Broken JSON and a top-level array also give nothing instead of raising an
    // error.
    const ParseCase files[] = {
        {"top level", R"({"marketingVersion":"2.2","macBuild":41,"iosBuild":"12"})", AppReleaseVersion("2.2", 41, 12)},
        {"inside data", R"({"data":{"marketingVersion":"2.2","iosBuild":12}})", AppReleaseVersion("2.2", none, 12)},
        {"no marketing version", R"({"macBuild":41})", std::nullopt},
        {"array", R"([{"marketingVersion":"2.2"}])", std::nullopt},
        {"invalid", R"({"marketingVersion":)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LatestReleaseSource::parseVersionJSON(c.bytes), c.expected);
    }

    struct MergeCase {
        const char* name;
        Release appcast, json, expected;
    };
    // Each field is taken from the file when it has one, else from the appcast. The appcast's 2.1
    // with build 40 and a file saying just 2.2 merge into 2.2 with build 40, so a merged release
    // can combine values that no single source published together.
    const MergeCase merges[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"appcast only", AppReleaseVersion("2.1", 40, none), std::nullopt, AppReleaseVersion("2.1", 40, none)},
        {"file only", std::nullopt, AppReleaseVersion("2.2", none, 3), AppReleaseVersion("2.2", none, 3)},
        {"file's marketing version, appcast's build", AppReleaseVersion("2.1", 40, none),
         AppReleaseVersion("2.2", none, none), AppReleaseVersion("2.2", 40, none)},
        {"file wins field by field", AppReleaseVersion("2.1", 40, none), AppReleaseVersion("2.2", 41, 12),
         AppReleaseVersion("2.2", 41, 12)},
    };
    for (const auto& c : merges) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LatestReleaseSource::merge(c.appcast, c.json), c.expected);
    }
}

using UpdateNoticePolicy::Role;
using Kind = UpdateNotice::Kind;

// Holds the parts of a notice that differ between cases. The title is the same for all of them and
// is added when the full notice is built for comparison.
struct Expected {
    Kind kind;
    std::string message;
    std::string dismissKey;
    AppReleaseVersion release;
};

// The role says which app is asking, and it changes both the wording and which builds matter. A
// newer catalogue release is reported ahead of the peer: the first row stays silent about a peer
// at 9.0.
TEST(UpdateNoticePolicy, NoticesAndTheirWords)
{
    struct Case {
        const char* name;
        Role role;
        AppReleaseVersion local;
        Release peer, catalog;
        std::optional<Expected> expected;
    };
    const AppReleaseVersion mac20("2.0", 10, none);
    // Against the catalogue the Mac compares marketing version, then Mac build, so 2.2 build 1 is
    // not behind 2.1 build 99. The remote goes by phone build alone, so a catalogue at 3.0 without
    // one says nothing. Against a peer, opposite signs count as divergence: local 2.0 with phone
    // build 97 and peer 2.1 with 95 differ both ways, although compare would let the marketing
    // version decide. The key joins the source, "catalog" or "peer", with that release's identity
    // key.
    const Case cases[] = {
        {"mac behind the catalogue; the peer is ignored", Role::mac, mac20, AppReleaseVersion("9.0", 1, 1),
         AppReleaseVersion("2.1", none, none),
         Expected{Kind::updateThisApp,
                  "A newer TAZU release (2.1) is available. Update this Mac app, and update TAZU Remote on connected "
                  "iPhones.",
                  "catalog:2.1",
                  {"2.1", none, none}}},
        {"mac build behind the catalogue",
         Role::mac,
         {"2.1", 10, none},
         std::nullopt,
         AppReleaseVersion("2.1", 11, 4),
         Expected{Kind::updateThisApp,
                  "A newer TAZU release (2.1+mac11+ios4) is available. Update this Mac app, and update TAZU Remote on "
                  "connected iPhones.",
                  "catalog:2.1+mac11+ios4",
                  {"2.1", 11, 4}}},
        {"catalogue without a Mac build",
         Role::mac,
         {"2.1", 10, none},
         std::nullopt,
         AppReleaseVersion("2.1", none, none),
         std::nullopt},
        {"mac ahead of the catalogue",
         Role::mac,
         {"2.2", 1, none},
         std::nullopt,
         AppReleaseVersion("2.1", 99, none),
         std::nullopt},
        {"remote compares phone builds only",
         Role::remote,
         {"2.0", none, 5},
         std::nullopt,
         AppReleaseVersion("3.0", none, none),
         std::nullopt},
        {"remote behind the catalogue",
         Role::remote,
         {"2.0", none, 5},
         std::nullopt,
         AppReleaseVersion("2.0", none, 6),
         Expected{
             Kind::updateThisApp,
             "A newer TAZU release (2.0+ios6) is available. Update TAZU Remote, and update TAZU on your Mac if you "
             "have not already.",
             "catalog:2.0+ios6",
             {"2.0", none, 6}}},
        {"mac: peer's Mac build newer", Role::mac, mac20, AppReleaseVersion("2.0", 11, none), std::nullopt,
         Expected{Kind::updateThisApp,
                  "A connected Remote is newer than this copy of TAZU. Update TAZU on this Mac from tazu.app.",
                  "peer:2.0+mac11",
                  {"2.0", 11, none}}},
        {"mac: peer's phone build older",
         Role::mac,
         {"2.0", 10, 97},
         AppReleaseVersion("2.0", 10, 95),
         std::nullopt,
         Expected{Kind::updateOtherApp,
                  "A connected Remote is older than this copy of TAZU. Update TAZU Remote on the iPhone.",
                  "peer:2.0+mac10+ios95",
                  {"2.0", 10, 95}}},
        {"mac: diverged",
         Role::mac,
         {"2.0", 10, 97},
         AppReleaseVersion("2.1", 10, 95),
         std::nullopt,
         Expected{Kind::updateThisApp,
                  "A connected Remote was built from a different TAZU release (2.1+mac10+ios95). Update both to the "
                  "latest.",
                  "peer:2.1+mac10+ios95",
                  {"2.1", 10, 95}}},
        {"mac: newer marketing, equal phone builds",
         Role::mac,
         {"2.1", 10, 95},
         AppReleaseVersion("2.0", 10, 95),
         std::nullopt,
         std::nullopt},
        {"mac: newer marketing, no phone builds", Role::mac, mac20, AppReleaseVersion("1.0", none, none), std::nullopt,
         std::nullopt},
        {"identical peer", Role::mac, mac20, mac20, std::nullopt, std::nullopt},
        {"remote: Mac newer",
         Role::remote,
         {"2.0", 10, 5},
         AppReleaseVersion("2.0", 10, 6),
         std::nullopt,
         Expected{Kind::updateThisApp,
                  "The connected Mac is running a newer TAZU (2.0+mac10+ios6). Update TAZU Remote to stay in sync.",
                  "peer:2.0+mac10+ios6",
                  {"2.0", 10, 6}}},
        {"remote: Mac older",
         Role::remote,
         {"2.1", 10, 5},
         AppReleaseVersion("2.0", 10, 5),
         std::nullopt,
         Expected{Kind::updateOtherApp,
                  "This Mac is running an older TAZU (2.0+mac10+ios5). Update the TAZU app on the Mac from tazu.app.",
                  "peer:2.0+mac10+ios5",
                  {"2.0", 10, 5}}},
        {"remote: diverged",
         Role::remote,
         {"2.1", 10, 5},
         AppReleaseVersion("2.0", 10, 6),
         std::nullopt,
         Expected{Kind::updateThisApp,
                  "This Remote and the connected Mac were built from different TAZU releases (2.0+mac10+ios6). Update "
                  "both to the latest.",
                  "peer:2.0+mac10+ios6",
                  {"2.0", 10, 6}}},
        {"remote: Mac newer marketing only",
         Role::remote,
         {"2.0", 10, 5},
         AppReleaseVersion("2.1", 10, 5),
         std::nullopt,
         std::nullopt},
        {"neither peer nor catalogue", Role::mac, mac20, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Local, peer and catalogue come in this order, and the first three share a convertible
        // type, so swapping them would still compile and give wrong notices.
        auto notice = UpdateNoticePolicy::notice(c.local, c.peer, c.catalog, c.role);
        // Stays empty for rows that expect silence. Comparing the two optionals then checks
        // presence as well as every field the notice's equality covers.
        std::optional<UpdateNotice> expected;
        if (c.expected) {
            expected = UpdateNotice{c.expected->kind, "Update available", c.expected->message, c.expected->dismissKey,
                                    c.expected->release};
        }
        EXPECT_EQ(notice, expected);
    }
}

// Names convert in both directions. Matching is exact, unlike the tag names in a feed:
// "updatethisapp" gives no kind, and neither does the empty text.
TEST(UpdateNoticePolicy, KindNames)
{
    EXPECT_EQ(UpdateNotice::kindName(Kind::updateThisApp), "updateThisApp");
    EXPECT_EQ(UpdateNotice::kindName(Kind::updateOtherApp), "updateOtherApp");
    EXPECT_EQ(UpdateNotice::kindNamed("updateOtherApp"), Kind::updateOtherApp);
    EXPECT_EQ(UpdateNotice::kindNamed("updatethisapp"), std::nullopt);
    EXPECT_EQ(UpdateNotice::kindNamed(""), std::nullopt);
}

// Makes a notice whose key is "catalog:" plus the given version. The version must be above 1.0:
// otherwise the policy returns nothing and the dereference is undefined behaviour.
UpdateNotice catalogNotice(const std::string& marketing)
{
    return *UpdateNoticePolicy::notice({"1.0", none, none}, std::nullopt, AppReleaseVersion(marketing, none, none),
                                       Role::mac);
}

// The stored value may have any JSON type, so reading it yields a set of keys or an empty set, not
// an error.
TEST(UpdateNoticePolicy, DismissedKeysFromTheStoredValue)
{
    struct Case {
        const char* name;
        std::optional<Json> stored;
        std::set<std::string> expected;
    };
    // A list counts only if all its entries are texts: one number among them discards the good key
    // beside it too. A single non-empty text is accepted as a set of one.
    const Case cases[] = {
        {"nothing stored", std::nullopt, {}},
        {"array of texts", Json{"peer:2.0", "catalog:2.1"}, {"catalog:2.1", "peer:2.0"}},
        {"a single text", Json("catalog:2.1"), {"catalog:2.1"}},
        {"an empty text", Json(""), {}},
        {"a number", Json(5), {}},
        {"an array holding a number", Json{"catalog:2.1", 5}, {}},
        {"an empty array", Json::array(), {}},
        {"an object", Json{{"catalog:2.1", true}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing stored is passed as a null pointer, which differs from a stored value that is
        // empty.
        EXPECT_EQ(UpdateNoticePolicy::dismissedKeys(c.stored ? &*c.stored : nullptr), c.expected);
    }
}

// Dismissing returns the new value to store and leaves saving it to the caller, so each step here
// feeds the previous result back in.
TEST(UpdateNoticePolicy, DismissingSilencesThatReleaseOnly)
{
    const UpdateNotice notice21 = catalogNotice("2.1");
    const UpdateNotice notice22 = catalogNotice("2.2");
    EXPECT_EQ(UpdateNoticePolicy::dismissedDefaultsKey, "TAZUDismissedUpdateNotice");

    // The later release is dismissed first, so the sorted order checked below cannot come from the
    // order of insertion.
    Json stored = UpdateNoticePolicy::dismissing(notice22, nullptr);
    stored = UpdateNoticePolicy::dismissing(notice21, &stored);
    // The same notice a second time must leave the value as it is.
    stored = UpdateNoticePolicy::dismissing(notice21, &stored);
    EXPECT_EQ(stored, (Json{"catalog:2.1", "catalog:2.2"})) << "sorted, each key once";
    EXPECT_TRUE(UpdateNoticePolicy::isDismissed(notice21, &stored));
    // A freshly built notice for 2.1 is hidden because its key matches, while 2.3 has a key of its
    // own and comes through unchanged.
    EXPECT_EQ(UpdateNoticePolicy::visible(catalogNotice("2.1"), &stored), std::nullopt);
    EXPECT_EQ(UpdateNoticePolicy::visible(catalogNotice("2.3"), &stored), catalogNotice("2.3"));
    EXPECT_EQ(UpdateNoticePolicy::visible(std::nullopt, &stored), std::nullopt);
    EXPECT_EQ(UpdateNoticePolicy::visible(notice21, nullptr), notice21);
    EXPECT_FALSE(UpdateNoticePolicy::isDismissed(notice21, nullptr));

    // A single text counts as one key; the next dismissal stores both as an array.
    const Json single("catalog:2.2");
    EXPECT_TRUE(UpdateNoticePolicy::isDismissed(notice22, &single));
    EXPECT_EQ(UpdateNoticePolicy::dismissing(notice21, &single), (Json{"catalog:2.1", "catalog:2.2"}));
    // Another type stored there counts as nothing dismissed and is replaced.
    const Json number(3);
    EXPECT_EQ(UpdateNoticePolicy::visible(notice21, &number), notice21);
    // The braces make an array with one text, not a bare text, so the value is stored as a list
    // from the first dismissal on.
    EXPECT_EQ(UpdateNoticePolicy::dismissing(notice21, &number), (Json{"catalog:2.1"}));
}

} // namespace
} // namespace tazu
