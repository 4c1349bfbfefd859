// Downloads from a local Range-capable server started by each test: fresh, resumed, paused, restarted
// by a server that ignores the range or answers from the wrong offset, refused, complete already,
// started twice; then verified and installed.
#include <signal.h>
#include <sys/resource.h>

#include "app/PacksFixture.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/TarArchives.hpp"

namespace tazu {
namespace {

using Mode = test::RangeHTTPServer::Mode;
using test::packJSON;

class PacksDownload : public test::PacksFixture {
protected:
    // The order is fixed by what depends on what: the archive must exist before it can be hashed,
    // and the catalogue needs both its size and its digest. The 17 bytes listed for index.html are
    // the length of "<html>neon</html>" (6 + 4 + 7).
    void SetUp() override
    {
        PacksFixture::SetUp();
        std::vector<test::TarEntry> entries{test::fileEntry("index.html", "<html>neon</html>")};
        // Enough incompressible bytes for a transfer that can be caught in the middle.
        std::string noise(64 * 1024, '\0');
        // A xorshift generator with a fixed seed gives the same bytes in each run. The seed must
        // not be zero, since zero shifted and xored with itself stays zero.
        std::uint32_t x = 2463534242u;
        for (char& c : noise) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Keeps the low eight bits of the 32-bit state.
            c = static_cast<char>(x);
        }
        entries.push_back(test::fileEntry("modes/noise.bin", noise));
        archive = test::tarGz(entries);
        test::writeFile(root.path() / "scratch", archive);
        digest = *PacksService::sha256File(root.path() / "scratch");
        writeCatalog({packJSON("neon", "neon.tar.gz", static_cast<std::int64_t>(archive.size()), digest,
                               R"([{"path":"index.html","bytes":17,"sha256":""}])")});
    }

    // Tests call this again between two starts to change how the same address behaves. The request
    // log is not reset by that, so later checks count requests from before the change too.
    void serve(Mode mode)
    {
        test::RangeHTTPServer::Resource resource;
        resource.body = archive;
        resource.mode = mode;
        server.serve("/packs/neon.tar.gz", resource);
    }

    std::vector<test::RangeHTTPServer::Request> archiveRequests() const
    {
        return server.requestsFor("/packs/neon.tar.gz");
    }

    // Returning ok means that the download was accepted, not that it is done; the outcome has to
    // be awaited through the entry's status. The empty base leaves the address given to
    // startService() in force.
    void startNeon()
    {
        auto result = service->startDownload("neon", std::nullopt);
        ASSERT_TRUE(result.ok);
        ASSERT_EQ(result.error, std::nullopt);
    }

    // Waits for the final status first, because the files and the byte count are settled only
    // then. The partial file must be gone: the next start would take a leftover for a download to
    // resume.
    void expectInstalled()
    {
        ASSERT_TRUE(waitForStatus("neon", "installed")) << entry("neon").dump();
        EXPECT_EQ(test::readFile(packsDir / "neon/index.html"), "<html>neon</html>");
        EXPECT_FALSE(std::filesystem::exists(partFile("neon")));
        EXPECT_EQ(entry("neon")["bytesReceived"], archive.size());
    }

    test::RangeHTTPServer server;
    std::string archive;
    std::string digest;
};

TEST_F(PacksDownload, FreshDownloadSendsNoRangeAndInstalls)
{
    serve(Mode::normal);
    // The base ends in a slash here and has none in the other tests; the archive is expected under
    // the same path either way.
    startService(server.base() + "/packs/");
    startNeon();
    expectInstalled();
    ASSERT_EQ(archiveRequests().size(), 1u);
    EXPECT_EQ(archiveRequests()[0].range, std::nullopt);
    // This test sets up no manifest, yet it is asked for once, and the install goes ahead with the
    // catalogue's record.
    EXPECT_EQ(server.requestsFor("/packs/manifest.json").size(), 1u);
    EXPECT_EQ(entry("neon")["resumedFrom"], 0);
}

TEST_F(PacksDownload, ResumeRows)
{
    struct Row {
        const char* what;
        Mode mode;
        std::optional<std::string> firstRange; // of the first archive request
        std::size_t requests;                  // archive requests in all
        std::int64_t resumedFrom;              // once installed
    };
    // In the first row the server honours the range, so the 1,000 bytes count as kept. In the
    // second the full reply to the ranged request is used from byte 0, without asking again. In
    // the third the misplaced part is thrown away, and a second request is needed.
    const Row rows[] = {
        {"resumes at 1,000 bytes", Mode::normal, "bytes=1000-", 1, 1000},
        {"server ignores the range: 200 starts over", Mode::ignoreRange, "bytes=1000-", 1, 0},
        {"206 from the wrong offset restarts from zero", Mode::wrongOffset, "bytes=1000-", 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The service has to be gone before its folder is deleted, or it could still be working
        // with files from the previous row.
        service.reset();
        std::filesystem::remove_all(packsDir);
        // A new server for each row starts with an empty request log, so the expected counts do
        // not add up across rows.
        test::RangeHTTPServer fresh;
        test::RangeHTTPServer::Resource resource{archive, row.mode};
        fresh.serve("/packs/neon.tar.gz", resource);
        // The first 1,000 bytes on disk; for the restarts they are garbage that must not survive.
        test::writeFile(partFile("neon"), row.mode == Mode::normal ? archive.substr(0, 1000) : std::string(1000, 'g'));
        startService(fresh.base() + "/packs");
        // A partial file found at startup shows as a paused download before anything is started.
        EXPECT_EQ(entry("neon")["status"], "paused");
        startNeon();
        expectInstalled();
        auto requests = fresh.requestsFor("/packs/neon.tar.gz");
        ASSERT_EQ(requests.size(), row.requests);
        EXPECT_EQ(requests[0].range, row.firstRange);
        // With two requests the last one is the restart, which must not carry a range. With a
        // single request the first and the last are the same, so the row's own range is expected
        // again.
        EXPECT_EQ(requests.back().range, row.requests > 1 ? std::nullopt : row.firstRange);
        EXPECT_EQ(entry("neon")["resumedFrom"], row.resumedFrom);
    }
}

TEST_F(PacksDownload, PauseKeepsThePartialAndAStartResumesIt)
{
    // Slow delivery keeps the transfer running long enough for the pause to land in the middle.
    test::RangeHTTPServer::Resource slow{archive, Mode::slow, 1000, std::chrono::milliseconds(20)};
    server.serve("/packs/neon.tar.gz", slow);
    startService(server.base() + "/packs");
    startNeon();
    // Waits for the first bytes and not just for the status; a pause before them would leave
    // nothing to keep.
    ASSERT_TRUE(waitFor("neon", [](const Json& p) { return p["status"] == "downloading" && p["bytesReceived"] > 0; }));
    EXPECT_TRUE(service->pauseDownload("neon").ok);
    ASSERT_TRUE(waitForStatus("neon", "paused"));
    const auto kept = std::filesystem::file_size(partFile("neon"));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, archive.size());
    // The partial has to be an exact prefix of the archive, since the resumed download appends to
    // it and the digest covers the whole.
    EXPECT_EQ(test::readFile(partFile("neon")), archive.substr(0, kept));
    EXPECT_EQ(entry("neon")["bytesReceived"], kept);

    serve(Mode::normal);
    startNeon();
    expectInstalled();
    auto requests = archiveRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Request 0 was the slow one that was paused. Had 5,000 bytes been kept, this one would ask
    // for "bytes=5000-", the first byte still missing.
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(entry("neon")["resumedFrom"], kept);
}

TEST_F(PacksDownload, NotFoundKeepsThePartialForALaterStart)
{
    serve(Mode::notFound);
    test::writeFile(partFile("neon"), archive.substr(0, 1000));
    startService(server.base() + "/packs");
    startNeon();
    ASSERT_TRUE(waitForStatus("neon", "error"));
    EXPECT_EQ(entry("neon")["error"], "HTTP 404");
    // The size stays at 1,000, so the body of the error reply was not appended to the partial.
    EXPECT_EQ(entry("neon")["bytesReceived"], 1000);
    EXPECT_EQ(std::filesystem::file_size(partFile("neon")), 1000u);

    serve(Mode::normal);
    startNeon();
    expectInstalled();
    EXPECT_EQ(archiveRequests().back().range, "bytes=1000-");
}

TEST_F(PacksDownload, AFullPartialIsVerifiedWithoutARequest)
{
    serve(Mode::normal);
    test::writeFile(partFile("neon"), archive);
    startService(server.base() + "/packs");
    startNeon();
    expectInstalled();
    // The partial is already as long as the catalogue says, so there is no byte left to ask for
    // and the work goes straight to the digest.
    EXPECT_TRUE(archiveRequests().empty());
}

TEST_F(PacksDownload, TwoQuickStartsMakeOneArchiveRequest)
{
    serve(Mode::normal);
    startService(server.base() + "/packs");
    startNeon();
    startNeon(); // during the manifest request
    expectInstalled();
    // The second start is accepted like the first (startNeon() checks that), but joins the
    // download under way instead of opening another.
    EXPECT_EQ(archiveRequests().size(), 1u);
}

TEST_F(PacksDownload, AShortBodyFailsItsDigestAndIsDiscarded)
{
    serve(Mode::shortBody);
    startService(server.base() + "/packs");
    startNeon();
    ASSERT_TRUE(waitForStatus("neon", "error"));
    // The message quotes the first 12 digits of the expected digest. The digest actually found
    // depends on the shortened body, so the comparison stops in front of it.
    EXPECT_TRUE(entry("neon")["error"].get<std::string>().starts_with("SHA-256 mismatch (expected " +
                                                                      digest.substr(0, 12) + ", got "));
    // Unlike after a 404, nothing is kept: bytes that failed the digest would spoil a later resume
    // as well.
    EXPECT_EQ(entry("neon")["bytesReceived"], 0);
    EXPECT_FALSE(std::filesystem::exists(partFile("neon")));
}

TEST_F(PacksDownload, TheServerManifestAddsPacksAndChangesTheRecordUsed)
{
    serve(Mode::normal);
    test::RangeHTTPServer::Resource manifest;
    // The neon record repeats the size and digest but passes no file list, which is how the last
    // check can tell it from the catalogue's record.
    manifest.body = R"({"packs":[)" +
                    packJSON("neon", "neon.tar.gz", static_cast<std::int64_t>(archive.size()), digest) + "," +
                    packJSON("extra", "extra.tar.gz", 10, "") + "]}";
    server.serve("/packs/manifest.json", manifest);
    startService(server.base() + "/packs");
    // Unknown until a start fetches the manifest; entry() gives a null value for it.
    EXPECT_EQ(entry("extra"), Json());
    startNeon();
    expectInstalled();
    EXPECT_EQ(entry("extra")["status"], "not_installed");
    EXPECT_EQ(entry("neon")["files"], Json::array()); // the manifest's record replaced the catalogue's
}

TEST_F(PacksDownload, ReinstallLeavesOneFolderAndTheOldOneInTheTrash)
{
    serve(Mode::normal);
    // This marker makes the folder count as installed at startup, as the status check below
    // confirms.
    test::writeFile(packsDir / "neon/.pack-complete.json", "{}");
    test::writeFile(packsDir / "neon/index.html", "old pack");
    test::writeFile(packsDir / "neon/stale.txt", "old only");
    startService(server.base() + "/packs");
    EXPECT_EQ(entry("neon")["status"], "installed");
    startNeon();
    // The status is already "installed" before the start, so waiting for it alone would end at
    // once; the new page content shows that the swap has happened.
    ASSERT_TRUE(waitFor("neon", [&](const Json& p) {
        return p["status"] == "installed" && test::readFile(packsDir / "neon/index.html") == "<html>neon</html>";
    }));
    EXPECT_FALSE(std::filesystem::exists(packsDir / "neon/stale.txt"));
    std::size_t folders = 0;
    for (const auto& item : std::filesystem::directory_iterator(packsDir)) {
        // Counts by prefix, so a staging or backup folder left beside neon under a longer name
        // would be noticed too.
        folders += item.path().filename().string().starts_with("neon") ? 1 : 0;
    }
    EXPECT_EQ(folders, 1u);
    bool oldInTrash = false;
    for (const auto& item : std::filesystem::directory_iterator(test::packsDataHome() / "Trash/files")) {
        // Looks for the old pack by its content, because its folder may have been renamed on the
        // way into the trash.
        oldInTrash = oldInTrash || test::readFile(item.path() / "stale.txt") == "old only";
    }
    EXPECT_TRUE(oldInTrash);
}

} // namespace
} // namespace tazu

namespace tazu {
namespace {

TEST_F(PacksDownload, RemovalDuringVerificationLeavesNoPack)
{
    test::writeFile(partFile("neon"), archive); // complete: verification starts at once
    startService(server.base() + "/packs");
    startNeon();
    // Verification can be over between two looks at the status, so either state is accepted;
    // waiting for "verifying" alone could miss it.
    ASSERT_TRUE(
        waitFor("neon", [](const Json& p) { return p["status"] == "verifying" || p["status"] == "installed"; }));
    auto removed = service->removePack("neon");
    EXPECT_TRUE(removed.ok);
    // Whether the removal met the verification or its result, no pack remains.
    ASSERT_TRUE(waitForStatus("neon", "not_installed")) << entry("neon").dump();
    // After one more catalogue call the folder must still be absent, so a late verification result
    // has not brought the pack back.
    service->catalogJSON();
    EXPECT_FALSE(std::filesystem::exists(packsDir / "neon"));
    EXPECT_EQ(entry("neon")["status"], "not_installed");
}

} // namespace
} // namespace tazu

namespace tazu {
namespace {

// Going past RLIMIT_FSIZE also raises SIGXFSZ, whose default action ends the process. With the
// signal ignored, the failing write returns an error that the service can report.
TEST_F(PacksDownload, AFailedWriteEndsInErrorWithItsText)
{
    serve(Mode::normal);
    startService(server.base() + "/packs");
    // The file-size limit stands in for a full disk: writes past it fail (EFBIG) instead of ENOSPC.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Only the soft limit is lowered; the hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    limit.rlim_cur = 20000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    startNeon();
    // The result is stored and not asserted at once: the limit holds for the whole process, and
    // leaving the test early would keep it in force for the tests that follow.
    const bool failed = waitForStatus("neon", "error");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(failed) << entry("neon").dump();
    EXPECT_EQ(entry("neon")["error"], "File too large");
    // The archive holds more than 64 KiB of noise, so the limit falls in the middle of the
    // transfer. The bytes that fit below it are still written, which gives exactly 20,000.
    EXPECT_EQ(entry("neon")["bytesReceived"], 20000);
    EXPECT_EQ(std::filesystem::file_size(partFile("neon")), 20000u); // kept for a later resume
}

} // namespace
} // namespace tazu
