/*
 * Checks the rules around downloading a pack: which state it is shown in, how the catalog is
 * written as JSON and which addresses and byte ranges are used. The state tests combine the
 * remembered state with what is on disk and expect one result for each combination. The transfer
 * tests work on plain strings and numbers, so nothing here touches the network or the file system.
 */
#include <gtest/gtest.h>

#include "tazu/kit/packs/PackState.hpp"

namespace tazu {
namespace {

using Facts = PackStates::DiskFacts;

// from is the byte offset at which the transfer resumed, called resumedFrom in the JSON.
PackRuntimeState state(PackStatus status, std::int64_t received, std::int64_t total, std::int64_t from,
                       std::optional<std::string> error = std::nullopt)
{
    return {status, received, total, from, std::move(error)};
}

TEST(PackStates, RefreshRows)
{
    struct Row {
        const char* what;
        std::optional<PackRuntimeState> current;
        // In order: whether a transfer is registered, whether the installed marker exists, and the
        // size of the partial file in bytes, 0 when there is none.
        Facts facts;
        std::optional<PackRuntimeState> expected;
    };
    const auto downloading = state(PackStatus::downloading, 10, 100, 5);
    const auto verifying = state(PackStatus::verifying, 100, 100, 0);
    const auto failed = state(PackStatus::error, 7, 100, 3, "HTTP 404");
    // The first rule that fits decides: a registered transfer or a running verification keeps its
    // state, then the marker means installed, then a partial file means paused, or still error
    // after a failure. With neither marker nor partial, an error stays and anything else becomes
    // notInstalled with resumedFrom back at 0. The partial's size is taken as it is, so 300 is
    // reported against a total of 100.
    const Row rows[] = {
        {"no state, nothing on disk", std::nullopt, {}, state(PackStatus::notInstalled, 0, 100, 0)},
        {"registered transfer keeps its state", downloading, {true, true, 50}, downloading},
        {"verifying keeps its state", verifying, {false, true, 0}, verifying},
        {"marker wins over a partial", std::nullopt, {false, true, 30}, state(PackStatus::installed, 100, 100, 0)},
        {"marker keeps resumedFrom", failed, {false, true, 0}, state(PackStatus::installed, 100, 100, 3)},
        {"error follows the partial", failed, {false, false, 300}, state(PackStatus::error, 300, 100, 3, "HTTP 404")},
        {"partial means paused", std::nullopt, {false, false, 40}, state(PackStatus::paused, 40, 100, 0)},
        {"paused keeps resumedFrom", downloading, {false, false, 40}, state(PackStatus::paused, 40, 100, 5)},
        {"error without a partial stays", failed, {false, false, 0}, failed},
        {"empty partial counts as absent", downloading, {false, false, 0}, state(PackStatus::notInstalled, 0, 100, 0)},
    };
    for (const auto& row : rows) {
        // 100 is the size of the pack and becomes the total of each newly made state.
        EXPECT_EQ(PackStates::refreshed(row.current, 100, row.facts), row.expected) << row.what;
    }
}

TEST(PackStates, EventDataSortsEveryKeyAndEscapesSlashes)
{
    PackSpec pack{"neon", "Neon", "d", {"m"}, "packs/neon.tar.gz", 100, "ab", 200, {{"a/b.html", 3, "cd"}}};
    // The total is 0 here, yet the JSON below expects totalBytes 100, which is the pack's own
    // size.
    std::map<std::string, PackRuntimeState> states{{"neon", state(PackStatus::paused, 40, 0, 0)}};
    const auto data = PackStates::eventData(PackStates::catalog("https://h/packs", "/p", {pack}, states));
    // Compared as exact text, so key order matters at every level, also within "files". Writing
    // "/" as "\/" is valid JSON and parses to the same string. basePath is made from the pack's
    // id, not from its archive path.
    EXPECT_EQ(data, R"({"baseUrl":"https:\/\/h\/packs","packs":[{"archive":"packs\/neon.tar.gz",)"
                    R"("basePath":"\/packs\/neon","bytes":100,"bytesReceived":40,"description":"d","error":null,)"
                    R"("extractedBytes":200,"files":[{"bytes":3,"path":"a\/b.html","sha256":"cd"}],"id":"neon",)"
                    R"("modes":["m"],"name":"Neon","resumedFrom":0,"sha256":"ab","status":"paused",)"
                    R"("totalBytes":100}],"packsDir":"\/p"})");
}

TEST(PackStates, StatusWordsTurnBackOnlyWhenExact)
{
    EXPECT_EQ(packStatusFrom("not_installed"), PackStatus::notInstalled);
    EXPECT_EQ(packStatusFrom("error"), PackStatus::error);
    // Matching is case-sensitive, and an unknown word gives no status instead of a default one.
    EXPECT_EQ(packStatusFrom("Installed"), std::nullopt);
    EXPECT_EQ(packStatusText(PackStatus::verifying), "verifying");
}

TEST(PackTransfer, BaseURLRows)
{
    struct Row {
        const char* input;
        const char* stored;
        bool accepted;
    };
    const Row rows[] = {
        {"  https://packs.example/packs/// \n", "https://packs.example/packs", true},
        {"HTTPS://packs.example", "HTTPS://packs.example", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"ftp://packs.example", "ftp://packs.example", false},
        {"https://", "https:", false},
        {"https:///path", "https:///path", false},
        {"packs.example", "packs.example", false},
        {"", "", false},
    };
    for (const auto& row : rows) {
        const auto stored = PackTransfer::trimmedBaseURL(row.input);
        EXPECT_EQ(stored, row.stored) << row.input;
        // Judges the trimmed text, not the input, because that is the form that gets stored.
        EXPECT_EQ(PackTransfer::acceptableBaseURL(stored), row.accepted) << row.input;
    }
}

TEST(PackTransfer, FetchesGoOverHTTPSOrPlainHTTPToThisComputerOnly)
{
    EXPECT_TRUE(PackTransfer::fetchAllowed("https://packs.example/a.tar.gz"));
    EXPECT_TRUE(PackTransfer::fetchAllowed("http://127.0.0.1:5/a"));
    EXPECT_TRUE(PackTransfer::fetchAllowed("http://localhost/a"));
    EXPECT_TRUE(PackTransfer::fetchAllowed("HTTP://[::1]:80/a"));
    EXPECT_FALSE(PackTransfer::fetchAllowed("http://packs.example/a"));
    EXPECT_FALSE(PackTransfer::fetchAllowed("http://localhost.evil.example/a"));
    EXPECT_FALSE(PackTransfer::fetchAllowed("http://127.0.0.1@evil.example/a"));
    EXPECT_FALSE(PackTransfer::fetchAllowed("file:///etc/passwd"));
}

TEST(PackTransfer, ArchiveURLAndRangeRows)
{
    // Slashes around the archive path are dropped and exactly one is put between base and path. A
    // path with a space yields no URL; it is not percent-encoded.
    EXPECT_EQ(PackTransfer::archiveURL("https://h/packs", "//neon/v1.tar.gz/"), "https://h/packs/neon/v1.tar.gz");
    EXPECT_EQ(PackTransfer::archiveURL("https://h", "a b"), std::nullopt);

    struct Row {
        std::int64_t part;
        std::int64_t size;
        std::optional<std::int64_t> range;
    };
    // A resume offset is given only when part of the file is there and more is to come, so 0, 5000
    // and 6000 of 5000 give none. A size of 0 means the total is not known, and then 1000 bytes
    // are still resumed.
    const Row rows[] = {{0, 5000, std::nullopt},
                        {1000, 5000, 1000},
                        {1000, 0, 1000},
                        {5000, 5000, std::nullopt},
                        {6000, 5000, std::nullopt}};
    for (const auto& row : rows) {
        EXPECT_EQ(PackTransfer::rangeStart(row.part, row.size), row.range) << row.part << "/" << row.size;
    }
}

TEST(PackTransfer, ContentRangeStartRows)
{
    // The unit is matched without regard to case and the total may be "*". There is no start when
    // the range itself is "*", when it runs backwards as in 9-3, or when the unit is not bytes.
    EXPECT_EQ(PackTransfer::contentRangeStart("bytes 1000-4999/5000"), 1000);
    EXPECT_EQ(PackTransfer::contentRangeStart("Bytes 0-0/*"), 0);
    EXPECT_EQ(PackTransfer::contentRangeStart("bytes */5000"), std::nullopt);
    EXPECT_EQ(PackTransfer::contentRangeStart("bytes 9-3/10"), std::nullopt);
    EXPECT_EQ(PackTransfer::contentRangeStart("items 1-2/3"), std::nullopt);
    EXPECT_EQ(PackTransfer::contentRangeStart(""), std::nullopt);
}

} // namespace
} // namespace tazu
