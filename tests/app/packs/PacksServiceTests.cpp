// The packs service without transfers: catalogue, states from the disk, event frames, removal,
// the base address and the mapping of "/packs/" paths.
#include "app/packs/PacksFixture.hpp"

namespace tazu {
namespace {

using test::packJSON;

// Starts a real PacksService on a temporary folder and looks at it from outside, through the
// catalogue JSON, event frames, method results and the disk. Tests that need a catalogue or
// existing files write them before startService, because start also prepares the download folder
// and clears old staging folders. Most checks then read states back through entry(), which asks
// the service for the catalogue again each time. The one download that is accepted ends in an
// error over its address, so no archive is fetched.
class PacksService_ : public test::PacksFixture {};

TEST_F(PacksService_, WithoutACatalogueFileTheListIsEmpty)
{
    startService();
    // The whole object is compared, so an added or missing key fails as well as a changed value.
    EXPECT_EQ(
        service->catalogJSON(),
        (Json{{"baseUrl", "https://packs.example/packs"}, {"packsDir", packsDir.string()}, {"packs", Json::array()}}));
    EXPECT_TRUE(std::filesystem::is_directory(packsDir / ".downloads"));
}

TEST_F(PacksService_, StatesComeFromTheDisk)
{
    writeCatalog({packJSON("both", "b.tar.gz", 500, ""), packJSON("empty", "e.tar.gz", 500, ""),
                  packJSON("partial", "p.tar.gz", 500, ""), packJSON("zero", "z.tar.gz", 0, "")});
    test::writeFile(packsDir / "both/.pack-complete.json", "{}");
    // This partial lies beside an installed marker, to show which of the two decides the state.
    test::writeFile(partFile("both"), std::string(10, 'x'));
    test::writeFile(partFile("empty"), "");
    test::writeFile(partFile("partial"), std::string(300, 'x'));
    startService();

    struct Row {
        const char* id;
        const char* status;
        std::int64_t received;
        std::int64_t total;
    };
    // The marker wins over the 10-byte partial, and "both" reports the full 500 bytes as received.
    // An empty partial counts as not started, while 300 of 500 bytes is a paused download. With a
    // catalogue size of 0 the total stays 0.
    const Row rows[] = {{"both", "installed", 500, 500},
                        {"empty", "not_installed", 0, 500},
                        {"partial", "paused", 300, 500},
                        {"zero", "not_installed", 0, 0}};
    for (const auto& row : rows) {
        auto pack = entry(row.id);
        EXPECT_EQ(pack["status"], row.status) << row.id;
        EXPECT_EQ(pack["bytesReceived"], row.received) << row.id;
        EXPECT_EQ(pack["totalBytes"], row.total) << row.id;
        EXPECT_EQ(pack["basePath"], std::string("/packs/") + row.id);
        EXPECT_TRUE(pack["error"].is_null());
    }
}

TEST_F(PacksService_, APackWhoseIdLooksLikeAStagingFolderKeepsItsPartialAcrossAStart)
{
    // Only staging folders are left over from a cut-off install; a paused download of a pack whose id
    // starts the same way is a file, and resumes after the start.
    writeCatalog({packJSON("extract-neon", "n.tar.gz", 500, "")});
    // The file is named "extract-neon.tar.gz.part", so a cleanup that looked at the name prefix
    // alone would delete it.
    test::writeFile(partFile("extract-neon"), std::string(300, 'x'));
    startService();
    EXPECT_TRUE(std::filesystem::exists(partFile("extract-neon")));
    EXPECT_EQ(entry("extract-neon")["status"], "paused");
    EXPECT_EQ(entry("extract-neon")["bytesReceived"], 300);
}

TEST_F(PacksService_, SubscribersGetHelloFirstAndIdsFromOne)
{
    writeCatalog({packJSON("neon", "neon.tar.gz", 5, "")});
    startService();
    test::FrameRecorder first;
    test::FrameRecorder second;
    EXPECT_EQ(service->subscribe(first.sink()), 1);
    EXPECT_EQ(service->subscribe(second.sink()), 2);
    // The hello frame has already arrived when subscribe returns, so no waiting is needed.
    ASSERT_EQ(first.frames().size(), 1u);
    // The frame's JSON has its keys in sorted order and writes each slash as "\/", so the expected
    // text does the same.
    EXPECT_TRUE(first.frames()[0].starts_with("event: hello\ndata: {\"baseUrl\":\"https:\\/\\/packs.example\\/packs\","
                                              "\"packs\":[{\"archive\":\"neon.tar.gz\",\"basePath\":"));
    // JSON::write returns the path with its quotes; substr(1) drops the opening one, which the
    // literal before it already supplies.
    EXPECT_TRUE(
        first.frames()[0].ends_with("\"packsDir\":\"" + JSON::write(Json(packsDir.string())).substr(1) + "}\n\n"));

    // Nothing of this pack is on disk, yet removal succeeds and still sends a frame to the
    // subscribers.
    EXPECT_TRUE(service->removePack("neon").ok);
    service->unsubscribe(1);
    EXPECT_TRUE(service->removePack("neon").ok);
    ASSERT_EQ(first.frames().size(), 2u);
    EXPECT_TRUE(first.frames()[1].starts_with("event: packs\ndata: {"));
    // The second subscriber has hello and two removals, 3 frames; the first left after one removal
    // and stays at 2.
    EXPECT_EQ(second.frames().size(), 3u);
}

TEST_F(PacksService_, RemovalMovesFolderAndPartialToTheTrash)
{
    writeCatalog({packJSON("neon", "neon.tar.gz", 5, "")});
    test::writeFile(packsDir / "neon/.pack-complete.json", "{}");
    test::writeFile(packsDir / "neon/index.html", "old");
    // With both an installed folder and a partial present, a single removal has to clear the two
    // of them.
    test::writeFile(partFile("neon"), "xx");
    startService();
    EXPECT_EQ(entry("neon")["status"], "installed");

    struct Row {
        std::string id;
        bool ok;
        std::optional<std::string> error;
    };
    // An id that is well formed but unknown succeeds with nothing to remove; a climbing or empty
    // id is refused.
    const Row rows[] = {{"neon", true, std::nullopt},
                        {"nothing-here", true, std::nullopt},
                        {"../neon", false, "Invalid pack id"},
                        {"", false, "Invalid pack id"}};
    for (const auto& row : rows) {
        auto result = service->removePack(row.id);
        EXPECT_EQ(result.ok, row.ok) << row.id;
        EXPECT_EQ(result.error, row.error) << row.id;
    }
    EXPECT_FALSE(std::filesystem::exists(packsDir / "neon"));
    EXPECT_FALSE(std::filesystem::exists(partFile("neon")));
    EXPECT_EQ(entry("neon")["status"], "not_installed");
}

TEST_F(PacksService_, BaseAddressRows)
{
    startService();
    struct Row {
        std::string input;
        bool ok;
        std::string baseURL;
    };
    const Row rows[] = {
        {"  https://mirror.example/packs/// ", true, "https://mirror.example/packs"},
        {"HTTPS://Upper.example", true, "HTTPS://Upper.example"},
        {"ftp://mirror.example", false, "HTTPS://Upper.example"},
        {"https://", false, "HTTPS://Upper.example"},
    };
    test::FrameRecorder frames;
    service->subscribe(frames.sink());
    std::size_t accepted = 0;
    for (const auto& row : rows) {
        auto result = service->setBaseURL(row.input);
        EXPECT_EQ(result.ok, row.ok) << row.input;
        EXPECT_EQ(result.baseURL, row.baseURL) << row.input;
        EXPECT_EQ(result.error, row.ok
                                    ? std::nullopt
                                    : std::optional<std::string>("Pack base URL must be an http:// or https:// URL"));
        accepted += row.ok ? 1 : 0;
        EXPECT_EQ(service->currentBaseURL(), row.baseURL);
    }
    // One hello plus one frame for each of the 2 accepted addresses makes 3; refused ones send
    // nothing.
    EXPECT_EQ(frames.frames().size(), 1 + accepted);
    // A second UserDefaults object reads the file again, which proves that the address reached the
    // disk and not just memory.
    EXPECT_EQ(UserDefaults(root.path() / "defaults.json").string("packsBaseURL"), "HTTPS://Upper.example");
}

TEST_F(PacksService_, PackFilesResolveOnlyInsideInstalledPacks)
{
    test::writeFile(packsDir / "neon/.pack-complete.json", "{}");
    test::writeFile(packsDir / "neon/index.html", "page");
    test::writeFile(packsDir / "neon/modes/a.js", "js");
    // Without a marker this folder does not count as installed, so its existing index.html must
    // not resolve.
    test::writeFile(packsDir / "half/index.html", "no marker");
    test::writeFile(packsDir / "secret.txt", "secret beside the packs");
    test::writeFile(root.path() / "secret.txt", "secret outside");
    // Both links lead to files that exist, so a refusal cannot come from a missing target. The
    // first leaves the packs folder altogether; the second stays in it but leaves the pack.
    std::filesystem::create_directory_symlink(root.path(), packsDir / "neon/up");
    std::filesystem::create_symlink(packsDir / "secret.txt", packsDir / "neon/leak.txt");
    startService();

    struct Row {
        std::string path;
        std::optional<std::filesystem::path> expected;
    };
    // A doubled slash is collapsed, and a pack path with no file after the id gives nothing. The
    // marker is refused although it lies inside an installed pack.
    const Row rows[] = {
        {"/packs/neon/index.html", packsDir / "neon/index.html"},
        {"/packs/neon/modes//a.js", packsDir / "neon/modes/a.js"},
        {"/packs/neon", std::nullopt},
        {"/packs/neon/", std::nullopt},
        {"/packs/half/index.html", std::nullopt},
        {"/packs/../secret.txt", std::nullopt},
        {"/packs/neon/../secret.txt", std::nullopt},
        {"/packs/neon/../../secret.txt", std::nullopt},
        {"/packs/neon/.pack-complete.json", std::nullopt},
        {"/packs/neon/up/secret.txt", std::nullopt},
        {"/packs/neon/leak.txt", std::nullopt},
        {"/packs/ne..on/index.html", std::nullopt},
        {"/pack/neon/index.html", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(service->resolvePackFile(row.path), row.expected) << row.path;
    }
}

TEST_F(PacksService_, StartRefusalsAndLeftoverStagingFolders)
{
    writeCatalog({packJSON("neon", "neon.tar.gz", 5, "")});
    test::writeFile(packsDir / ".downloads/extract-neon-OLD/index.html", "left over");
    startService();
    // Only startService has run since the folder was written, so the cleanup belongs to the start.
    EXPECT_FALSE(std::filesystem::exists(packsDir / ".downloads/extract-neon-OLD"));

    struct Row {
        std::string id;
        std::optional<std::string> override;
        std::optional<std::string> error;
    };
    // The last row uses a known pack, so its refusal can only come from the override address.
    const Row rows[] = {
        {"with space", std::nullopt, "Invalid pack id"},
        {"unknown", std::nullopt, "Unknown pack: unknown"},
        {"neon", "ftp://mirror.example", "Pack base URL must be an http:// or https:// URL"},
    };
    for (const auto& row : rows) {
        auto result = service->startDownload(row.id, row.override);
        EXPECT_FALSE(result.ok) << row.id;
        EXPECT_EQ(result.error, row.error) << row.id;
    }
    // A refused override must leave both the stored base address and the state of the pack as they
    // were.
    EXPECT_EQ(service->currentBaseURL(), "https://packs.example/packs");
    EXPECT_EQ(entry("neon")["status"], "not_installed");
    EXPECT_EQ(service->pauseDownload("a b").error, "Invalid pack id");
}

TEST_F(PacksService_, PlainHTTPToAnotherHostIsNoArchiveURL)
{
    writeCatalog({packJSON("neon", "neon.tar.gz", 5, "")});
    startService("http://packs.example/packs");
    // The start is accepted, as plain http is a valid base address; the stricter check on the
    // archive address shows up afterwards in the pack's entry, so the test has to wait for it.
    EXPECT_TRUE(service->startDownload("neon", std::nullopt).ok);
    ASSERT_TRUE(waitForStatus("neon", "error"));
    EXPECT_EQ(entry("neon")["error"], "Invalid archive URL");
}

} // namespace
} // namespace tazu
