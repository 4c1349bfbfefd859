/*
 * Drives LinuxUpdateEngine through whole update cycles against a loopback server that hands out an
 * appcast and an archive, with the install tree, cache and defaults in a temporary folder. The
 * usual path is to publish a release, make and start an engine, trigger a check and run the main
 * queue on the test thread until the recording delegate sees the cycle end. Tests then compare the
 * order of delegate calls, the text of the installed program, leftover folders and the server's
 * request log. Tests that loop over cases replace the delegate's state first, because an old cycle
 * end would stop the wait at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/updater/LinuxUpdateEngine.hpp"
#include "support/Files.hpp"
#include "support/RangeHTTPServer.hpp"
#include "support/TarArchives.hpp"
#include "support/UpdateReleases.hpp"

namespace tazu {
namespace {

using test::appcast;
using test::base64;
using test::RangeHTTPServer;
using test::releaseTree;
using test::SigningKey;
using test::TarEntry;

// The number lands in the recorded calls: 0 for a check the user asked for through
// checkForUpdates, 1 for background and scheduled checks.
std::string describe(UpdateCheckKind kind)
{
    return std::to_string(static_cast<int>(kind));
}

// Records every call in order; answers as its fields say.
class RecordingDelegate final : public UpdateEngineDelegate {
public:
    std::optional<std::string> feed;
    // An error here refuses the check before the feed is fetched; one in proceed refuses the found
    // update. Nothing lets the cycle go on.
    std::optional<UpdateError> mayPerform;
    std::optional<UpdateError> proceed;
    bool postponeRelaunch = false;
    bool takeInstallOnQuit = false;
    bool handleScheduledShowing = true;

    std::vector<std::string> calls;
    std::vector<UpdateError> aborts;
    // The outer layer says that the cycle ended, the inner one with which error. So *cycleEnd
    // equal to nullopt means an end without error, while an unset cycleEnd means it still runs.
    std::optional<std::optional<UpdateError>> cycleEnd; // set once a cycle has ended
    // Holds the relaunch block or the install block, whichever the delegate chose to keep; tests
    // run it later to finish a staged update.
    std::function<void()> heldBlock;

    std::optional<std::string> feedURLString() override { return feed; }
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }
    std::optional<UpdateError> mayPerformUpdateCheck(UpdateCheckKind kind) override
    {
        calls.push_back("mayPerform " + describe(kind));
        return mayPerform;
    }
    std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item, UpdateCheckKind kind) override
    {
        calls.push_back("proceed " + item.displayVersion + " (" + item.version + ") " + describe(kind));
        return proceed;
    }
    void didFindValidUpdate(const UpdateItem& item) override { calls.push_back("found " + item.displayVersion); }
    void didNotFindUpdate() override { calls.push_back("notFound"); }
    bool shouldPostponeRelaunchForUpdate(const UpdateItem&, std::function<void()> relaunch) override
    {
        calls.push_back("postpone?");
        if (postponeRelaunch) {
            // The block is kept just when the answer is true. With false the engine goes on by
            // itself, and heldBlock stays as it was.
            heldBlock = std::move(relaunch);
        }
        return postponeRelaunch;
    }
    bool willInstallUpdateOnQuit(const UpdateItem&, std::function<void()> installNow) override
    {
        calls.push_back("installOnQuit?");
        if (takeInstallOnQuit) {
            heldBlock = std::move(installNow);
        }
        return takeInstallOnQuit;
    }
    void updaterWillRelaunchApplication() override { calls.push_back("willRelaunch"); }
    void didAbortWithError(const UpdateError& error) override
    {
        // The code goes into the ordered log and the whole error into aborts, so tests can check
        // the order and the text separately.
        calls.push_back("abort " + std::to_string(error.code));
        aborts.push_back(error);
    }
    void didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateError>& error) override
    {
        calls.push_back("finished " + describe(kind));
        cycleEnd = error;
    }
    bool supportsGentleScheduledUpdateReminders() override { return false; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem&, bool) override
    {
        calls.push_back("shouldHandleShowing?");
        return handleScheduledShowing;
    }
    void standardUserDriverWillHandleShowingUpdate(bool handleShowing, const UpdateItem&) override
    {
        calls.push_back(std::string("willHandleShowing ") + (handleShowing ? "yes" : "no"));
    }
};

// Owns all that an engine works with. Engines are locals of the tests and hold the address of
// delegate, so they go before it does; assigning a new RecordingDelegate keeps that address valid.
class LinuxUpdateEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the test thread the main queue's thread, so that waitForCycleEnd can run there
        // what the engine queues. It comes before any engine is made.
        MainQueue::adoptCurrentThread();
        root_ = std::make_unique<test::TempDir>("updater");
        install = root_->path() / "tazu";
        installTree("old");
        feedURL = server.base() + "/appcast.xml";
        delegate.feed = feedURL;
    }

    // Writes the tag into both files, so that a test can tell which release is installed from the
    // program's text. It overwrites these two files and leaves other entries of the folder alone.
    void installTree(const std::string& tag)
    {
        test::writeFile(install / "bin" / "tazu", "#!/bin/sh\necho " + tag + "\n");
        test::writeFile(install / "share" / "tazu" / "Info.json", "{\"release\":\"" + tag + "\"}");
    }

    // Serves a release archive and a feed naming it; the signature is of `signed` (the archive by default).
    void publish(const std::string& archive, std::optional<std::string> signedBytes = std::nullopt,
                 std::int64_t length = -1, const std::string& shortVersion = "2.5")
    {
        server.serve("/TAZU.tar.gz", {archive});
        const std::string signature = key.signatureBase64(signedBytes.value_or(archive));
        // Version 2.5 with build 812 is newer than the 2.4 (800) that makeEngine gives as current.
        // A negative length stands for the archive's real size; zero or more is announced as
        // given.
        server.serve("/appcast.xml",
                     {appcast(shortVersion, "812", server.base() + "/TAZU.tar.gz",
                              length < 0 ? static_cast<std::int64_t>(archive.size()) : length, signature)});
    }

    // Returns an engine that is not started yet. Without an argument it gets the public half of
    // key, which matches the signatures the tests make; a given text replaces it, valid or not.
    std::shared_ptr<LinuxUpdateEngine> makeEngine(std::optional<std::string> publicKey = std::nullopt)
    {
        LinuxUpdateEngine::Options options;
        options.publicKeyBase64 = publicKey ? publicKey : key.publicBase64();
        options.current = AppReleaseVersion("2.4", 800, std::nullopt);
        // The path is the same for all engines of a test, so what one engine stores can be read by
        // the next one.
        options.defaults = std::make_shared<UserDefaults>(root_->path() / "defaults.json");
        options.installFolder = install;
        options.cacheFolder = root_->path() / "cache";
        // Read at this point, so a test that wants another bound must set largestArchive before it
        // makes the engine.
        options.largestArchive = largestArchive;
        // Answers within the call, so an offer never leaves the cycle waiting for a user.
        // acceptOffer is read at that time and may still change after the engine was made.
        options.offerUpdate = [this](const UpdateItem& item, std::function<void(bool)> answer) {
            offers.push_back(item);
            answer(acceptOffer);
        };
        options.inform = [this](const std::string& title, const std::string&) { informed.push_back(title); };
        // Counts instead of starting a program, so the cycle runs to its end in this process and
        // the swapped files can be inspected.
        options.relaunch = [this] { ++relaunches; };
        // Keeps the engine's own defaults object for the tests, taken before the options are moved
        // away.
        defaults = options.defaults;
        auto engine = LinuxUpdateEngine::make(std::move(options));
        engine->setDelegate(&delegate);
        return engine;
    }

    std::shared_ptr<LinuxUpdateEngine> startedEngine()
    {
        auto engine = makeEngine();
        // EXPECT rather than ASSERT, since ASSERT returns without a value and would not compile in
        // a function that returns an engine.
        EXPECT_EQ(engine->start(), std::nullopt);
        return engine;
    }

    // Runs the main loop until the cycle has ended (bounded).
    void waitForCycleEnd()
    {
        // A steady clock keeps the 30 seconds right when the system time changes. The loop wakes
        // at least about every 20 ms to look at cycleEnd and at the deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!delegate.cycleEnd && std::chrono::steady_clock::now() < deadline) {
            MainQueue::iterate(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(delegate.cycleEnd.has_value()) << "the update cycle never ended";
    }

    std::string installedProgram() const { return test::readFile(install / "bin" / "tazu"); }

    // Folders beside the install folder other than it (staging leftovers, the old tree).
    std::vector<std::string> strayFolders() const
    {
        std::vector<std::string> stray;
        // Plain files and links count as well as folders. The iteration order is unspecified, so
        // callers compare the number of names or sort them first.
        for (const auto& entry : std::filesystem::directory_iterator(root_->path())) {
            const auto name = entry.path().filename().string();
            if (name != "tazu" && name != "cache" && name != "defaults.json") {
                stray.push_back(name);
            }
        }
        return stray;
    }

    bool cacheIsEmpty() const
    {
        const auto cache = root_->path() / "cache";
        // A cache folder that was never created counts as empty, because a cycle can end before
        // anything needs it.
        return !std::filesystem::exists(cache) || std::filesystem::is_empty(cache);
    }

    // Signs the archives and supplies the engine's public key. Both must come from the same key,
    // or good archives would fail as signatureMismatch.
    SigningKey key;
    RangeHTTPServer server;
    RecordingDelegate delegate;
    std::unique_ptr<test::TempDir> root_;
    std::filesystem::path install;
    std::string feedURL;
    std::shared_ptr<UserDefaults> defaults;
    bool acceptOffer = true;
    std::vector<UpdateItem> offers;
    std::vector<std::string> informed;
    int relaunches = 0;
    // 2 GiB is 2147483648, one more than a 32-bit int holds, so the shift is done in 64 bits.
    std::int64_t largestArchive = std::int64_t(2) << 30;
};

TEST_F(LinuxUpdateEngineTest, InstallsASignedUpdateTheUserAccepted)
{
    publish(test::tarGz(releaseTree("new")));
    auto engine = startedEngine();
    ASSERT_TRUE(engine->canCheckForUpdates());
    engine->checkForUpdates();
    // The results of the check arrive through the main queue, which has not run yet, so the cycle
    // is still open here and a second check must be refused.
    EXPECT_FALSE(engine->canCheckForUpdates());
    waitForCycleEnd();

    // The order is part of the contract: the delegate may refuse the update before it is announced
    // as found, may postpone once the user has accepted, and hears of the relaunch before the
    // cycle ends.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"mayPerform 0", "proceed 2.5 (812) 0", "found 2.5", "postpone?",
                                                        "willRelaunch", "finished 0"}));
    EXPECT_EQ(*delegate.cycleEnd, std::nullopt);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].url, server.base() + "/TAZU.tar.gz");
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho new\n");
    EXPECT_EQ(test::readFile(install / "share" / "tazu" / "Info.json"), "{\"release\":\"new\"}");
    // The swap has to carry the archive's permissions over; a program without its execute bit
    // could not be relaunched.
    EXPECT_NE(std::filesystem::status(install / "bin" / "tazu").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    EXPECT_EQ(relaunches, 1);
    // Neither the staging folder nor the replaced tree may remain beside the install folder after
    // a successful swap.
    EXPECT_TRUE(strayFolders().empty());
    EXPECT_TRUE(cacheIsEmpty());
    EXPECT_TRUE(engine->canCheckForUpdates());
    EXPECT_GT(defaults->integer(LinuxUpdateEngine::lastCheckTimeKey), 0);
}

TEST_F(LinuxUpdateEngineTest, RefusedUpdatesLeaveTheInstallAsItWas)
{
    const std::string good = test::tarGz(releaseTree("new"));
    std::string tampered = good;
    // Flips one bit in the middle and keeps the size. The length check therefore passes, and the
    // signature, made over the good archive, is what has to catch it.
    tampered[tampered.size() / 2] ^= 0x01;
    // Adds the bad entries after a complete, valid release, so that nothing but them can be the
    // reason for the refusal. Their order matters for the symlink case: the link must come before
    // the file that is written through it.
    auto withEntry = [](TarEntry extra, std::optional<TarEntry> second = std::nullopt) {
        auto entries = releaseTree("new");
        entries.push_back(std::move(extra));
        if (second) {
            entries.push_back(std::move(*second));
        }
        return test::tarGz(entries);
    };
    // The target of the link that leads out of the tree. It must stay empty, which shows that the
    // refusal came before the write and not after it.
    test::TempDir outside("updater-outside");
    struct Case {
        const char* name;
        std::string archive;
        std::optional<std::string> signedBytes; // nothing: the archive itself
        std::int64_t length;                    // -1: the archive's own
        bool sign;
        LinuxUpdateEngine::ErrorCode expected;
        bool downloads;
    };
    // In the unpack cases the signature covers the very bytes served, so the archive passes that
    // check and the unpacking itself has to refuse. The last case announces 5 bytes for a longer
    // archive and fails in the download, before any signature is looked at.
    const std::vector<Case> cases = {
        {"one byte changed", tampered, good, -1, true, LinuxUpdateEngine::signatureMismatch, true},
        {"signed by another message", good, std::string("other"), -1, true, LinuxUpdateEngine::signatureMismatch, true},
        {"unsigned item", good, std::nullopt, -1, false, LinuxUpdateEngine::unsignedUpdate, false},
        {"parent-folder member", withEntry(test::fileEntry("../escaped", "x")), std::nullopt, -1, true,
         LinuxUpdateEngine::unpackFailed, true},
        {"symlink out of the tree", withEntry(test::linkEntry(TarEntry::symlink, "share/tazu/etc", "/etc")),
         std::nullopt, -1, true, LinuxUpdateEngine::unpackFailed, true},
        {"write through a symlink out",
         withEntry(test::linkEntry(TarEntry::symlink, "share/tazu/out", outside.path().string()),
                   test::fileEntry("share/tazu/out/through.txt", "x")),
         std::nullopt, -1, true, LinuxUpdateEngine::unpackFailed, true},
        {"hard link", withEntry(test::linkEntry(TarEntry::hardLink, "bin/other", "bin/tazu")), std::nullopt, -1, true,
         LinuxUpdateEngine::unpackFailed, true},
        {"fifo", withEntry(test::specialEntry(TarEntry::fifo, "share/tazu/pipe")), std::nullopt, -1, true,
         LinuxUpdateEngine::unpackFailed, true},
        {"no program", test::tarGz({test::fileEntry("share/tazu/Info.json", "{}")}), std::nullopt, -1, true,
         LinuxUpdateEngine::unpackFailed, true},
        {"not a tar", "plain bytes", std::nullopt, -1, true, LinuxUpdateEngine::unpackFailed, true},
        {"program without execute permission",
         test::tarGz({test::fileEntry("bin/tazu", "#!/bin/sh\necho new\n", 0644),
                      test::fileEntry("share/tazu/Info.json", "{}")}),
         std::nullopt, -1, true, LinuxUpdateEngine::unpackFailed, true},
        {"length other than announced", good, std::nullopt, 5, true, LinuxUpdateEngine::downloadFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate{};
        delegate.feed = feedURL;
        offers.clear();
        server.serve("/TAZU.tar.gz", {c.archive});
        const std::string signature = c.sign ? key.signatureBase64(c.signedBytes.value_or(c.archive)) : "";
        const auto length = c.length < 0 ? static_cast<std::int64_t>(c.archive.size()) : c.length;
        server.serve("/appcast.xml", {appcast("2.5", "812", server.base() + "/TAZU.tar.gz", length, signature)});
        // The server's log grows over all cases, so the downloads of this case are the difference
        // from here.
        const auto downloadsBefore = server.requestsFor("/TAZU.tar.gz").size();

        auto engine = startedEngine();
        engine->checkForUpdates();
        waitForCycleEnd();

        ASSERT_EQ(delegate.aborts.size(), 1u);
        EXPECT_EQ(delegate.aborts[0].domain, LinuxUpdateEngine::errorDomain);
        EXPECT_EQ(delegate.aborts[0].code, c.expected) << delegate.aborts[0].description;
        ASSERT_TRUE(delegate.cycleEnd->has_value());
        EXPECT_EQ((*delegate.cycleEnd)->code, c.expected);
        EXPECT_EQ(server.requestsFor("/TAZU.tar.gz").size() - downloadsBefore, c.downloads ? 1u : 0u);
        // A missing signature is known from the feed alone, so the user is never asked. In the
        // other cases the offer comes first and is accepted, and the fault shows in the download
        // or later.
        EXPECT_EQ(offers.size(), c.expected == LinuxUpdateEngine::unsignedUpdate ? 0u : 1u);
        EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
        // The archive is unpacked in a folder beside the install folder, so a member named
        // ../escaped would land directly in root_.
        EXPECT_FALSE(std::filesystem::exists(root_->path() / "escaped"));
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
        EXPECT_TRUE(strayFolders().empty());
        EXPECT_TRUE(cacheIsEmpty());
        EXPECT_EQ(relaunches, 0);
        // The user started these checks, so the failure is shown, and shown once. The list is
        // emptied below, or the next case would find two titles.
        EXPECT_EQ(informed, std::vector<std::string>{"Update Error!"});
        informed.clear();
    }
}

TEST_F(LinuxUpdateEngineTest, FindsNothingNewerThanThisBuild)
{
    const std::string archive = test::tarGz(releaseTree("new"));
    struct Case {
        const char* name;
        std::string feed;
    };
    // Version 2.3.9 with build 900 counts as older than 2.4 (800): the version decides before the
    // build does. With equal version and build there is nothing newer either.
    const std::vector<Case> cases = {
        {"same version and build", appcast("2.4", "800", server.base() + "/TAZU.tar.gz", 0, "c2ln")},
        {"older version", appcast("2.3.9", "900", server.base() + "/TAZU.tar.gz", 0, "c2ln")},
        {"no item", "<rss><channel></channel></rss>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate{};
        delegate.feed = feedURL;
        informed.clear();
        server.serve("/appcast.xml", {c.feed});
        auto engine = startedEngine();
        engine->checkForUpdates();
        waitForCycleEnd();
        // The delegate is not asked to proceed, since there is no item to ask about, and the cycle
        // still ends without an error.
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"mayPerform 0", "notFound", "finished 0"}));
        EXPECT_EQ(*delegate.cycleEnd, std::nullopt);
        // A check the user started is answered even when it finds nothing.
        EXPECT_EQ(informed, std::vector<std::string>{"You’re up to date!"});
    }
    EXPECT_TRUE(server.requestsFor("/TAZU.tar.gz").empty());
    EXPECT_TRUE(offers.empty());
}

TEST_F(LinuxUpdateEngineTest, RefusesFeedsOutsideHTTPSAndLoopbackBeforeAnyTraffic)
{
    // The address in the first entry is reserved for documentation, so plain HTTP is refused
    // because its host is not loopback. The second has a loopback host with a scheme that is not
    // accepted, which shows that the host alone is not enough.
    const std::vector<std::string> feeds = {"http://192.0.2.1/appcast.xml", "ftp://127.0.0.1/appcast.xml",
                                            "file:///etc/passwd", "not a url"};
    for (const auto& feed : feeds) {
        SCOPED_TRACE(feed);
        delegate = RecordingDelegate{};
        delegate.feed = feed;
        auto engine = startedEngine();
        engine->checkForUpdatesInBackground();
        // Refused at once, before the transfers could start anything.
        ASSERT_TRUE(delegate.cycleEnd.has_value());
        ASSERT_EQ(delegate.aborts.size(), 1u);
        EXPECT_EQ(delegate.aborts[0].code, LinuxUpdateEngine::feedRefused);
        // The delegate is still asked first. The refusal then follows as abort 3, the value of
        // feedRefused, and the cycle ends without the main queue having run.
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"mayPerform 1", "abort 3", "finished 1"}));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LinuxUpdateEngineTest, AFeedThatCannotBeLoadedAborts)
{
    // A 404 must end as an error. Taken for an empty feed, it would tell the delegate that there
    // is no update.
    server.serve("/appcast.xml", {"", RangeHTTPServer::Mode::notFound});
    auto engine = startedEngine();
    engine->checkForUpdatesInBackground();
    waitForCycleEnd();
    ASSERT_EQ(delegate.aborts.size(), 1u);
    EXPECT_EQ(delegate.aborts[0].code, LinuxUpdateEngine::feedUnavailable);
    EXPECT_TRUE(informed.empty()); // background checks show nothing of their own
}

TEST_F(LinuxUpdateEngineTest, TheDelegatesRefusalsEndTheCycleWithTheirError)
{
    publish(test::tarGz(releaseTree("new")));
    // The delegate's own error has to come back unchanged as the end of the cycle. It is a
    // decision and not a failure, so didAbortWithError stays silent.
    const UpdateError held{"app.tazu.updater", 1001, "held"};
    struct Case {
        const char* name;
        bool refuseCheck;
        std::vector<std::string> calls;
    };
    // The two refusals stop at different points: the first before the feed is read, the second
    // after an item was found but before it is announced or offered.
    const std::vector<Case> cases = {
        {"check refused", true, {"mayPerform 0", "finished 0"}},
        {"update refused", false, {"mayPerform 0", "proceed 2.5 (812) 0", "finished 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate{};
        delegate.feed = feedURL;
        (c.refuseCheck ? delegate.mayPerform : delegate.proceed) = held;
        auto engine = startedEngine();
        engine->checkForUpdates();
        waitForCycleEnd();
        EXPECT_EQ(delegate.calls, c.calls);
        ASSERT_TRUE(delegate.cycleEnd->has_value());
        EXPECT_EQ((*delegate.cycleEnd)->code, 1001);
        EXPECT_TRUE(delegate.aborts.empty());
    }
    EXPECT_TRUE(offers.empty());
    EXPECT_TRUE(server.requestsFor("/TAZU.tar.gz").empty());
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
}

TEST_F(LinuxUpdateEngineTest, ADeclinedOfferDownloadsNothing)
{
    publish(test::tarGz(releaseTree("new")));
    // The published archive is valid and would install, so the missing download can be due to the
    // answer alone.
    acceptOffer = false;
    auto engine = startedEngine();
    engine->checkForUpdates();
    waitForCycleEnd();
    EXPECT_EQ(offers.size(), 1u);
    // Declining is a normal end of the cycle, not an error.
    EXPECT_EQ(*delegate.cycleEnd, std::nullopt);
    EXPECT_TRUE(server.requestsFor("/TAZU.tar.gz").empty());
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
}

// A server that lies about the archive's size or never ends: the download stops at the feed's length,
// or at the bound when the feed gives none, and nothing is installed.
TEST_F(LinuxUpdateEngineTest, TheArchiveDownloadStopsAtItsLengthOrTheBound)
{
    using Mode = RangeHTTPServer::Mode;
    constexpr std::int64_t MiB = 1 << 20;
    constexpr std::int64_t twoGiB = std::int64_t(2) << 30;
    // Past the limit, at most what the sockets and curl's buffer hold can have left the server; an
    // endless answer would go on to RangeHTTPServer::endlessLimit.
    constexpr std::uint64_t inFlight = 32 * MiB;
    // The largest sums in the table must stay below what an endless answer would send. Otherwise a
    // download that never stops could still pass the check on the bytes sent.
    static_assert(MiB + 4 * MiB + inFlight < RangeHTTPServer::endlessLimit);
    struct Case {
        const char* name;
        RangeHTTPServer::Resource archive;
        std::int64_t announced; // 0: the feed gives no length
        std::int64_t largest;   // the engine's bound
        // An upper bound, not an expected amount: how far the server gets before the connection
        // closes depends on buffers and timing.
        std::uint64_t mostSent;
        std::size_t requests;
        std::string why; // in the error's text
    };
    // The expected size in the error text is the announced 1048576, or the bound of 4194304 when
    // the feed gives none. A stated length of 4194304 against 1 MiB can be refused from the
    // headers. 3 GiB announced against a 2 GiB bound is refused before any request, hence zero
    // requests and zero bytes.
    const std::vector<Case> cases = {
        {"endless body, 1 MiB announced",
         {"x", Mode::endless},
         MiB,
         twoGiB,
         MiB + inFlight,
         1,
         "more than the expected 1048576 bytes"},
        {"a longer body with its length stated",
         {std::string(4 * MiB, 'x')},
         MiB,
         twoGiB,
         4 * MiB,
         1,
         "announced 4194304 bytes"},
        {"one byte more than announced, no length stated",
         {std::string(2 * MiB + 2, 'x'), Mode::shortBody},
         MiB,
         twoGiB,
         MiB + 1,
         1,
         "more than the expected 1048576 bytes"},
        {"endless body, no length announced, 4 MiB bound",
         {"x", Mode::endless},
         0,
         4 * MiB,
         4 * MiB + inFlight,
         1,
         "more than the expected 4194304 bytes"},
        {"announced length over the bound",
         {"x", Mode::endless},
         std::int64_t(3) << 30,
         twoGiB,
         0,
         0,
         "larger than the largest accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own for each case, so that its count of sent bytes and its requests
        // start at zero; the feed stays on the fixture's server.
        RangeHTTPServer archives;
        archives.serve("/TAZU.tar.gz", c.archive);
        // The signature is over other text. That does not matter here, because each download has
        // to fail before the signature is checked; it just keeps the item from being refused as
        // unsigned.
        server.serve("/appcast.xml", {appcast("2.5", "812", archives.base() + "/TAZU.tar.gz", c.announced,
                                              key.signatureBase64("whatever"))});
        delegate = RecordingDelegate{};
        delegate.feed = feedURL;
        // Set before makeEngine, which copies it into the options.
        largestArchive = c.largest;

        auto engine = makeEngine();
        ASSERT_EQ(engine->start(), std::nullopt);
        engine->checkForUpdates();
        waitForCycleEnd();

        ASSERT_EQ(delegate.aborts.size(), 1u);
        EXPECT_EQ(delegate.aborts[0].code, LinuxUpdateEngine::downloadFailed);
        // All cases end with the same error code, so the text is what shows which limit stopped
        // the download.
        EXPECT_NE(delegate.aborts[0].description.find(c.why), std::string::npos) << delegate.aborts[0].description;
        EXPECT_EQ(archives.requestsFor("/TAZU.tar.gz").size(), c.requests);
        EXPECT_LE(archives.bodyBytesSent(), c.mostSent);
        EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
        EXPECT_TRUE(strayFolders().empty());
        EXPECT_TRUE(cacheIsEmpty());
        EXPECT_EQ(relaunches, 0);
    }
}

// A feed at the fetch's 16 MiB limit whose enclosure carries a run of "&" without ";" is read in
// time, away from the main thread, and its item still offered.
TEST_F(LinuxUpdateEngineTest, AFeedAtTheSizeLimitIsReadInTime)
{
    std::string feed = appcast("2.5", "812", server.base() + "/TAZU.tar.gz", 10, key.signatureBase64("x"));
    const std::string attribute = "type=\"application/gzip\"";
    const auto at = feed.find(attribute);
    ASSERT_NE(at, std::string::npos);
    // 16 << 20 is 16777216 bytes. The feed must reach the limit exactly: one byte less tests less,
    // one more would not be accepted.
    const std::size_t limit = 16 << 20;
    // The attribute's name, equals sign, quotes and leading space take 8 bytes, so the run of
    // ampersands fills what is left up to the limit.
    const std::string note = " note=\"" + std::string(limit - feed.size() - 8, '&') + "\"";
    feed.insert(at + attribute.size(), note);
    ASSERT_EQ(feed.size(), limit);
    server.serve("/appcast.xml", {feed});
    // No archive is served in this test, so the offer is declined; reaching the offer already
    // shows that the item was read.
    acceptOffer = false;

    auto engine = startedEngine();
    engine->checkForUpdates();
    waitForCycleEnd();
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"mayPerform 0", "proceed 2.5 (812) 0", "found 2.5", "finished 0"}));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].url, server.base() + "/TAZU.tar.gz");
}

// The staging folders a swap or a crash left beside the install folder go at start, unless another
// TAZU runs from there; nothing else there is touched.
TEST_F(LinuxUpdateEngineTest, RemovesLeftoverStagingFoldersWhenNoOtherTAZURunsThere)
{
    const auto parent = root_->path();
    test::writeFile(parent / ".tazu-update-A1b2C3" / "bin" / "tazu", "old tree");
    test::writeFile(parent / ".tazu-update-A1b2C3" / "share" / "locked" / "file", "x");
    // Entries of a folder without write permission cannot be unlinked by an ordinary user, so the
    // removal has to give itself that right before it can empty this one.
    std::filesystem::permissions(parent / ".tazu-update-A1b2C3" / "share" / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::filesystem::create_directories(parent / ".tazu-update-x9Y8z7"); // a crash mid-unpack
    test::TempDir outside("updater-outside");
    test::writeFile(outside.path() / "kept", "x");
    // This name and the file's below have the same six-character ending as real staging folders,
    // so they can be told apart by type alone. Following the link would delete files elsewhere.
    std::filesystem::create_directory_symlink(outside.path(), parent / ".tazu-update-link00");
    test::writeFile(parent / ".tazu-update-file00", "not a folder");
    // A real folder this time, but its ending is longer than six characters, so the name must save
    // it.
    std::filesystem::create_directories(parent / ".tazu-update-other-name");
    const std::vector<std::string> kept = {".tazu-update-file00", ".tazu-update-link00", ".tazu-update-other-name"};
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };

    {
        // Another TAZU from this folder holds its share of the lock.
        const int other = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A flock lock belongs to the open file and not to the process, so this descriptor can
        // stand for another running program although it is held here.
        ASSERT_EQ(::flock(other, LOCK_SH), 0);
        makeEngine().reset(); // its destruction waits for any removal it started
        ::close(other);
    }
    // With the lock held, the two removable folders are still there beside the three that stay in
    // any case: five names.
    EXPECT_EQ(strayFolders().size(), kept.size() + 2);

    // With the lock gone, making an engine is enough for the clean-up; start() is not called.
    makeEngine().reset();
    EXPECT_EQ(sorted(strayFolders()), kept);
    // The link survived, and so did what it points to.
    EXPECT_TRUE(std::filesystem::exists(outside.path() / "kept"));
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
}

TEST_F(LinuxUpdateEngineTest, APostponedRelaunchInstallsOnlyWhenTheHeldBlockRuns)
{
    publish(test::tarGz(releaseTree("new")));
    delegate.postponeRelaunch = true;
    auto engine = startedEngine();
    engine->checkForUpdates();
    // The cycle ends although the update is not installed yet, so the staged files have to outlive
    // it.
    waitForCycleEnd();
    EXPECT_EQ(*delegate.cycleEnd, std::nullopt);
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
    // Calling an empty std::function would throw, so the test stops here when no block was handed
    // over.
    ASSERT_TRUE(delegate.heldBlock);
    EXPECT_EQ(strayFolders().size(), 1u); // the staged update waits beside the install folder

    delegate.heldBlock();
    delegate.heldBlock(); // a second run changes nothing
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho new\n");
    EXPECT_EQ(relaunches, 1);
    EXPECT_TRUE(strayFolders().empty());
    // The delegate hears of the relaunch when the block runs, which is after the end of the cycle
    // was reported.
    EXPECT_EQ(delegate.calls.back(), "willRelaunch");
}

TEST_F(LinuxUpdateEngineTest, BackgroundChecksFollowTheDownloadAndShowingSettings)
{
    // Calls and offers are compared after the cycle, the program's text both then and after
    // applicationWillTerminate. An install at quit shows as a difference between
    // installedAfterCycle and installedAfterQuit.
    struct Case {
        const char* name;
        bool automaticDownload;
        bool handleShowing;
        bool takeInstall;
        std::vector<std::string> calls;
        std::size_t offers;
        std::string installedAfterCycle;
        std::string installedAfterQuit;
        int relaunches;
    };
    const std::string oldProgram = "#!/bin/sh\necho old\n";
    const std::string newProgram = "#!/bin/sh\necho new\n";
    // With automatic download the user sees no offer, and the update waits for the quit unless the
    // application takes the block. Without it, the driver shows the offer or leaves that to the
    // application, and in the latter case nothing is installed. An install at quit does not
    // relaunch.
    const std::vector<Case> cases = {
        {"silent download, installed at quit",
         true,
         true,
         false,
         {"mayPerform 1", "proceed 2.5 (812) 1", "found 2.5", "installOnQuit?", "finished 1"},
         0,
         oldProgram,
         newProgram,
         0},
        {"silent download, the application takes the install",
         true,
         true,
         true,
         {"mayPerform 1", "proceed 2.5 (812) 1", "found 2.5", "installOnQuit?", "finished 1"},
         0,
         oldProgram,
         oldProgram,
         0},
        {"shown by the driver, accepted",
         false,
         true,
         false,
         {"mayPerform 1", "proceed 2.5 (812) 1", "found 2.5", "shouldHandleShowing?", "willHandleShowing yes",
          "postpone?", "willRelaunch", "finished 1"},
         1,
         newProgram,
         newProgram,
         1},
        {"left to the application to show",
         false,
         false,
         false,
         {"mayPerform 1", "proceed 2.5 (812) 1", "found 2.5", "shouldHandleShowing?", "willHandleShowing no",
          "finished 1"},
         0,
         oldProgram,
         oldProgram,
         0},
    };
    // Published once, as the server goes on serving it; the install tree is what the cases change.
    publish(test::tarGz(releaseTree("new")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have swapped in the new release, which would make this case's
        // expectations about the old program meaningless.
        installTree("old");
        delegate = RecordingDelegate{};
        delegate.feed = feedURL;
        delegate.handleScheduledShowing = c.handleShowing;
        delegate.takeInstallOnQuit = c.takeInstall;
        offers.clear();
        relaunches = 0;
        auto engine = startedEngine();
        // Set for each case, as the setting could otherwise carry over from the engine before
        // through the shared defaults file.
        engine->setAutomaticallyDownloadsUpdates(c.automaticDownload);
        EXPECT_EQ(engine->automaticallyDownloadsUpdates(), c.automaticDownload);
        engine->checkForUpdatesInBackground();
        waitForCycleEnd();
        EXPECT_EQ(delegate.calls, c.calls);
        EXPECT_EQ(offers.size(), c.offers);
        EXPECT_EQ(installedProgram(), c.installedAfterCycle);
        engine->applicationWillTerminate();
        // Read directly after the call, without running the main queue: the application is about
        // to end, so the install must be complete when applicationWillTerminate returns.
        EXPECT_EQ(installedProgram(), c.installedAfterQuit);
        EXPECT_EQ(relaunches, c.relaunches);
        // An install the application took is left alone at quit. Its block still works afterwards,
        // swaps the folders and relaunches.
        if (c.takeInstall) {
            ASSERT_TRUE(delegate.heldBlock);
            delegate.heldBlock();
            EXPECT_EQ(installedProgram(), newProgram);
            EXPECT_EQ(relaunches, 1);
        }
        EXPECT_TRUE(strayFolders().empty());
    }
}

TEST_F(LinuxUpdateEngineTest, AForeignInstallFolderIsNeverSwapped)
{
    publish(test::tarGz(releaseTree("new")));
    // A swap replaces the whole folder, so a file of the user's in it would be lost. One such
    // entry is enough to refuse the update.
    test::writeFile(install / "notes.txt", "mine");
    auto engine = startedEngine();
    engine->checkForUpdates();
    waitForCycleEnd();
    ASSERT_EQ(delegate.aborts.size(), 1u);
    EXPECT_EQ(delegate.aborts[0].code, LinuxUpdateEngine::installFolderRefused);
    EXPECT_NE(delegate.aborts[0].description.find("holds other things than TAZU (notes.txt)"), std::string::npos);
    // The folder is examined before the archive is requested, so no download is wasted on an
    // update that cannot be installed.
    EXPECT_TRUE(server.requestsFor("/TAZU.tar.gz").empty());
    EXPECT_EQ(installedProgram(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(strayFolders().empty());
}

TEST_F(LinuxUpdateEngineTest, SaysWhyAnInstallFolderCannotBeUpdated)
{
    test::TempDir other("updater-folders");
    // Builds a folder with the given files below other and returns its path. The folder is created
    // first, so an empty list would still give an existing folder.
    auto make = [&](const std::string& name, const std::vector<std::string>& files) {
        const auto folder = other.path() / name;
        std::filesystem::create_directories(folder);
        for (const auto& file : files) {
            test::writeFile(folder / file, "x");
        }
        return folder;
    };
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> folder;
        std::optional<std::string> problem;
    };
    const auto good = make("good", {"bin/tazu", "share/tazu/Info.json", "lib/libx.so"});
    // No folder at all stands for a program run from its build tree. For other entries the message
    // names the top level alone, so etc/passwd appears as etc, while lib beside bin and share is
    // accepted.
    const std::vector<Case> cases = {
        {"TAZU's own folder", good, std::nullopt},
        {"build tree", std::nullopt,
         "TAZU cannot update itself: it runs from its build tree, not from an installed folder"},
        {"other entries", make("mixed", {"bin/tazu", "share/tazu/x", "etc/passwd"}),
         "TAZU cannot update itself: " + (other.path() / "mixed").string() + " holds other things than TAZU (etc)"},
        {"no program", make("empty", {"share/tazu/x"}),
         "TAZU cannot update itself: " + (other.path() / "empty").string() + " holds no bin/tazu"},
        {"missing", other.path() / "absent",
         "TAZU cannot update itself: " + (other.path() / "absent").string() + " does not exist"},
        {"/usr", std::filesystem::path("/usr"),
         "TAZU cannot update itself: /usr is a shared system folder, not a folder of its own"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxUpdateEngine::installFolderProblem(c.folder), c.problem) << c.name;
    }
    // Root may write regardless of the permission bits, so under root this part would find no
    // problem and fail.
    if (::geteuid() != 0) {
        const auto locked = other.path() / "locked";
        std::filesystem::create_directories(locked);
        // The tree moves in while the folder is still writable. It is complete by itself, which
        // leaves the parent's permissions as the one thing to report.
        std::filesystem::rename(make("inner", {"bin/tazu", "share/tazu/x"}), locked / "tazu");
        ::chmod(locked.c_str(), 0555);
        // Swapping means renaming entries in the parent folder, so that one has to be writable,
        // and the message names it and not the install folder. The mode is put back afterwards so
        // that the temporary folder can be deleted.
        EXPECT_EQ(LinuxUpdateEngine::installFolderProblem(locked / "tazu"),
                  "TAZU cannot update itself: " + locked.string() + " is not writable");
        ::chmod(locked.c_str(), 0755);
    }
}

TEST_F(LinuxUpdateEngineTest, FindsTheInstallFolderOfAnInstalledProgram)
{
    test::TempDir other("updater-layout");
    test::writeFile(other.path() / "opt" / "bin" / "tazu", "x");
    // The folder that makes the difference: opt has both bin/tazu and share/tazu and is
    // recognised, while half has the program alone and is not.
    std::filesystem::create_directories(other.path() / "opt" / "share" / "tazu");
    test::writeFile(other.path() / "build" / "app" / "tazu", "x");
    test::writeFile(other.path() / "half" / "bin" / "tazu", "x");
    // The result is a canonical path, so the expectation must be one too, in case the temporary
    // folder is reached through a symlink.
    EXPECT_EQ(LinuxUpdateEngine::installFolderOf(other.path() / "opt" / "bin" / "tazu"),
              std::filesystem::canonical(other.path() / "opt"));
    EXPECT_EQ(LinuxUpdateEngine::installFolderOf(other.path() / "build" / "app" / "tazu"), std::nullopt);
    EXPECT_EQ(LinuxUpdateEngine::installFolderOf(other.path() / "half" / "bin" / "tazu"), std::nullopt);
}

TEST_F(LinuxUpdateEngineTest, StartsOnlyWithA32ByteKey)
{
    const unsigned char shortKey[31] = {};
    // Spaces and line breaks around the key are accepted. Refused are 31 bytes, one too few, text
    // that is not base64, and two keys in a row.
    const std::vector<std::pair<std::string, bool>> cases = {
        {key.publicBase64(), true},
        {"  " + key.publicBase64() + "\n", true},
        {"", false},
        {base64(shortKey, sizeof shortKey), false},
        {"not base64 at all!", false},
        {key.publicBase64() + key.publicBase64(), false},
    };
    for (const auto& [text, starts] : cases) {
        auto engine = makeEngine(text);
        // Holds for good keys too: before start() no check is possible.
        EXPECT_FALSE(engine->canCheckForUpdates()) << text;
        auto error = engine->start();
        EXPECT_EQ(!error, starts) << text;
        EXPECT_EQ(engine->canCheckForUpdates(), starts) << text;
        if (error) {
            EXPECT_EQ(error->domain, LinuxUpdateEngine::errorDomain);
            EXPECT_EQ(error->code, LinuxUpdateEngine::noPublicKey);
        }
        if (!starts) {
            engine->checkForUpdates(); // a check without a successful start does nothing
            // Not even mayPerformUpdateCheck is called. The delegate is not reset between the
            // keys, so this also shows that the successful starts began no check by themselves.
            EXPECT_TRUE(delegate.calls.empty()) << text;
        }
    }
}

TEST_F(LinuxUpdateEngineTest, ForgetsTheStoredFeed)
{
    auto engine = makeEngine();
    // Returns the address it removed, so nothing comes back when none was stored.
    EXPECT_EQ(engine->clearFeedURLFromUserDefaults(), std::nullopt);
    defaults->set(LinuxUpdateEngine::storedFeedKey, "https://example.test/old.xml");
    EXPECT_EQ(engine->clearFeedURLFromUserDefaults(), "https://example.test/old.xml");
    EXPECT_FALSE(defaults->exists(LinuxUpdateEngine::storedFeedKey));
}

TEST_F(LinuxUpdateEngineTest, AScheduledCheckRunsWhenTheLastOneIsOlderThanTheInterval)
{
    server.serve("/appcast.xml", {appcast("2.4", "800", server.base() + "/TAZU.tar.gz", 0, "c2ln")});
    LinuxUpdateEngine::Options options;
    options.publicKeyBase64 = key.publicBase64();
    options.current = AppReleaseVersion("2.4", 800, std::nullopt);
    options.defaults = std::make_shared<UserDefaults>(root_->path() / "defaults.json");
    options.installFolder = install;
    options.cacheFolder = root_->path() / "cache";
    // The fixture's makeEngine leaves this delay alone, so the options are built here; with 10 ms
    // the first scheduled check falls well within the wait.
    options.firstScheduledCheck = std::chrono::milliseconds(10);
    options.defaults->set(LinuxUpdateEngine::lastCheckTimeKey, 1000); // long ago
    auto engine = LinuxUpdateEngine::make(options);
    engine->setDelegate(&delegate);
    // Turned on before start(), with the old check time already stored, so that starting finds a
    // check that is overdue.
    engine->setAutomaticallyChecksForUpdates(true);
    ASSERT_EQ(engine->start(), std::nullopt);
    waitForCycleEnd();
    // Nobody called a check: kind 1 shows that the timer ran it as a background check.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"mayPerform 1", "notFound", "finished 1"}));
}

TEST_F(LinuxUpdateEngineTest, TheDefaultRelaunchStartsTheNewProgramWithOurArgumentsAndPID)
{
    // The new program reports what it was started with, from a session of its own.
    const auto report = root_->path() / "relaunched";
    // The script's first line is field 6 of its own stat file, the session id. The second holds
    // the argument count, both arguments in brackets, the PID variable and its own pid. It writes
    // to a .part file and renames it, so that the test never reads half a report.
    const std::string script = "#!/bin/sh\ncut -d' ' -f6 /proc/$$/stat > '" + report.string() +
                               ".part'\necho \"$# [$1] [$2] $" + LinuxUpdateEngine::relaunchAfterPIDVariable +
                               " $$\" >> '" + report.string() + ".part'\nmv '" + report.string() + ".part' '" +
                               report.string() + "'\n";
    publish(test::tarGz(
        {test::fileEntry("bin/tazu", script, 0755), test::fileEntry("share/tazu/Info.json", "{\"release\":\"new\"}")}));
    ::setenv(LinuxUpdateEngine::relaunchAfterPIDVariable, "12345", 1); // an earlier relaunch's, not passed on
    // Leaves options.relaunch unset, unlike makeEngine, so that the engine's own relaunch runs.
    LinuxUpdateEngine::Options options;
    options.publicKeyBase64 = key.publicBase64();
    options.current = AppReleaseVersion("2.4", 800, std::nullopt);
    options.defaults = std::make_shared<UserDefaults>(root_->path() / "defaults.json");
    options.installFolder = install;
    options.cacheFolder = root_->path() / "cache";
    options.offerUpdate = [](const UpdateItem&, std::function<void(bool)> answer) { answer(true); };
    // The space inside the second argument shows whether arguments are passed on one by one or
    // joined and split again.
    options.arguments = {"--show", "two words"};
    int quits = 0;
    // Counts the request instead of obeying it, as a real quit would end the test program.
    options.requestQuit = [&quits] { ++quits; };
    auto engine = LinuxUpdateEngine::make(options);
    engine->setDelegate(&delegate);
    ASSERT_EQ(engine->start(), std::nullopt);
    engine->checkForUpdates();
    waitForCycleEnd();
    ::unsetenv(LinuxUpdateEngine::relaunchAfterPIDVariable);

    EXPECT_EQ(*delegate.cycleEnd, std::nullopt);
    EXPECT_EQ(quits, 1);
    std::string lines;
    // The new program runs on its own, so its report may come after the cycle has ended. The test
    // looks up to 200 times, 50 ms apart, about 10 seconds in all.
    for (int attempt = 0; attempt < 200 && lines.empty(); ++attempt) {
        lines = test::readFile(report);
        if (lines.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const auto newline = lines.find('\n');
    ASSERT_NE(newline, std::string::npos) << "the new program never ran";
    const std::string session = lines.substr(0, newline);
    const std::string facts = lines.substr(newline + 1);
    // Two arguments, both intact, then this process's pid in place of the 12345 set above.
    const std::string expected = "2 [--show] [two words] " + std::to_string(::getpid()) + " ";
    EXPECT_TRUE(facts.starts_with(expected)) << facts;
    // Its own session: the session id is its own pid.
    const std::string pid = facts.substr(expected.size(), facts.size() - expected.size() - 1);
    // What follows the expected text is the script's own pid and a newline, which is cut off. A
    // session leader's id equals its pid, so a match proves the new session.
    EXPECT_EQ(session, pid);

    // Once it has ended, nothing of it waits in this process to be reaped.
    const std::string stat = "/proc/" + pid + "/stat";
    // The program name in the stat file stands in parentheses and may itself contain spaces or a
    // parenthesis, so parsing starts after the last one. State and parent pid come next. For a
    // process that is gone there is no text, and both stay zero.
    auto stateAndParent = [&] {
        const std::string line = test::readFile(stat);
        const auto close = line.rfind(')');
        std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return std::pair(state, parent);
    };
    // Waits until the process is gone or is a zombie, again for about 10 seconds at most.
    for (int attempt = 0; attempt < 200 && stateAndParent().first != 0 && stateAndParent().first != 'Z'; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto [state, parent] = stateAndParent();
    EXPECT_TRUE(state == 0 || state == 'Z') << "the new program still runs";
    // A zombie that belongs to another parent is that parent's to reap. One with our pid as its
    // parent would stay for as long as this process runs.
    EXPECT_FALSE(state == 'Z' && parent == ::getpid()) << "a zombie of ours";
}

TEST(LinuxUpdateEngineRelaunch, WaitsForTheReplacedProcessToEnd)
{
    pid_t pid = -1;
    const char* argv[] = {"/bin/sleep", "0.3", nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // An ended child stays a zombie until it is reaped, and its pid still counts as existing. This
    // thread collects it while the main thread waits, so that the pid really disappears.
    std::thread reaper([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    });
    ::setenv(LinuxUpdateEngine::relaunchAfterPIDVariable, std::to_string(pid).c_str(), 1);
    LinuxUpdateEngine::waitForReplacedProcess(std::chrono::seconds(30));
    // Signal 0 sends nothing and just asks whether the process exists.
    EXPECT_NE(::kill(pid, 0), 0); // gone by the time the wait returned
    // The variable is used up by the wait, so programs started later do not inherit an old pid.
    EXPECT_EQ(::getenv(LinuxUpdateEngine::relaunchAfterPIDVariable), nullptr);
    reaper.join();

    // None of these names a process worth waiting for: 0 and negative numbers address process
    // groups in kill, 1 is the init process, which does not end, abc is no number, and the last
    // exceeds 64 bits. The variable is removed in these cases too.
    for (const char* value : {"0", "1", "-5", "abc", "99999999999999999999"}) {
        ::setenv(LinuxUpdateEngine::relaunchAfterPIDVariable, value, 1);
        LinuxUpdateEngine::waitForReplacedProcess(std::chrono::seconds(30)); // returns at once
        EXPECT_EQ(::getenv(LinuxUpdateEngine::relaunchAfterPIDVariable), nullptr) << value;
    }
}

} // namespace
} // namespace tazu
