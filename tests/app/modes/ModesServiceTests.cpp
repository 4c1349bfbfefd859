// The mode folder catalogue on real files, seeding, and live events from real file changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.hpp"
#include "app/modes/ModesService.hpp"
#include "support/Files.hpp"
#include "tazu/kit/modes/ModeCatalog.hpp"

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t fixedSeconds = 1700000000;
// Revisions use whole milliseconds: 123456789 ns is cut to 123 ms, giving the value noted here.
constexpr std::int64_t fixedNanos = 123456789; // 1700000000123 ms

// Gives a file a known modification time so that revisions can be predicted. A failed assertion
// leaves only this helper, not the calling test.
void writeAt(const fs::path& file, const std::string& bytes, std::int64_t nanos = fixedNanos)
{
    test::writeFile(file, bytes);
    // The first entry is the access time, the second the modification time. They are set after the
    // write, because writing moves the modification time to now.
    const timespec times[2] = {{fixedSeconds, nanos}, {fixedSeconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A file of the given size without writing its bytes.
void sparseFile(const fs::path& file, off_t size)
{
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way sets the size the file system reports without storing the
    // content, so the package cap can be tested without writing 25 MB.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The result points into the given catalog, so that catalog must be kept in a variable that
// outlives the pointer. Null means that no mode has this folder name.
const Json* modeNamed(const Json& catalog, const std::string& folder)
{
    for (const auto& entry : catalog["modes"]) {
        if (entry["folder"] == folder) {
            return &entry;
        }
    }
    return nullptr;
}

// Keeps the catalog's own order, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> folderNames(const Json& catalog)
{
    std::vector<std::string> names;
    for (const auto& entry : catalog["modes"]) {
        names.push_back(entry["folder"]);
    }
    return names;
}

TEST(ModesServiceCatalog, MissingAndEmptyFoldersGiveTheEmptyRevision)
{
    test::TempDir dir("modes-empty");
    // The first path is never created and the second exists but is empty; both must give the same
    // catalog and no error.
    for (const auto& root : {dir.path() / "absent", dir.path()}) {
        ModesService service(root, std::nullopt);
        // 811c9dc5 is the starting value of 32-bit FNV-1a, which is what the hash gives for empty
        // input.
        EXPECT_EQ(service.catalogJSON(),
                  (Json{{"root", root.string()}, {"rev", "811c9dc5"}, {"modes", Json::array()}}));
    }
}

TEST(ModesServiceCatalog, ExactRevisionsFromFixedTimes)
{
    test::TempDir dir("modes-rev");
    writeAt(dir.path() / "alpha/manifest.json", R"({"entry":"main.js"})");
    writeAt(dir.path() / "alpha/main.js", "draw()");
    // 999999 ns is just short of one millisecond, so rounding up instead of truncating would
    // change the revision.
    writeAt(dir.path() / "alpha/lib/util.js", "x", 999999); // 1700000000000 ms: truncated
    // Hidden files and hidden folders stay out of both the package size and the revision.
    writeAt(dir.path() / "alpha/.hidden", "not counted");
    writeAt(dir.path() / "alpha/.cache/big", "not counted either");

    ModesService service(dir.path(), std::nullopt);
    const Json catalog = service.catalogJSON();
    // One "path:size:milliseconds" part per visible file, sorted by path relative to the mode
    // folder and joined with bars. The sizes 1, 6 and 19 add up to the 26 package bytes expected
    // below.
    const std::string folderRev = ModeCatalog::fnv1a("lib/util.js:1:1700000000000|main.js:6:1700000000123|"
                                                     "manifest.json:19:1700000000123");
    const Json expected = {{"folder", "alpha"},  {"manifestText", R"({"entry":"main.js"})"},
                           {"entry", "main.js"}, {"entryText", "draw()"},
                           {"entryBytes", 6},    {"entryExists", true},
                           {"packageBytes", 26}, {"rev", folderRev},
                           {"error", nullptr}};
    ASSERT_EQ(catalog["modes"].size(), 1u);
    EXPECT_EQ(catalog["modes"][0], expected);
    // The catalog revision hashes folder names together with folder revisions, so it moves when
    // either of them changes.
    EXPECT_EQ(catalog["rev"], ModeCatalog::fnv1a("alpha@" + folderRev));
}

TEST(ModesServiceCatalog, OnlyModeFoldersAreListedInCodePointOrder)
{
    test::TempDir dir("modes-names");
    // Upper-case Z (5A) sorts before lower-case a (61), and the accented name, which starts with
    // byte C3, comes last. Names with a leading dot or underscore and node_modules are left out.
    for (const char* name : {"b", "a", "Z", "\xC3\xA9t\xC3\xA9", ".git", "_old", "node_modules"}) {
        fs::create_directories(dir.path() / name);
    }
    fs::create_directories(dir.path() / "bad\xFFname"); // not UTF-8
    test::writeFile(dir.path() / "plain.txt", "a file, not a mode");
    ModesService service(dir.path(), std::nullopt);
    EXPECT_EQ(folderNames(service.catalogJSON()), (std::vector<std::string>{"Z", "a", "b", "\xC3\xA9t\xC3\xA9"}));
}

TEST(ModesServiceCatalog, SymlinkedModesCountOnlyInsideTheRoot)
{
    test::TempDir outside("modes-outside");
    test::TempDir dir("modes-links");
    test::writeFile(outside.path() / "secret/manifest.json", R"({"entry":"x.js"})");
    // _store itself is not listed because of its underscore, but it lies inside the root, so a
    // link to its inner folder is accepted as a mode.
    test::writeFile(dir.path() / "_store/inner/manifest.json", "{}");
    fs::create_directory_symlink(dir.path() / "_store/inner", dir.path() / "linked");
    fs::create_directory_symlink(outside.path() / "secret", dir.path() / "escape");
    // Resolved from the folder holding the link, this goes up one level and into the other
    // temporary folder, so it relies on both having the same parent. A relative target must be
    // refused just like the absolute one.
    fs::create_directory_symlink("../" + outside.path().filename().string() + "/secret", dir.path() / "relative");
    ModesService service(dir.path(), std::nullopt);
    const Json catalog = service.catalogJSON();
    EXPECT_EQ(folderNames(catalog), (std::vector<std::string>{"linked"}));
    // Looks through the whole catalog text, so nothing from the outside manifest may show up in
    // any field.
    EXPECT_EQ(catalog.dump().find("x.js"), std::string::npos);
}

TEST(ModesServiceCatalog, PerFolderLimitsAndErrors)
{
    test::TempDir dir("modes-limits");
    const auto root = dir.path();
    // An entry of 64 characters is accepted (inlined) and one of 65 is not (longEntry).
    const std::string entry64(64, 'e');
    auto manifestOf = [](const std::string& entry) { return R"({"entry":")" + entry + R"("})"; };
    // Builds a valid manifest of exactly the given size. The fixed start is 23 bytes and the end
    // 2, so 65536 needs 65511 fill characters. Sizes under 25 would make the unsigned subtraction
    // wrap around.
    auto padded = [](std::size_t size) {
        std::string text = R"({"entry":"m.js","pad":")";
        text.append(size - text.size() - 2, 'x');
        return text + "\"}";
    };

    test::writeFile(root / "noManifest/m.js", "x");
    test::writeFile(root / "realTarget.json", "{}");
    test::writeFile(root / "linkManifest/m.js", "x");
    // The target is a good manifest inside the root, yet a linked manifest still counts as
    // missing, unlike a linked mode folder.
    fs::create_symlink(root / "realTarget.json", root / "linkManifest/manifest.json");
    fs::create_directories(root / "dirManifest/manifest.json");
    test::writeFile(root / "manifest64k/manifest.json", padded(65536));
    // One byte over the limit, while manifest64k sits exactly on it and is still read.
    test::writeFile(root / "manifestOver/manifest.json", padded(65537));
    test::writeFile(root / "latin1/manifest.json", "{\"entry\":\"m.js\",\"name\":\"caf\xE9\"}");
    test::writeFile(root / "climb/manifest.json", manifestOf("../x.js"));
    test::writeFile(root / "longEntry/manifest.json", manifestOf(entry64 + "e"));
    test::writeFile(root / "arrayTop/manifest.json", R"(["m.js"])");
    test::writeFile(root / "notJSON/manifest.json", "{entry:");
    test::writeFile(root / "absentEntry/manifest.json", manifestOf("gone.js"));
    test::writeFile(root / "inlined/manifest.json", manifestOf(entry64));
    // 262144 bytes is the largest entry whose text is put in the catalog. One byte more, as in
    // tooBigToInline, and only its size is reported.
    test::writeFile(root / "inlined" / entry64, std::string(262144, 'a'));
    test::writeFile(root / "tooBigToInline/manifest.json", manifestOf("m.js"));
    test::writeFile(root / "tooBigToInline/m.js", std::string(262145, 'a'));
    test::writeFile(root / "binaryEntry/manifest.json", manifestOf("m.js"));
    // Not valid UTF-8, so the entry exists and has a size but its text is left out. Unlike a
    // manifest in the wrong encoding, this is not an error.
    test::writeFile(root / "binaryEntry/m.js", "\xFF\xFE");
    test::writeFile(root / "oversized/manifest.json", manifestOf("m.js"));
    // The manifest beside it is 16 bytes, so the package totals 26214401, one byte over 25 MB. The
    // atCap folder lands exactly on 26214400 and passes.
    sparseFile(root / "oversized/blob.bin", 26214401 - 16);
    test::writeFile(root / "atCap/manifest.json", manifestOf("m.js"));
    sparseFile(root / "atCap/blob.bin", 26214400 - 16);

    // The Json fields hold either a string or null, so the same comparison covers a value and its
    // absence.
    struct Case {
        std::string folder;
        Json error;
        bool hasManifestText;
        Json entry;
        bool entryExists;
        std::int64_t entryBytes;
        bool hasEntryText;
    };
    // A manifest that can be read but not used, such as broken JSON, an array at the top or an
    // entry that climbs out, is no folder error: its text is kept and the entry is null. Errors
    // are for a manifest that cannot be read and for a package over the cap.
    const Case cases[] = {
        {"noManifest", "manifest.json missing", false, nullptr, false, 0, false},
        {"linkManifest", "manifest.json missing", false, nullptr, false, 0, false},
        {"dirManifest", "manifest.json missing", false, nullptr, false, 0, false},
        {"manifest64k", nullptr, true, "m.js", false, 0, false},
        {"manifestOver", "manifest.json is over 64 KB", false, nullptr, false, 0, false},
        {"latin1", "manifest.json is not UTF-8", false, nullptr, false, 0, false},
        {"climb", nullptr, true, nullptr, false, 0, false},
        {"longEntry", nullptr, true, nullptr, false, 0, false},
        {"arrayTop", nullptr, true, nullptr, false, 0, false},
        {"notJSON", nullptr, true, nullptr, false, 0, false},
        {"absentEntry", nullptr, true, "gone.js", false, 0, false},
        {"inlined", nullptr, true, entry64, true, 262144, true},
        {"tooBigToInline", nullptr, true, "m.js", true, 262145, false},
        {"binaryEntry", nullptr, true, "m.js", true, 2, false},
        {"oversized", "package is over 25 MB", false, nullptr, false, 0, false},
        {"atCap", nullptr, true, "m.js", false, 0, false},
    };
    ModesService service(root, std::nullopt);
    const Json catalog = service.catalogJSON();
    for (const auto& c : cases) {
        const Json* entry = modeNamed(catalog, c.folder);
        // Folders with errors must still be listed. The check ends the test here because the
        // pointer is used on the next lines.
        ASSERT_NE(entry, nullptr) << c.folder;
        EXPECT_EQ((*entry)["error"], c.error) << c.folder;
        EXPECT_EQ((*entry)["manifestText"].is_string(), c.hasManifestText) << c.folder;
        EXPECT_EQ((*entry)["entry"], c.entry) << c.folder;
        EXPECT_EQ((*entry)["entryExists"], c.entryExists) << c.folder;
        EXPECT_EQ((*entry)["entryBytes"], c.entryBytes) << c.folder;
        EXPECT_EQ((*entry)["entryText"].is_string(), c.hasEntryText) << c.folder;
        // Folders with errors get an eight-character revision too.
        EXPECT_EQ((*entry)["rev"].get<std::string>().size(), 8u) << c.folder;
    }
    // Without a manifest the visible files are still added up: the single byte of m.js.
    EXPECT_EQ((*modeNamed(catalog, "noManifest"))["packageBytes"], 1);
    EXPECT_EQ((*modeNamed(catalog, "oversized"))["packageBytes"], 26214401);
    EXPECT_EQ((*modeNamed(catalog, "atCap"))["packageBytes"], 26214400);
}

TEST(ModesServiceCatalog, RevisionFollowsVisibleFilesAndFolderNames)
{
    test::TempDir dir("modes-touch");
    writeAt(dir.path() / "m/manifest.json", "{}");
    ModesService service(dir.path(), std::nullopt);
    const std::string first = service.catalogJSON()["rev"];

    // A hidden file must not move the revision, or editor swap files would set off reloads.
    writeAt(dir.path() / "m/.notes", "hidden");
    EXPECT_EQ(service.catalogJSON()["rev"], first);

    // Same bytes, modification time one millisecond later (123 becomes 124). That is the smallest
    // step the revision can see.
    writeAt(dir.path() / "m/manifest.json", "{}", fixedNanos + 1000000);
    const std::string touched = service.catalogJSON()["rev"];
    EXPECT_NE(touched, first);

    // Renaming leaves the files and their times alone, so only the folder name in the catalog hash
    // can make the difference.
    fs::rename(dir.path() / "m", dir.path() / "n");
    EXPECT_NE(service.catalogJSON()["rev"], touched);
}

TEST(ModesServiceCatalog, StatusIsReplacedWholeAndReadInOrder)
{
    ModesService service("/nonexistent-modes-root", std::nullopt);
    EXPECT_EQ(service.statusJSON(), (Json{{"available", false}, {"modes", Json::array()}}));
    // The new status has no "modes" key and the expected result has none either, so nothing of the
    // default is merged in.
    service.setStatus(Json{{"available", true}, {"extra", 1}});
    EXPECT_EQ(service.statusJSON(), (Json{{"available", true}, {"extra", 1}}));
}

// ---- Seeding, frames and live events ----

class ModesServiceLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log gets a folder of its own, so writing to it cannot raise events in the folder
        // being watched.
        logDir_ = std::make_unique<test::TempDir>("modes-log");
        AppLog::setShared(std::make_shared<AppLog>(logDir_->path()));
    }
    void TearDown() override { AppLog::setShared(nullptr); }

    std::string logText()
    {
        AppLog::shared()->flush();
        return test::readFile(AppLog::shared()->url());
    }

    // What the stream received so far, read from the test thread.
    struct Stream {
        // Guards frames, which the service may append to from its own thread while the test reads.
        std::mutex m;
        std::vector<std::string> frames;
        EventSink sink()
        {
            return [this](const std::string& frame) {
                std::lock_guard lock(m);
                frames.push_back(frame);
            };
        }
        // Returns a copy made under the lock, so the caller can index it while further frames
        // arrive.
        std::vector<std::string> get()
        {
            std::lock_guard lock(m);
            return frames;
        }
        // Waits (bounded) until at least n frames arrived.
        std::vector<std::string> waitFor(std::size_t n, std::chrono::milliseconds limit = 3000ms)
        {
            // Polls every 5 ms. On a timeout it returns what is there instead of failing, so the
            // caller has to check the size.
            const auto end = std::chrono::steady_clock::now() + limit;
            while (get().size() < n && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(5ms);
            }
            return get();
        }
    };

    std::unique_ptr<test::TempDir> logDir_;
};

TEST_F(ModesServiceLive, SeedsOnlyAFolderThatDidNotExist)
{
    test::TempDir examples("modes-examples");
    test::writeFile(examples.path() / "tunnel/manifest.json", R"({"entry":"main.js"})");
    test::writeFile(examples.path() / "tunnel/lib/a.js", "a");
    test::writeFile(examples.path() / "grid/manifest.json", "{}");
    // These follow the same naming rules as the catalog, so examples that would not be listed are
    // not copied either.
    for (const char* skipped : {".hidden/x", "_draft/x", "node_modules/x"}) {
        test::writeFile(examples.path() / skipped, "x");
    }
    test::writeFile(examples.path() / "README.txt", "plain file");
    test::TempDir dir("modes-seed");

    // Neither "new" nor "Modes" exists yet, so seeding has to create the parent as well.
    const auto fresh = dir.path() / "new/Modes";
    {
        ModesService service(fresh, examples.path());
        service.start();
        EXPECT_EQ(folderNames(service.catalogJSON()), (std::vector<std::string>{"grid", "tunnel"}));
    }
    EXPECT_TRUE(fs::exists(fresh / "tunnel/lib/a.js"));
    for (const char* name : {".hidden", "_draft", "node_modules", "README.txt"}) {
        EXPECT_FALSE(fs::exists(fresh / name)) << name;
    }
    EXPECT_NE(logText().find("modes: seeded examples into " + fresh.string()), std::string::npos);

    const auto existing = dir.path() / "existing";
    // The folder exists but is empty. Its existence alone stops the seeding, so a user who deleted
    // every mode does not get the examples back.
    fs::create_directories(existing);
    ModesService service(existing, examples.path());
    service.start();
    EXPECT_TRUE(fs::is_empty(existing));
    EXPECT_EQ(logText().find("modes: seeded examples into " + existing.string()), std::string::npos);
    // Watching starts even without seeding, and the line carries the revision of an empty catalog.
    EXPECT_NE(logText().find("modes: watching " + existing.string() + " (811c9dc5)"), std::string::npos);
}

TEST_F(ModesServiceLive, HelloThenReloadFramesByteForByte)
{
    test::TempDir dir("modes-frames");
    test::writeFile(dir.path() / "m/manifest.json", "{}");
    ModesService service(dir.path(), std::nullopt);
    service.start();
    const std::string rev = service.catalogJSON()["rev"];
    Stream stream;
    // Ids start at 1. The hello frame is sent within subscribe() itself, as the stream is read
    // below without waiting.
    EXPECT_EQ(service.subscribe(stream.sink()), 1);
    // An explicit reload broadcasts although the revision is unchanged. As the frames are
    // server-sent events, the blank line at the end is what completes each of them.
    service.reload();
    EXPECT_EQ(stream.get(), (std::vector<std::string>{"event: hello\ndata: {\"rev\":\"" + rev + "\"}\n\n",
                                                      "event: modes\ndata: {\"rev\":\"" + rev + "\"}\n\n"}));
    EXPECT_NE(logText().find("modes: reload broadcast " + rev), std::string::npos);
    service.unsubscribe(1);
    // An id that was never given out is ignored.
    service.unsubscribe(42);
    service.reload();
    EXPECT_EQ(stream.get().size(), 2u);
}

TEST_F(ModesServiceLive, FileChangesReachTheStream)
{
    test::TempDir dir("modes-live");
    test::writeFile(dir.path() / "keep/manifest.json", "{}");
    test::writeFile(dir.path() / "gone/manifest.json", "{}");
    fs::create_directories(dir.path() / "_private");
    ModesService service(dir.path(), std::nullopt);
    service.start();
    Stream stream;
    service.subscribe(stream.sink());
    // The hello frame from subscribe() is already there, so the count starts at one.
    std::size_t seen = 1;
    // Scans the folder again on each call, so it gives the frame for the files as they are at that
    // moment.
    auto modesFrameOf = [&] { return ModeCatalog::modesFrame(service.catalogJSON()["rev"].get<std::string>()); };

    struct Step {
        std::string what;
        std::function<void()> change;
        bool frame;
    };
    // The steps run in order on the same folders and build on each other: the file step needs
    // keep/sub from the step before, which shows that a folder made while watching is watched too.
    // An empty folder adds no file to the revision and so gives no frame.
    const Step steps[] = {
        {"mode deleted", [&] { fs::remove_all(dir.path() / "gone"); }, true},
        {"hidden file", [&] { test::writeFile(dir.path() / "keep/.swap", "x"); }, false},
        {"touch -m", [&] { ::utimensat(AT_FDCWD, (dir.path() / "keep/manifest.json").c_str(), nullptr, 0); }, true},
        {"new folder", [&] { fs::create_directories(dir.path() / "keep/sub"); }, false},
        {"file in the new folder", [&] { test::writeFile(dir.path() / "keep/sub/x.js", "x"); }, true},
        {"new mode", [&] { test::writeFile(dir.path() / "fresh/manifest.json", "{}"); }, true},
    };
    for (const auto& step : steps) {
        const std::string before = logText();
        step.change();
        if (step.frame) {
            auto frames = stream.waitFor(seen + 1);
            ASSERT_EQ(frames.size(), seen + 1) << step.what;
            // Later events of a burst may still arrive; the first one carries a new revision.
            std::this_thread::sleep_for(300ms);
            frames = stream.get();
            // Only the last frame is compared. Frames sent in the middle of a burst may carry a
            // revision that is already out of date.
            EXPECT_EQ(frames.back(), modesFrameOf()) << step.what;
            // Takes in any extra frames of the burst, so they are not mistaken for the answer to
            // the next step.
            seen = frames.size();
        } else {
            std::this_thread::sleep_for(400ms); // the coalescing window and a rescan
            EXPECT_EQ(stream.get().size(), seen) << step.what;
        }
    }
    EXPECT_NE(logText().find("modes: catalog "), std::string::npos);
}

TEST_F(ModesServiceLive, RootRemovedAndMadeAgainIsWatchedAgain)
{
    test::TempDir dir("modes-reroot");
    // The root is a folder below the temporary one, so it can be deleted while its parent stays.
    const auto root = dir.path() / "Modes";
    test::writeFile(root / "m/manifest.json", "{}");
    ModesService service(root, std::nullopt);
    service.start();
    Stream stream;
    service.subscribe(stream.sink());

    fs::remove_all(root);
    auto frames = stream.waitFor(2);
    // Deleting the tree is several file system changes and may give more than one frame, hence at
    // least two, counting hello.
    ASSERT_GE(frames.size(), 2u);
    std::this_thread::sleep_for(300ms);
    // After the pause the last frame must describe a missing root, which has the same revision as
    // an empty one.
    EXPECT_EQ(stream.get().back(), ModeCatalog::modesFrame("811c9dc5"));

    // Counted after the removal has settled, so a late frame from it does not pass for news of the
    // new root.
    const std::size_t seen = stream.get().size();
    fs::create_directories(root);
    std::this_thread::sleep_for(300ms); // the new root's watch is in place
    test::writeFile(root / "back/manifest.json", "{}");
    frames = stream.waitFor(seen + 1);
    ASSERT_GT(frames.size(), seen);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stream.get().back(), ModeCatalog::modesFrame(service.catalogJSON()["rev"].get<std::string>()));
    // Rules out a last frame that still describes the empty root, so the file written after the
    // root came back was really seen.
    EXPECT_NE(stream.get().back(), ModeCatalog::modesFrame("811c9dc5"));
}

TEST_F(ModesServiceLive, HeartbeatIsSharedAndStartsAtStart)
{
    test::TempDir dir("modes-ping");
    // The third argument is the heartbeat interval, made short so that the test need not wait
    // long.
    ModesService service(dir.path(), std::nullopt, 300ms);
    service.start();
    // Subscribing 100 ms into the interval leaves about 200 ms to the first ping, since the beat
    // runs from start() and not from each subscription.
    std::this_thread::sleep_for(100ms);
    Stream stream;
    service.subscribe(stream.sink());
    const auto frames = stream.waitFor(2);
    // Exactly two: the wait polls every 5 ms and the following ping is a whole interval away.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], ModeCatalog::helloFrame("811c9dc5"));
    // A line starting with a colon is a comment in server-sent events. It keeps the connection
    // busy without raising an event in the page.
    EXPECT_EQ(frames[1], ": ping\n\n");
}

} // namespace
