/*
 * Checks the reader that turns appcast XML into a list of downloadable items, and the choice made
 * from that list. Items are read one at a time, so a version stays with the enclosure beside it.
 * The newest item is then picked and compared with the local release, and update runs that whole
 * chain in one call, so its answer must agree with the separate steps. Entity decoding and the cap
 * on the number of items are checked on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tazu/kit/updates/AppcastFeed.hpp"

namespace tazu {
namespace {

// The title carries no version, so whatever the reader reports comes from the inner text.
std::string item(const std::string& inner)
{
    return "<item><title>TAZU</title>" + inner + "</item>";
}

std::string feed(const std::vector<std::string>& items)
{
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tazu="https://tazu.app/xml-namespaces/appcast"><channel><title>TAZU</title>)";
    for (const auto& one : items) {
        xml += one;
    }
    return xml + "</channel></rss>";
}

// Makes a complete item with a fixed length and signature. Tests that need to tell items apart
// pass different urls, since the url is what identifies the chosen one.
std::string release(const std::string& shortVersion, const std::string& build, const std::string& url = "u")
{
    return item("<tazu:shortVersionString>" + shortVersion + "</tazu:shortVersionString><tazu:version>" + build +
                "</tazu:version><enclosure url=\"" + url + "\" length=\"1\" tazu:edSignature=\"s\"/>");
}

// An item needs a marketing version and a url to be listed; the other fields fall back to empty
// text or 0. The build stays text at this stage.
TEST(AppcastFeed, ReadsTheFieldsOfEachItem)
{
    struct Case {
        const char* name;
        std::string xml;
        std::vector<AppcastItem> expected;
    };
    // Expected values are in the order short version, build, url, length, signature. In the entity
    // row "&#50;" is the character 2 and "&#x33;" is 3, so the url ends in "c=23". Two items where
    // the first lacks a url give only the second: borrowing the neighbour's url would offer a
    // download under the wrong version.
    const std::vector<Case> cases = {
        {"elements and enclosure",
         feed({item("<tazu:version>812</tazu:version><tazu:shortVersionString> 2.5 </tazu:shortVersionString>"
                    "<enclosure url=\"https://example.test/TAZU-2.5.tar.gz\" length=\"1234\" "
                    "type=\"application/gzip\" tazu:edSignature=\"c2ln\"/>")}),
         {{"2.5", "812", "https://example.test/TAZU-2.5.tar.gz", 1234, "c2ln"}}},
        {"versions as enclosure attributes, single quotes, any case",
         feed({item("<ENCLOSURE URL='https://x/a.tar.gz' Tazu:Version='9' TAZU:shortVersionString='3.0' "
                    "tazu:EDSIGNATURE='c2'>")}),
         {{"3.0", "9", "https://x/a.tar.gz", 0, "c2"}}},
        {"entities and CDATA",
         feed({item("<tazu:shortVersionString><![CDATA[ 2.6 ]]></tazu:shortVersionString>"
                    "<enclosure url=\"https://x/a?b=1&amp;c=&#50;&#x33;\" tazu:edSignature=\"a+/=\"/>")}),
         {{"2.6", "", "https://x/a?b=1&c=23", 0, "a+/="}}},
        {"item without a marketing version or without an url left out",
         feed({item("<tazu:version>5</tazu:version><enclosure url=\"u\"/>"),
               item("<tazu:shortVersionString>2</tazu:shortVersionString><enclosure length=\"3\"/>"),
               release("1.0", "4")}),
         {{"1.0", "4", "u", 1, "s"}}},
        {"length not a number or negative reads as 0",
         feed({item("<tazu:shortVersionString>1</tazu:shortVersionString><enclosure url=\"u\" length=\"12x\"/>"),
               item("<tazu:shortVersionString>2</tazu:shortVersionString><enclosure url=\"v\" length=\"-5\"/>")}),
         {{"1", "", "u", 0, ""}, {"2", "", "v", 0, ""}}},
        {"an element of another name is not taken",
         feed({item("<tazu:versionNote>7</tazu:versionNote><tazu:shortVersionString>1</tazu:shortVersionString>"
                    "<enclosure url=\"u\"/>")}),
         {{"1", "", "u", 0, ""}}},
        {"a field of the next item is never read into this one",
         feed({item("<tazu:shortVersionString>1</tazu:shortVersionString>"),
               item("<tazu:shortVersionString>2</tazu:shortVersionString><enclosure url=\"u\"/>")}),
         {{"2", "", "u", 0, ""}}},
        {"not a feed", "<html><body>404</body></html>", {}},
        {"empty", "", {}},
        {"unclosed item still read",
         "<item><tazu:shortVersionString>4</tazu:shortVersionString><enclosure url=\"u\">",
         {{"4", "", "u", 0, ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppcastFeed::items(c.xml), c.expected) << c.name;
    }
}

// Marketing version decides first, then the build if both sides have one; without an order the
// earlier item stays.
TEST(AppcastFeed, PicksTheNewestAndComparesItWithThisBuild)
{
    struct Case {
        const char* name;
        std::vector<std::string> items;
        AppReleaseVersion local;
        std::optional<std::string> newestURL;
        bool newer;
    };
    // 2.10 beats 2.4 because 10 is above 4, even with build 1 against 900. In the row with a
    // missing build, "a" is kept and has no build to set against the local 3, so nothing is newer;
    // choosing "b" with build 9 would have reported an update.
    const std::vector<Case> cases = {
        {"greater marketing version wins over order",
         {release("2.4", "900", "a"), release("2.10", "1", "b")},
         AppReleaseVersion("2.4", 900, std::nullopt),
         "b",
         true},
        {"equal marketing version: greater build",
         {release("2.5", "811", "a"), release("2.5.0", "812", "b")},
         AppReleaseVersion("2.5", 811, std::nullopt),
         "b",
         true},
        {"tie keeps the earlier item",
         {release("2.5", "812", "a"), release("2.5", "812", "b")},
         AppReleaseVersion("2.5", 812, std::nullopt),
         "a",
         false},
        {"build missing on one side: no build order",
         {release("2.5", "", "a"), release("2.5", "9", "b")},
         AppReleaseVersion("2.5", 3, std::nullopt),
         "a",
         false},
        {"same marketing, local build missing: not newer",
         {release("2.5", "900", "a")},
         AppReleaseVersion("2.5", std::nullopt, std::nullopt),
         "a",
         false},
        {"older than this build",
         {release("2.4.9", "999", "a")},
         AppReleaseVersion("2.5", 1, std::nullopt),
         "a",
         false},
        {"pre-release suffix compares as its release",
         {release("2.6-beta", "1", "a")},
         AppReleaseVersion("2.5", 800, std::nullopt),
         "a",
         true},
        {"no item", {}, AppReleaseVersion("1", std::nullopt, std::nullopt), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const std::string xml = feed(c.items);
        auto newest = AppcastFeed::newest(AppcastFeed::items(xml));
        EXPECT_EQ(newest ? std::optional<std::string>(newest->url) : std::nullopt, c.newestURL) << c.name;
        // The test for an item comes first, so an empty feed gives false without reading through
        // an empty result.
        EXPECT_EQ(newest && AppcastFeed::isNewer(*newest, c.local), c.newer) << c.name;
        EXPECT_EQ(AppcastFeed::update(xml, c.local).has_value(), c.newer) << c.name;
    }
}

TEST(AppcastFeed, DecodesEntities)
{
    // A reference that cannot be decoded is kept as written: zero, a surrogate, a value above
    // 10FFFF, an unknown name, a missing semicolon or a number too large to hold. 233 and E9 are
    // the same character, two bytes in UTF-8. The run of 100000 ampersands gains exactly one from
    // the reference after it, and would make a search for a semicolon from each of them very slow.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
        {"&#233;&#xE9;", "\xC3\xA9\xC3\xA9"},
        {"&#0;&#xD800;&#x110000;&unknown;&amp", "&#0;&#xD800;&#x110000;&unknown;&amp"},
        {"&#99999999999999999999;", "&#99999999999999999999;"},
        // A run of "&" without ";" is kept as written, a reference right after it still decoded.
        {std::string(100000, '&') + "&amp;&#x10FFFF;", std::string(100001, '&') + "\xF4\x8F\xBF\xBF"},
        {std::string(12, '&') + "&amp;", std::string(13, '&')},
        {"&ampxxxxxxxxxx;", "&ampxxxxxxxxxx;"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(AppcastFeed::decodedEntities(in), out) << in;
    }
}

// Ten items more than the limit are supplied, so reaching the exact limit shows that the surplus
// was left out. The items stand without a surrounding channel, which the reader does not require.
TEST(AppcastFeed, StopsAtTheItemLimit)
{
    std::string xml;
    for (std::size_t i = 0; i < AppcastFeed::maxItems + 10; ++i) {
        xml += release("1." + std::to_string(i), "1");
    }
    EXPECT_EQ(AppcastFeed::items(xml).size(), AppcastFeed::maxItems);
}

} // namespace
} // namespace tazu
