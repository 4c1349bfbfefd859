// Verification and installation of complete archives: one row per known escape, each with its exact
// outcome, nothing written outside the staging folder and no staging folder left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "app/packs/PacksService.hpp"
#include "support/Files.hpp"
#include "support/TarArchives.hpp"

namespace tazu {
namespace {

using test::fileEntry;
using test::linkEntry;
using test::specialEntry;
using test::TarEntry;

// Builds small tar archives in memory, writes each as a pack's partial download and hands it
// straight to the static PacksService::verifyAndInstall, with no service started. SetUp points the
// Trash at this process's data folder and records what lies in a folder beside the packs folder.
// Tests then compare the returned outcome, the installed folder, the partial file and that outside
// folder with what they expect. The escape rows need this before-and-after comparison, since an
// error text alone would not show that nothing was written elsewhere.
std::string digestOf(const std::string& bytes, const std::filesystem::path& scratch)
{
    test::writeFile(scratch, bytes);
    auto digest = PacksService::sha256File(scratch);
    std::filesystem::remove(scratch);
    return digest.value_or("");
}

// Every entry below a folder, as sorted relative paths (links not followed).
std::vector<std::string> listing(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms keep a missing folder from throwing: the iterator becomes the end and
    // the listing is empty.
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        names.push_back(std::filesystem::relative(it->path(), folder).string());
    }
    // Directory order is unspecified, so without sorting two listings of the same folder could
    // compare unequal.
    std::sort(names.begin(), names.end());
    return names;
}

// The Trash lives in one data folder per test process (GLib reads the variable once).
const std::filesystem::path& dataHome()
{
    static const auto folder = test::freshFolder("packs-data");
    return folder;
}

class PacksInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
        test::writeFile(outside / "secret.txt", "secret");
        // No service start runs here to create the download folder, so the fixture makes it.
        std::filesystem::create_directories(packsDir / ".downloads");
        // Taken after secret.txt is written, so the baseline already contains it; an earlier
        // listing would make each later comparison fail.
        before = listing(outside);
    }

    // Uses a new ticket that nobody cancels and default options, so the outcome depends on the
    // pack and the archive.
    PacksService::InstallOutcome install(const PackSpec& pack, const std::string& archive)
    {
        test::writeFile(part(pack.id), archive);
        PacksService::InstallTicket ticket;
        return PacksService::verifyAndInstall(pack, packsDir, part(pack.id), 0, PacksService::Options{}, ticket);
    }

    std::filesystem::path part(const std::string& id) const { return packsDir / ".downloads" / (id + ".tar.gz.part"); }

    void expectNothingLeftOrWrittenOutside(const std::string& row)
    {
        // The listing compares names only, so an overwritten secret.txt would pass it; the next
        // check reads the content.
        EXPECT_EQ(listing(outside), before) << row;
        EXPECT_EQ(test::readFile(outside / "secret.txt"), "secret") << row;
        // Partial files of failed installs may stay here, for example "row0.tar.gz.part"; only
        // names that begin with the staging prefix count as leftovers.
        for (const auto& name : listing(packsDir / ".downloads")) {
            EXPECT_FALSE(name.starts_with("extract-")) << row << ": " << name;
        }
    }

    // Leaves the digest and the file list at their defaults; a test that checks either fills it
    // in.
    static PackSpec packNamed(const std::string& id)
    {
        PackSpec pack;
        pack.id = id;
        pack.archive = id + ".tar.gz";
        return pack;
    }

    // Members are initialised in declaration order, so root must stay above the two paths derived
    // from it.
    test::TempDir root{"packs-install"};
    std::filesystem::path packsDir = root.path() / "Packs";
    std::filesystem::path outside = root.path() / "outside";
    std::vector<std::string> before;
};

TEST_F(PacksInstall, EscapeRows)
{
    const TarEntry index = fileEntry("index.html", "<html>");
    const std::string outsideDir = outside.string();
    struct Row {
        const char* what;
        std::vector<TarEntry> entries;
        std::vector<PackFileSpec> files;
        std::string expected; // the exact error; empty: installs
    };
    // The text after this prefix is tar's own output, compared exactly, so these rows depend on
    // the wording and path of the tar that runs.
    const std::string tarFailed = "Archive extract failed: ";
    // GNU tar strips the leading slash from names and hard link targets, so the absolute name
    // lands inside the staging folder and the outside target is looked up there and not found. It
    // also puts a plain placeholder file where a link to an absolute path belongs until extraction
    // ends, hence "Not a directory". The FIFO row shows that the special file error wins over its
    // listed digest "00". The dot path is reported missing although the archive holds it. In the
    // digest row the size 6 fits "<html>", so only the digest differs.
    std::vector<Row> rows = {
        {"dot-dot member",
         {index, fileEntry("../escape.txt", "x")},
         {},
         tarFailed + "/usr/bin/tar: Removing leading `../' from member names\n"
                     "/usr/bin/tar: ../escape.txt: Member name contains '..'\n"
                     "/usr/bin/tar: Exiting with failure status due to previous errors\n"},
        {"absolute name lands inside", {index, fileEntry(outsideDir + "/abs.txt", "x")}, {}, ""},
        {"symlink inside",
         {index, linkEntry(TarEntry::symlink, "alias.html", "index.html")},
         {},
         "Unsafe symlink in pack archive"},
        {"symlink outside",
         {index, linkEntry(TarEntry::symlink, "out", outsideDir)},
         {},
         "Unsafe symlink in pack archive"},
        {"write through a link out",
         {linkEntry(TarEntry::symlink, "out", outsideDir), fileEntry("out/through.txt", "x")},
         {},
         tarFailed + "/usr/bin/tar: out/through.txt: Cannot open: Not a directory\n"
                     "/usr/bin/tar: Exiting with failure status due to previous errors\n"},
        {"hard link out",
         {index, linkEntry(TarEntry::hardLink, "h", outsideDir + "/secret.txt")},
         {},
         tarFailed +
             "/usr/bin/tar: Removing leading `/' from hard link targets\n"
             "/usr/bin/tar: h: Cannot hard link to '" +
             outsideDir.substr(1) +
             "/secret.txt': No such file or directory\n"
             "/usr/bin/tar: Exiting with failure status due to previous errors\n"},
        {"hard link inside",
         {index, linkEntry(TarEntry::hardLink, "h", "index.html")},
         {},
         "Unsafe hard link in pack archive"},
        {"FIFO listed in files",
         {index, specialEntry(TarEntry::fifo, "pipe")},
         {{"pipe", 0, "00"}},
         "Unsafe special file in pack archive"},
        {"not gzip", {}, {}, ""}, // filled below
        {"missing file", {index}, {{"assets/missing.png", 1, ""}}, "Missing file in pack: assets/missing.png"},
        {"dot path", {index, fileEntry(".hidden/x", "x")}, {{".hidden/x", 1, ""}}, "Missing file in pack: .hidden/x"},
        {"climbing path", {index}, {{"a/../index.html", 1, ""}}, "Missing file in pack: a/../index.html"},
        {"file digest", {index}, {{"index.html", 6, std::string(64, '0')}}, "Checksum mismatch for index.html"},
        {"empty list and digest", {index}, {}, ""},
    };
    // Creating a device node needs root; for another user tar itself would fail and give a
    // different error.
    if (::geteuid() == 0) {
        rows.push_back({"device node",
                        {index, specialEntry(TarEntry::charDevice, "null", 1, 3)},
                        {},
                        "Unsafe special file in pack archive"});
    }
    int n = 0;
    for (auto& row : rows) {
        // Each row gets its own id, row0, row1 and so on, so a partial or installed folder from
        // one row cannot affect the next.
        auto pack = packNamed("row" + std::to_string(n++));
        pack.files = row.files;
        std::string archive = test::tarGz(row.entries);
        // The same index entry is sent as a bare tar without compression. Both values must be
        // replaced here, because the empty text in the table would mean a successful install.
        if (std::string(row.what) == "not gzip") {
            archive = test::tarBytes({index});
            row.expected = tarFailed + "\ngzip: stdin: not in gzip format\n/usr/bin/tar: Child returned status 1\n"
                                       "/usr/bin/tar: Error is not recoverable: exiting now\n";
        }
        auto outcome = install(pack, archive);
        EXPECT_EQ(outcome.ok, row.expected.empty()) << row.what;
        EXPECT_EQ(outcome.error, row.expected) << row.what;
        EXPECT_EQ(std::filesystem::exists(packsDir / pack.id / ".pack-complete.json"), row.expected.empty())
            << row.what;
        // A failure keeps the partial archive for the next attempt; an installation moves it away.
        EXPECT_EQ(std::filesystem::exists(part(pack.id)), !row.expected.empty()) << row.what;
        expectNothingLeftOrWrittenOutside(row.what);
    }
}

// Both installs use the same pack id. If the link from the refused first archive survived, the
// second would write x.txt into the outside folder; instead "out" becomes a real folder inside the
// pack.
TEST_F(PacksInstall, ALinkPlantedByOneArchiveIsNotThereForTheNext)
{
    auto first = install(packNamed("planted"), test::tarGz({linkEntry(TarEntry::symlink, "out", outside.string())}));
    EXPECT_EQ(first.error, "Unsafe symlink in pack archive");
    auto second = install(packNamed("planted"), test::tarGz({fileEntry("out/x.txt", "x")}));
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_EQ(test::readFile(packsDir / "planted/out/x.txt"), "x");
    expectNothingLeftOrWrittenOutside("planted");
}

TEST_F(PacksInstall, SetuidAndForeignOwnersAreNotKept)
{
    // Mode 04755 carries the setuid bit. The foreign owner 4321 matters mainly when the test runs
    // as root, since tar restores owners by default only then.
    auto outcome = install(packNamed("owners"), test::tarGz({fileEntry("tool", "#!/bin/sh\n", 04755, 4321)}));
    ASSERT_TRUE(outcome.ok) << outcome.error;
    struct stat info {};
    ASSERT_EQ(::lstat((packsDir / "owners/tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
}

TEST_F(PacksInstall, ArchiveDigestRows)
{
    const auto archive = test::tarGz({fileEntry("index.html", "<html>"), fileEntry("a/b.js", "js")});
    const auto digest = digestOf(archive, root.path() / "scratch");
    // digestOf turns a failed hash into an empty string, so this stops the test before such a
    // value is used as an expected digest.
    ASSERT_EQ(digest.size(), 64u);

    auto upper = packNamed("upper");
    upper.sha256 = digest;
    // The pack lists the digest in upper case while the outcome and the marker are compared with
    // the lower-case form, so matching must ignore case and report the computed text.
    std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
    // The leading and doubled slashes must still resolve to a/b.js, which holds the 2 bytes "js".
    upper.files = {{"/a//b.js", 2, digestOf("js", root.path() / "scratch")}};
    auto ok = install(upper, archive);
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.sha256, digest);
    auto marker = JSON::parseObject(test::readFile(packsDir / "upper/.pack-complete.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["sha256"], digest);
    // The marker records the size of the compressed archive, not of the unpacked files.
    EXPECT_EQ((*marker)["bytes"], static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ((*marker)["id"], "upper");

    auto wrong = packNamed("wrong");
    wrong.sha256 = std::string(64, 'A');
    auto failed = install(wrong, archive);
    // The message shows the first 12 characters of each digest, the expected one in the case the
    // pack gave.
    EXPECT_EQ(failed.error, "SHA-256 mismatch (expected AAAAAAAAAAAA, got " + digest.substr(0, 12) + ")");
    EXPECT_FALSE(std::filesystem::exists(part("wrong"))); // discarded, never resumed
    // The refused partial is moved with its bytes intact rather than deleted, and keeps its file
    // name in the Trash.
    EXPECT_EQ(test::readFile(dataHome() / "Trash/files/wrong.tar.gz.part"), archive);
    expectNothingLeftOrWrittenOutside("digest");
}

TEST_F(PacksInstall, Sha256FileMatchesTheKnownDigestAndRefusesWhatIsNoFile)
{
    EXPECT_EQ(digestOf("abc", root.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digestOf("", root.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string error;
    EXPECT_FALSE(PacksService::sha256File(root.path() / "missing", &error));
    EXPECT_EQ(error, "No such file or directory");
    // A folder is refused with its own message, which replaces the one left in error by the call
    // above.
    EXPECT_FALSE(PacksService::sha256File(root.path(), &error));
    EXPECT_EQ(error, "Is a directory");
}

} // namespace
} // namespace tazu

namespace tazu {
namespace {

TEST_F(PacksInstall, ACancelledInstallationInstallsNothingWhereverItIs)
{
    auto pack = packNamed("cancelled");
    test::writeFile(part(pack.id), test::tarGz({fileEntry("index.html", "<html>")}));
    PacksService::InstallTicket ticket;
    // Declared outside the block so that the lock is released before the result is awaited;
    // waiting while holding it could block both threads for good.
    std::future<PacksService::InstallOutcome> running;
    {
        // The swap waits for this lock, so whatever step the worker is at, it sees the cancellation.
        std::lock_guard hold(ticket.swapping);
        // The async policy gives the worker its own thread; a deferred call would not begin until
        // get(), long after the cancellation.
        running = std::async(std::launch::async, [&] {
            return PacksService::verifyAndInstall(pack, packsDir, part(pack.id), 0, PacksService::Options{}, ticket);
        });
        ticket.cancelled = true;
    }
    const auto outcome = running.get();
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(std::filesystem::exists(packsDir / pack.id));
    // Cancelling keeps the downloaded archive, unlike a digest mismatch, which moves it to the
    // Trash.
    EXPECT_TRUE(std::filesystem::exists(part(pack.id)));
    expectNothingLeftOrWrittenOutside("cancelled");
}

} // namespace
} // namespace tazu
