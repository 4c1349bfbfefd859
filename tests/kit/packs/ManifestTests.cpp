/*
 * Checks how a pack manifest is read from JSON, which pack ids are accepted and how digests are
 * compared. The documents are put together as text, so a row can break a single field of an
 * otherwise good pack. Two kinds of refusal are kept apart: a missing or wrongly typed field makes
 * the whole decode return nothing, while a well-formed pack with an unsafe id is merely left out
 * of the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "tazu/kit/packs/Manifest.hpp"

namespace tazu {
namespace {

// The base for the rows below, which replace exact pieces of this text; a change in spacing or key
// order here breaks their search strings. The "extra" key checks that unknown keys do no harm.
const std::string goodPack =
    R"({"id":"neon","name":"Neon","description":"d","modes":["a","b"],"archive":"neon.tar.gz","bytes":5000,)"
    R"("sha256":"AB","extractedBytes":9000,"files":[{"path":"index.html","bytes":10,"sha256":""}],"extra":1})";

// head goes in front of "packs" and so has to end with its own comma.
std::string document(const std::string& packs, const std::string& head = "")
{
    return "{" + head + R"("packs":[)" + packs + "]}";
}

// Smallest pack that decodes: empty texts and lists are allowed, but the keys must be there. The
// id is pasted in unescaped, so it must not contain quotes or backslashes.
std::string packWith(const std::string& id)
{
    return R"({"id":")" + id +
           R"(","name":"","description":"","modes":[],"archive":"a","bytes":1,"sha256":"","extractedBytes":0,"files":[]})";
}

TEST(Manifest, DecodesTheFullRecordAndIgnoresUnknownKeys)
{
    auto manifest = Manifest::decode(document(goodPack, R"("schema":1,"baseUrl":"https://x","generatedAt":"now",)"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->schema, 1);
    EXPECT_EQ(manifest->baseUrl, "https://x");
    ASSERT_EQ(manifest->packs.size(), 1u);
    const auto& pack = manifest->packs[0];
    EXPECT_EQ(pack.id, "neon");
    EXPECT_EQ(pack.modes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pack.bytes, 5000);
    EXPECT_EQ(pack.extractedBytes, 9000);
    ASSERT_EQ(pack.files.size(), 1u);
    // An empty digest is a valid value; only a missing one is refused, as a row below shows.
    EXPECT_EQ(pack.files[0], (PackFileSpec{"index.html", 10, ""}));
}

TEST(Manifest, DocumentRows)
{
    struct Row {
        const char* what;
        std::string text;
        bool valid;
    };
    // Changes the first match only. If the text is not found, find gives npos and replace throws
    // std::out_of_range, so an outdated search string fails the test instead of silently checking
    // an unchanged pack.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string pack = goodPack;
        pack.replace(pack.find(from), from.size(), to);
        return document(pack);
    };
    std::string badBytes = packWith("x");
    // 9 is the length of the text "bytes":1 with its quotes. The opening quote keeps the search
    // from matching inside "extractedBytes".
    badBytes.replace(badBytes.find(R"("bytes":1)"), 9, R"("bytes":"1")");
    // Null is accepted for schema and generatedAt but not for a pack's name. Whole numbers may be
    // written as 5000.0, while 1.5 and 1e30 are refused because they do not fit a 64-bit integer.
    // Ranges are not checked, so -1 passes.
    const Row rows[] = {
        {"empty pack list", document(""), true},
        {"no packs key", R"({"schema":1})", false},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
        {"schema null", document(goodPack, R"("schema":null,)"), true},
        {"schema as text", document(goodPack, R"("schema":"1",)"), false},
        {"schema with a fraction", document(goodPack, R"("schema":1.5,)"), false},
        {"schema past 64 bits", document(goodPack, R"("schema":1e30,)"), false},
        {"baseUrl as number", document(goodPack, R"("baseUrl":3,)"), false},
        {"generatedAt null", document(goodPack, R"("generatedAt":null,)"), true},
        {"bytes as text", replaced(R"("bytes":5000)", R"("bytes":"5000")"), false},
        {"bytes whole double", replaced(R"("bytes":5000)", R"("bytes":5000.0)"), true},
        {"bytes negative", replaced(R"("bytes":5000)", R"("bytes":-1)"), true},
        {"files missing", replaced(R"(,"files":[{"path":"index.html","bytes":10,"sha256":""}])", ""), false},
        {"file without sha256", replaced(R"(,"sha256":""})", "}"), false},
        {"mode not a text", replaced(R"(["a","b"])", R"(["a",2])"), false},
        {"name null", replaced(R"("name":"Neon")", R"("name":null)"), false},
        {"extractedBytes missing", replaced(R"("extractedBytes":9000,)", ""), false},
        {"one bad pack fails the others", document(goodPack + "," + badBytes), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Manifest::decode(row.text).has_value(), row.valid) << row.what;
    }
}

TEST(Manifest, UnsafeIdsAreLeftOutAndTheRestKeepTheirOrder)
{
    const std::string sixtyFour(64, 'a');
    // Seven packs go in and three come out. The id of 65 characters is dropped and the one of 64
    // kept, which fixes the limit.
    auto manifest = Manifest::decode(document(packWith("b") + "," + packWith("has space") + "," + packWith("..") + "," +
                                              packWith(".") + "," + packWith(sixtyFour + "a") + "," +
                                              packWith(sixtyFour) + "," + packWith("b")));
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->packs.size(), 3u);
    EXPECT_EQ(manifest->packs[0].id, "b");
    EXPECT_EQ(manifest->packs[1].id, sixtyFour);
    EXPECT_EQ(manifest->packs[2].id, "b"); // duplicates stay
}

TEST(SafePackId, Rows)
{
    struct Row {
        std::string id;
        bool safe;
    };
    // Ids have 1 to 64 characters out of ASCII letters, digits, "_", "-" and ".", with no dot in
    // front and no two dots in a row; one at the end is fine. The row with a NUL gives its length
    // of 5, as the bare literal would end at "nul" and be accepted.
    const Row rows[] = {
        {"neon", true},
        {"Neon_pack-2.v1", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {".", false},
        {".hidden", false},
        {"a..b", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"with space", false},
        {"caf\xc3\xa9", false},
        {std::string("nul\0x", 5), false},
        {"trailing.", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(safePackId(row.id), row.safe) << row.id;
    }
}

TEST(SameDigest, ComparesWithoutCaseAndNeverMatchesOtherLengths)
{
    EXPECT_TRUE(sameDigest("ABCdef", "abcDEF"));
    // The shorter text is a prefix of the longer, so a comparison that stopped at the end of the
    // shorter one would wrongly match.
    EXPECT_FALSE(sameDigest("abc", "abcd"));
    EXPECT_FALSE(sameDigest("abc", "abd"));
}

} // namespace
} // namespace tazu
