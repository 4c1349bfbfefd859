/*
 * Checks the building blocks of a mode catalog: which folder names and entry files are accepted,
 * how file times become milliseconds, and how revisions and event frames are written. The pieces
 * build on each other, since file records are hashed into a folder's revision, folder revisions
 * feed the catalog's revision, and the frames carry a revision as their data.
 */
#include "tazu/kit/modes/ModeCatalog.hpp"

#include <gtest/gtest.h>

namespace tazu {
namespace {

TEST(ModeCatalog, Fnv1aHashesUtf16Units)
{
    struct Case {
        std::string text;
        std::string hash;
    };
    // The empty text gives the 32-bit FNV-1a starting value, because no unit is mixed in. That is
    // why 811c9dc5 returns below as the revision of an empty list.
    const Case cases[] = {
        {"", "811c9dc5"},
        {"a", "e40c292c"},
        {"foobar", "bf9cf968"},
        {"\xC3\xA9", "6c0b6c44"},         // é is one unit, not its two UTF-8 bytes
        {"\xF0\x9F\x98\x80", "cb31c4b8"}, // U+1F600: high then low surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModeCatalog::fnv1a(c.text), c.hash) << c.text;
    }
}

TEST(ModeCatalog, SafeEntryKeepsOnlyPlainNamesInTheFolder)
{
    struct Case {
        Json value;
        std::optional<std::string> expected;
    };
    const std::string sixtyFour(64, 'a');
    // The length limit is 64 characters, and a double dot is refused even inside a name. The whole
    // string has to match, so a trailing newline is enough to refuse it.
    const Case cases[] = {
        {"main.js", "main.js"},
        {"a-b_c.1.js", "a-b_c.1.js"},
        {sixtyFour, sixtyFour},
        {sixtyFour + "a", std::nullopt},
        {"", std::nullopt},
        {"../x.js", std::nullopt},
        {"a..js", std::nullopt},
        {"lib/x.js", std::nullopt},
        {"m\xC3\xA9.js", std::nullopt},
        {"x.js\n", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({"main.js"}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModeCatalog::safeEntry(&c.value), c.expected) << c.value.dump();
    }
    // A null pointer is accepted as input and gives no entry, just as a JSON null does in the
    // table.
    EXPECT_EQ(ModeCatalog::safeEntry(nullptr), std::nullopt);
}

TEST(ModeCatalog, CandidateNames)
{
    EXPECT_TRUE(ModeCatalog::isCandidateName("tunnel"));
    EXPECT_TRUE(ModeCatalog::isCandidateName("node_modules2"));
    for (const char* name : {".git", "_old", "node_modules", ""}) {
        EXPECT_FALSE(ModeCatalog::isCandidateName(name)) << name;
    }
}

TEST(ModeCatalog, MillisecondsTruncateTowardZero)
{
    EXPECT_EQ(ModeCatalog::millisecondsSinceEpoch(1700000000, 123999999), 1700000000123);
    EXPECT_EQ(ModeCatalog::millisecondsSinceEpoch(0, 0), 0);
    // Nanoseconds count forward from the second even before 1970, so -2 s plus 0.5 s is -1.5 s. In
    // the next case the exact result is -1499.9995 ms, which rounding down would turn into -1500.
    EXPECT_EQ(ModeCatalog::millisecondsSinceEpoch(-2, 500000000), -1500); // -1.5 s
    EXPECT_EQ(ModeCatalog::millisecondsSinceEpoch(-2, 500000500), -1499); // -1.4999995 s
}

TEST(ModeCatalog, RevisionsSortRecordsAndJoinFolders)
{
    EXPECT_EQ(ModeCatalog::fileRecord("lib/util.js", 12, 1700000000123), "lib/util.js:12:1700000000123");
    EXPECT_EQ(ModeCatalog::revisionOf({}), "811c9dc5");
    // Records are sorted before they are joined with "|", so the order in which files are listed
    // does not change the revision.
    EXPECT_EQ(ModeCatalog::revisionOf({"b:1:2", "a:1:2"}), ModeCatalog::fnv1a("a:1:2|b:1:2"));
    Json modes = Json::array({ModeCatalog::emptyEntry("a"), ModeCatalog::emptyEntry("b")});
    modes[0]["rev"] = modes[1]["rev"] = "811c9dc5";
    EXPECT_EQ(ModeCatalog::catalogRevision(modes), "7e1fa29e");
    EXPECT_EQ(ModeCatalog::catalogRevision(Json::array()), "811c9dc5");
}

TEST(ModeCatalog, FramesByteForByte)
{
    // In a server-sent event stream the blank line ends the event, so both newlines at the end are
    // part of the frame.
    EXPECT_EQ(ModeCatalog::helloFrame("0123abcd"), "event: hello\ndata: {\"rev\":\"0123abcd\"}\n\n");
    EXPECT_EQ(ModeCatalog::modesFrame("0123abcd"), "event: modes\ndata: {\"rev\":\"0123abcd\"}\n\n");
    EXPECT_EQ(ModeCatalog::pingFrame.size(), 8u);
}

} // namespace
} // namespace tazu
