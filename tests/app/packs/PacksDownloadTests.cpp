// Downloads from a local Range-capable server started by each test: fresh, resumed, paused, restarted
// by a server that ignores the range or answers from the wrong offset, refused, complete already,
// started twice, sent without end, redirected; then verified and installed.
#include <signal.h>
#include <sys/resource.h>

#include "app/packs/PacksFixture.hpp"
#include "platform/workspace/Workspace.hpp"
#include "support/NetworkNamespace.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/TarArchives.hpp"

namespace tazu {
namespace {

using Mode = test::RangeHTTPServer::Mode;
using test::packJSON;

// Holds one archive and its digest for a pack called neon. Tests choose the server's behaviour and
// put partial files on disk before startService, then start the download and wait on the status
// the service reports, since the transfer runs on after the start call returns.
class PacksDownload : public test::PacksFixture {
protected:
    void SetUp() override
    {
        PacksFixture::SetUp();
        std::vector<test::TarEntry> entries{test::fileEntry("index.html", "<html>neon</html>")};
        // Enough incompressible bytes for a transfer that can be caught in the middle.
        std::string noise(64 * 1024, '\0');
        // A xorshift generator with a fixed seed: the bytes are the same on each run, yet gzip
        // cannot shrink them, so the archive stays near 64 KiB. The seed must not be zero, or
        // every value after it would be zero too.
        std::uint32_t x = 2463534242u;
        for (char& c : noise) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        entries.push_back(test::fileEntry("modes/noise.bin", noise));
        archive = test::tarGz(entries);
        // The digest is taken from a file, so the archive is written out once just for that; the
        // server answers from memory.
        test::writeFile(root.path() / "scratch", archive);
        digest = *PacksService::sha256File(root.path() / "scratch");
        // The recorded size and digest are those of the real archive, because the service checks
        // downloads against them. The 17 bytes are the length of "<html>neon</html>": 6 + 4 + 7.
        writeCatalog({packJSON("neon", "neon.tar.gz", static_cast<std::int64_t>(archive.size()), digest,
                               R"([{"path":"index.html","bytes":17,"sha256":""}])")});
    }

    // Serving the same path again replaces the answer, which lets a test change the server's
    // behaviour between two starts.
    void serve(Mode mode)
    {
        test::RangeHTTPServer::Resource resource;
        resource.body = archive;
        resource.mode = mode;
        server.serve("/packs/neon.tar.gz", resource);
    }

    // Leaves out the manifest request, so the counts in the tests are of archive transfers only.
    std::vector<test::RangeHTTPServer::Request> archiveRequests() const
    {
        return server.requestsFor("/packs/neon.tar.gz");
    }

    // Success here means only that the start was accepted. A failed ASSERT leaves this helper but
    // not the test that called it.
    void startNeon()
    {
        auto result = service->startDownload("neon", std::nullopt);
        ASSERT_TRUE(result.ok);
        ASSERT_EQ(result.error, std::nullopt);
    }

    // The status is awaited first because the files are only settled once it says installed. After
    // that the partial must be gone and the byte count must equal the full archive, also when part
    // of it came from an earlier run.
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

// The base address ends in a slash here and has none in the other tests; both must lead to the
// same paths. No manifest is served, so the single request for it finds nothing and the
// catalogue's own record is used.
TEST_F(PacksDownload, FreshDownloadSendsNoRangeAndInstalls)
{
    serve(Mode::normal);
    startService(server.base() + "/packs/");
    startNeon();
    expectInstalled();
    ASSERT_EQ(archiveRequests().size(), 1u);
    EXPECT_EQ(archiveRequests()[0].range, std::nullopt);
    EXPECT_EQ(server.requestsFor("/packs/manifest.json").size(), 1u);
    EXPECT_EQ(entry("neon")["resumedFrom"], 0);
}

// Each row has 1,000 bytes on disk and so first asks for "bytes=1000-". Only a 206 from that
// offset may be appended to. A 200 carries the whole file, so the same answer is used from zero; a
// 206 from elsewhere is useless and costs a second request without a range.
TEST_F(PacksDownload, ResumeRows)
{
    struct Row {
        const char* what;
        Mode mode;
        std::optional<std::string> firstRange; // of the first archive request
        std::size_t requests;                  // archive requests in all
        std::int64_t resumedFrom;              // once installed
    };
    const Row rows[] = {
        {"resumes at 1,000 bytes", Mode::normal, "bytes=1000-", 1, 1000},
        {"server ignores the range: 200 starts over", Mode::ignoreRange, "bytes=1000-", 1, 0},
        {"206 from the wrong offset restarts from zero", Mode::wrongOffset, "bytes=1000-", 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The old service goes before its folder is deleted, so it cannot work on files that
        // vanish or write new ones into the next row.
        service.reset();
        std::filesystem::remove_all(packsDir);
        // A new server per row starts with an empty request log, which the exact counts below rely
        // on.
        test::RangeHTTPServer fresh;
        test::RangeHTTPServer::Resource resource{archive, row.mode};
        fresh.serve("/packs/neon.tar.gz", resource);
        // The first 1,000 bytes on disk; for the restarts they are garbage that must not survive.
        test::writeFile(partFile("neon"), row.mode == Mode::normal ? archive.substr(0, 1000) : std::string(1000, 'g'));
        startService(fresh.base() + "/packs");
        // A partial found at start-up is shown as paused; nothing is fetched until a start is
        // asked for.
        EXPECT_EQ(entry("neon")["status"], "paused");
        startNeon();
        // Reaching installed also proves that the garbage is gone, since a single leftover 'g' run
        // would break the digest.
        expectInstalled();
        auto requests = fresh.requestsFor("/packs/neon.tar.gz");
        ASSERT_EQ(requests.size(), row.requests);
        EXPECT_EQ(requests[0].range, row.firstRange);
        // With two requests the last one must carry no range. With one, front and back are the
        // same request, so the expected range is the first one again.
        EXPECT_EQ(requests.back().range, row.requests > 1 ? std::nullopt : row.firstRange);
        EXPECT_EQ(entry("neon")["resumedFrom"], row.resumedFrom);
    }
}

TEST_F(PacksDownload, PauseKeepsThePartialAndAStartResumesIt)
{
    // The slow mode stretches the transfer so that the pause falls between the first and the last
    // byte.
    test::RangeHTTPServer::Resource slow{archive, Mode::slow, 1000, std::chrono::milliseconds(20)};
    server.serve("/packs/neon.tar.gz", slow);
    startService(server.base() + "/packs");
    startNeon();
    // Waiting for the first bytes matters: a pause before them would leave no partial to resume.
    ASSERT_TRUE(waitFor("neon", [](const Json& p) { return p["status"] == "downloading" && p["bytesReceived"] > 0; }));
    EXPECT_TRUE(service->pauseDownload("neon").ok);
    ASSERT_TRUE(waitForStatus("neon", "paused"));
    // Measured only after the status says paused, when the file no longer grows. It must be an
    // exact prefix of the archive, or the resumed file would fail its digest.
    const auto kept = std::filesystem::file_size(partFile("neon"));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, archive.size());
    EXPECT_EQ(test::readFile(partFile("neon")), archive.substr(0, kept));
    EXPECT_EQ(entry("neon")["bytesReceived"], kept);

    serve(Mode::normal);
    startNeon();
    expectInstalled();
    auto requests = archiveRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Offsets count from zero, so with 5,000 bytes kept the first missing one is at 5000 and the
    // range is "bytes=5000-".
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(entry("neon")["resumedFrom"], kept);
}

// A refused request says nothing against the bytes already on disk, so they stay and the next
// start asks for the rest. The error is not final either: the same service accepts the new start.
TEST_F(PacksDownload, NotFoundKeepsThePartialForALaterStart)
{
    serve(Mode::notFound);
    test::writeFile(partFile("neon"), archive.substr(0, 1000));
    startService(server.base() + "/packs");
    startNeon();
    ASSERT_TRUE(waitForStatus("neon", "error"));
    EXPECT_EQ(entry("neon")["error"], "HTTP 404");
    EXPECT_EQ(entry("neon")["bytesReceived"], 1000);
    EXPECT_EQ(std::filesystem::file_size(partFile("neon")), 1000u);

    serve(Mode::normal);
    startNeon();
    expectInstalled();
    EXPECT_EQ(archiveRequests().back().range, "bytes=1000-");
}

// The partial already has the recorded size, so there is nothing left to ask for and the digest
// check follows directly.
TEST_F(PacksDownload, AFullPartialIsVerifiedWithoutARequest)
{
    serve(Mode::normal);
    test::writeFile(partFile("neon"), archive);
    startService(server.base() + "/packs");
    startNeon();
    expectInstalled();
    EXPECT_TRUE(archiveRequests().empty());
}

// The second start must also be answered with ok, as startNeon asserts it, but it joins the
// running download instead of opening another.
TEST_F(PacksDownload, TwoQuickStartsMakeOneArchiveRequest)
{
    serve(Mode::normal);
    startService(server.base() + "/packs");
    startNeon();
    startNeon(); // during the manifest request
    expectInstalled();
    EXPECT_EQ(archiveRequests().size(), 1u);
}

// Unlike after a 404, the partial is thrown away: its digest is wrong, so the count goes back to 0
// and a later start begins afresh. The message shows the first 12 characters of the expected
// digest.
TEST_F(PacksDownload, AShortBodyFailsItsDigestAndIsDiscarded)
{
    serve(Mode::shortBody);
    startService(server.base() + "/packs");
    startNeon();
    ASSERT_TRUE(waitForStatus("neon", "error"));
    EXPECT_TRUE(entry("neon")["error"].get<std::string>().starts_with("SHA-256 mismatch (expected " +
                                                                      digest.substr(0, 12) + ", got "));
    EXPECT_EQ(entry("neon")["bytesReceived"], 0);
    EXPECT_FALSE(std::filesystem::exists(partFile("neon")));
}

TEST_F(PacksDownload, TheServerManifestAddsPacksAndChangesTheRecordUsed)
{
    serve(Mode::normal);
    test::RangeHTTPServer::Resource manifest;
    // The record for neon keeps the size and digest, so the same archive still passes, but carries
    // no file list. That difference shows which record was used.
    manifest.body = R"({"packs":[)" +
                    packJSON("neon", "neon.tar.gz", static_cast<std::int64_t>(archive.size()), digest) + "," +
                    packJSON("extra", "extra.tar.gz", 10, "") + "]}";
    server.serve("/packs/manifest.json", manifest);
    startService(server.base() + "/packs");
    // The manifest is fetched when a download starts, not when the service does, so its extra pack
    // is still unknown here.
    EXPECT_EQ(entry("extra"), Json());
    startNeon();
    expectInstalled();
    EXPECT_EQ(entry("extra")["status"], "not_installed");
    EXPECT_EQ(entry("neon")["files"], Json::array()); // the manifest's record replaced the catalogue's
}

TEST_F(PacksDownload, ReinstallLeavesOneFolderAndTheOldOneInTheTrash)
{
    serve(Mode::normal);
    // The marker file is what makes the folder count as an installed pack at start-up.
    test::writeFile(packsDir / "neon/.pack-complete.json", "{}");
    test::writeFile(packsDir / "neon/index.html", "old pack");
    test::writeFile(packsDir / "neon/stale.txt", "old only");
    startService(server.base() + "/packs");
    EXPECT_EQ(entry("neon")["status"], "installed");
    startNeon();
    // The status is installed before the download even begins, so it alone would pass at once. The
    // new content of index.html shows that the swap has happened.
    ASSERT_TRUE(waitFor("neon", [&](const Json& p) {
        return p["status"] == "installed" && test::readFile(packsDir / "neon/index.html") == "<html>neon</html>";
    }));
    EXPECT_FALSE(std::filesystem::exists(packsDir / "neon/stale.txt"));
    // Counts by prefix, so that a working or backup folder left beside the pack under a similar
    // name would be noticed.
    std::size_t folders = 0;
    for (const auto& item : std::filesystem::directory_iterator(packsDir)) {
        folders += item.path().filename().string().starts_with("neon") ? 1 : 0;
    }
    EXPECT_EQ(folders, 1u);
    bool oldInTrash = false;
    // The Trash may hold other items and may rename what it takes, so the old pack is recognised
    // by its content.
    for (const auto& item : std::filesystem::directory_iterator(test::packsDataHome() / "Trash/files")) {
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
    // Verification of a small archive can be over between two polls, so installed is accepted as
    // well. Waiting for verifying alone could time out.
    ASSERT_TRUE(
        waitFor("neon", [](const Json& p) { return p["status"] == "verifying" || p["status"] == "installed"; }));
    auto removed = service->removePack("neon");
    EXPECT_TRUE(removed.ok);
    // Whether the removal met the verification or its result, no pack remains.
    ASSERT_TRUE(waitForStatus("neon", "not_installed")) << entry("neon").dump();
    // The catalogue is read once more before the last checks, so a verification result that
    // arrives after the removal would show up as a pack that came back.
    service->catalogJSON();
    EXPECT_FALSE(std::filesystem::exists(packsDir / "neon"));
    EXPECT_EQ(entry("neon")["status"], "not_installed");
}

} // namespace
} // namespace tazu

namespace tazu {
namespace {

TEST_F(PacksDownload, AFailedWriteEndsInErrorWithItsText)
{
    serve(Mode::normal);
    startService(server.base() + "/packs");
    // The file-size limit stands in for a full disk: writes past it fail (EFBIG) instead of ENOSPC.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, so the old value is saved and put back before any
    // assertion on the download can leave the test.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Only the soft limit is lowered, so an unprivileged process may raise it again. 20,000 bytes
    // lie well below the archive's size, so the transfer is sure to hit it.
    limit.rlim_cur = 20000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    startNeon();
    // Held in a variable instead of asserted here, because a failed ASSERT would return with the
    // limit still in force.
    const bool failed = waitForStatus("neon", "error");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(failed) << entry("neon").dump();
    EXPECT_EQ(entry("neon")["error"], "File too large");
    // A write that crosses the limit is cut short at it and the next one fails, so exactly 20,000
    // bytes are counted and on disk.
    EXPECT_EQ(entry("neon")["bytesReceived"], 20000);
    EXPECT_EQ(std::filesystem::file_size(partFile("neon")), 20000u); // kept for a later resume
}

} // namespace
} // namespace tazu

namespace tazu {
namespace {

// The location may be a bare path, resolved against the answering server, or a full address.
test::RangeHTTPServer::Resource redirectTo(int status, std::string location)
{
    test::RangeHTTPServer::Resource resource;
    resource.mode = Mode::redirect;
    resource.status = status;
    resource.location = std::move(location);
    return resource;
}

// The recorded size, not the end of the body, has to finish the transfer. In the resumed row the
// 1,000 bytes on disk count towards it, so only the remainder may be taken.
TEST_F(PacksDownload, AServerThatNeverEndsIsStoppedAtThePacksSize)
{
    struct Row {
        const char* what;
        std::size_t onDisk; // bytes of the archive already there
    };
    const Row rows[] = {{"fresh", 0}, {"resumed at 1,000 bytes", 1000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        service.reset();
        std::filesystem::remove_all(packsDir);
        test::RangeHTTPServer endless;
        endless.serve("/packs/neon.tar.gz", {archive, Mode::endless});
        if (row.onDisk > 0) {
            test::writeFile(partFile("neon"), archive.substr(0, row.onDisk));
        }
        startService(endless.base() + "/packs");
        startNeon();
        // The archive's own bytes come first: cut at the pack's size, it passes its digest.
        expectInstalled();
        const auto marker = JSON::parse(test::readFile(packsDir / "neon/.pack-complete.json"));
        ASSERT_TRUE(marker);
        EXPECT_EQ((*marker)["bytes"], archive.size());
        // Less than the server's own limit was sent, which shows that the client hung up and not
        // that the server ran out.
        EXPECT_LT(endless.bodyBytesSent(), test::RangeHTTPServer::endlessLimit);
    }
}

// Covers a path, a full address and a chain. In the last row /packs answers 307 to /hop, which
// answers 308 to /store, where the archive is. The second row goes to another port over plain
// http, which is allowed because localhost is this computer.
TEST_F(PacksDownload, ARedirectIsFollowedToItsFinalAnswer)
{
    test::RangeHTTPServer mirror;
    mirror.serve("/mirror/neon.tar.gz", {archive});
    server.serve("/store/neon.tar.gz", {archive});
    server.serve("/hop", redirectTo(308, "/store/neon.tar.gz"));
    struct Row {
        const char* what;
        test::RangeHTTPServer::Resource answer;
    };
    const Row rows[] = {
        {"302 to a path on the same server", redirectTo(302, "/store/neon.tar.gz")},
        {"301 to another server on this computer",
         redirectTo(301, "http://localhost:" + std::to_string(mirror.port()) + "/mirror/neon.tar.gz")},
        {"307, then 308", redirectTo(307, server.base() + "/hop")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        service.reset();
        std::filesystem::remove_all(packsDir);
        server.serve("/packs/neon.tar.gz", row.answer);
        startService(server.base() + "/packs");
        startNeon();
        expectInstalled();
    }
}

TEST_F(PacksDownload, ARedirectToPlainHTTPElsewhereIsRefused)
{
    // Inside a namespace of its own, 10.203.0.1 is a host that is not this computer's loopback.
    test::Namespace ns;
    if (!ns.made) {
        GTEST_SKIP() << "network namespaces cannot be made here";
    }
    // The loopback device of a new network namespace starts out down, and the servers cannot be
    // reached until it is up.
    ASSERT_TRUE(ns.run("link set lo up"));
    ASSERT_TRUE(ns.run("addr add 10.203.0.1/32 dev lo"));
    // Entered before the servers are made, because a socket belongs to the namespace it was
    // created in.
    test::Inside inside(ns);
    ASSERT_TRUE(inside.entered);
    {
        test::RangeHTTPServer home;
        test::RangeHTTPServer elsewhere("10.203.0.1");
        elsewhere.serve("/neon.tar.gz", {archive});
        home.serve("/packs/neon.tar.gz", redirectTo(302, elsewhere.base() + "/neon.tar.gz"));
        startService(home.base() + "/packs");
        startNeon();
        // EXPECT, not ASSERT, so that a failure still reaches the reset at the end of the block.
        EXPECT_TRUE(waitForStatus("neon", "error")) << entry("neon").dump();
        EXPECT_EQ(entry("neon")["error"], "Redirect refused: only https, or http to this computer, is followed");
        // The refusal must come before any contact: the other host sees no request at all,
        // although it would have served a valid archive.
        EXPECT_TRUE(elsewhere.requests().empty());
        EXPECT_FALSE(std::filesystem::exists(packsDir / "neon"));
        // The service stops while the servers and the namespace still exist.
        service.reset();
    }
}

// While this lives the Trash refuses everything: its folder is a plain file.
struct RefusingTrash {
    std::filesystem::path trash = test::packsDataHome() / "Trash";
    std::filesystem::path kept = test::packsDataHome() / "Trash.kept";
    // An existing Trash is moved aside first because the plain file needs its name. The destructor
    // undoes this in reverse: the file has to go before the folder can take its name back.
    RefusingTrash()
    {
        if (std::filesystem::exists(trash)) {
            std::filesystem::rename(trash, kept);
        }
        test::writeFile(trash, "not a folder");
    }
    ~RefusingTrash()
    {
        std::filesystem::remove(trash);
        if (std::filesystem::exists(kept)) {
            std::filesystem::rename(kept, trash);
        }
    }
};

// Both files have exactly the recorded size, so they go straight to verification; the run of 'g'
// fails its digest and the real archive passes. Either way the file has to leave the download
// folder, and since moving it to the Trash fails, it must be deleted outright.
TEST_F(PacksDownload, WhatTheTrashRefusesIsDeleted)
{
    struct Row {
        const char* what;
        std::string onDisk; // the whole archive's size: verified without a request
        std::string status;
    };
    const Row rows[] = {
        {"a partial that fails its digest", std::string(archive.size(), 'g'), "error"},
        {"the archive of an installed pack", archive, "installed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        service.reset();
        std::filesystem::remove_all(packsDir);
        test::writeFile(partFile("neon"), row.onDisk);
        // Made anew in each row and undone at the row's end, so the next row starts from the real
        // Trash again.
        RefusingTrash refusing;
        test::writeFile(root.path() / "probe", "p");
        // Checks the setup itself: if the Trash accepted this file, the rest of the row would
        // prove nothing about refusals.
        ASSERT_FALSE(Workspace::moveToTrash(root.path() / "probe"));
        startService(server.base() + "/packs");
        startNeon();
        ASSERT_TRUE(waitForStatus("neon", row.status)) << entry("neon").dump();
        EXPECT_FALSE(std::filesystem::exists(partFile("neon")));
        // Unpacking folders are leftovers too and must not stay behind when the Trash will not
        // take them.
        for (const auto& item : std::filesystem::directory_iterator(packsDir / ".downloads")) {
            EXPECT_FALSE(item.path().filename().string().starts_with("extract-")) << item.path();
        }
        // A later start finds nothing to verify again.
        service.reset();
        startService(server.base() + "/packs");
        // The error is not remembered across a restart. With the partial gone the failed pack is
        // simply not installed; a surviving file would have shown as paused or been verified
        // again.
        EXPECT_EQ(entry("neon")["status"], row.status == "installed" ? "installed" : "not_installed");
        // The fixture's server lives through both rows and all restarts, so this covers each start
        // so far.
        EXPECT_TRUE(archiveRequests().empty());
    }
}

} // namespace
} // namespace tazu
