/*
 * Runs the show-state store against real files and checks when it writes, what it writes and what
 * survives a failure. Updates are delayed and merged, and each write goes to a temporary sibling
 * that is then renamed over the state file, so a reader finds either the old state or the new one.
 * Marking a clean exit writes at once and then seals the file until the mark is lifted. The crash
 * case starts this same test program again as a child that the kernel kills during a write.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/showstate/ShowStatePersistence.hpp"
#include "support/Files.hpp"

// The list of environment variables, declared by hand so that it can be copied for the child
// process.
extern char** environ;

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::readFile;

// The time is fixed by default, so two snapshots of the same mode encode to the same bytes and can
// be compared with the file directly. A test can pass NaN to get a state that cannot be encoded.
ShowStateSnapshot snapshot(const std::string& mode, double at = 1700000000)
{
    ShowStateSnapshot s;
    s.mode = mode;
    s.updatedAt = at;
    return s;
}

// Counts the files named like the store's temporaries: a dot, the file's name and ".tmp.". The
// parent folder has to exist, or the iterator throws.
int tempSiblings(const fs::path& file)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        n += e.path().filename().string().starts_with("." + file.filename().string() + ".tmp.");
    }
    return n;
}

// Waits (bounded) for a condition checked every few milliseconds.
template <typename F> bool eventually(F&& done, std::chrono::milliseconds limit = 3000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return done();
}

TEST(ShowStatePersistence, BurstOfUpdatesGivesOneWriteOfTheLast)
{
    auto file = test::freshFolder("showstate-burst") / "a" / "b" / "show-state.json"; // folders made on the first write
    ShowStatePersistence store(file, 0.35);
    auto start = std::chrono::steady_clock::now();
    store.update(snapshot("one"), false);
    store.update(snapshot("two"), false);
    store.update(snapshot("three"), false);
    // Well inside the delay of 350 ms, so nothing may be written yet, not even the folders.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(store.writeCount(), 0);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(eventually([&] { return store.writeCount() == 1; }));
    // The limit is 10 ms below the delay to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 340ms);
    // Longer than another full delay, so a second write scheduled by one of the earlier updates
    // would show up in the count.
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(store.writeCount(), 1);
    EXPECT_EQ(readFile(file), *snapshot("three").jsonData());
    EXPECT_EQ(tempSiblings(file), 0);
}

TEST(ShowStatePersistence, ImmediateUpdateOvertakesScheduledWrite)
{
    auto file = test::freshFolder("showstate-immediate") / "show-state.json";
    ShowStatePersistence store(file, 0.2);
    store.update(snapshot("later"), false);
    store.update(snapshot("now"), true);
    ASSERT_TRUE(eventually([&] { return store.writeCount() == 1; }));
    EXPECT_EQ(readFile(file), *snapshot("now").jsonData());
    // Twice the delay of the first update. Had its write not been dropped, it would run now and
    // put the older state back.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(store.writeCount(), 1);
}

TEST(ShowStatePersistence, DebounceFloor)
{
    // NaN compares false with every number, so a simple "less than the floor" test would let it
    // through. All three values must end at 0.01 seconds.
    for (double given : {0.0, -3.0, std::nan("")}) {
        ShowStatePersistence store(test::freshFolder("showstate-floor") / "s.json", given);
        EXPECT_DOUBLE_EQ(store.debounceInterval(), 0.01);
    }
}

TEST(ShowStatePersistence, NothingStoredMeansNothingWritten)
{
    auto file = test::freshFolder("showstate-empty") / "show-state.json";
    ShowStatePersistence store(file, 0.35);
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(store.current());
    // Marking needs a state to mark. With none in memory or on disk it must not invent one, and
    // flush has nothing to write either.
    store.markCleanExit(true);
    store.flush();
    EXPECT_EQ(store.writeCount(), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST(ShowStatePersistence, CleanExitMarksTheFilesStateAndServesFromMemory)
{
    auto file = test::freshFolder("showstate-clean") / "show-state.json";
    {
        ShowStatePersistence crashedRun(file, 0.35);
        crashedRun.updateSync(snapshot("crashy"));
    } // no markCleanExit: the next launch sees an unclean exit
    ShowStatePersistence store(file, 0.35);
    // The constructor does not publish what is on disk: current() stays empty until load() has
    // read the file.
    EXPECT_FALSE(store.current());
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->cleanExit);
    EXPECT_EQ(loaded->mode, "crashy");

    // This store has neither loaded nor received a state, so the mark has to fetch it from the
    // file first. The mode survives and only the mark and the time change.
    ShowStatePersistence quitting(file, 0.35);
    double before = ShowStatePersistence::now();
    quitting.markCleanExit(true);
    // The count is read straight after the call, so the mark must be written before markCleanExit
    // returns.
    EXPECT_EQ(quitting.writeCount(), 1);
    auto onDisk = ShowStateSnapshot::decode(readFile(file));
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(onDisk->cleanExit);
    EXPECT_EQ(onDisk->mode, "crashy");
    EXPECT_GE(onDisk->updatedAt, before);
    // With the file gone, only the copy in memory can answer the next load.
    fs::remove(file);
    ASSERT_TRUE(quitting.load()); // from memory now
    EXPECT_TRUE(quitting.load()->cleanExit);
}

TEST(ShowStatePersistence, FlushRewritesTheLatestState)
{
    auto file = test::freshFolder("showstate-flush") / "show-state.json";
    ShowStatePersistence store(file, 5.0);
    store.update(snapshot("pending"), false);
    store.flush(); // the pending write happens now, not in 5 s
    EXPECT_EQ(store.writeCount(), 1);
    EXPECT_EQ(readFile(file), *snapshot("pending").jsonData());
    // Nothing has changed since the last write, yet flush writes again: it saves the latest state,
    // not just a pending one.
    store.flush();
    EXPECT_EQ(store.writeCount(), 2);
}

TEST(ShowStatePersistence, FailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    auto dir = test::freshFolder("showstate-failed");
    auto file = dir / "show-state.json";
    ShowStatePersistence store(file, 0.35);
    store.updateSync(snapshot("good"));
    ASSERT_EQ(store.writeCount(), 1);
    // A folder in the way makes the rename fail.
    auto blocked = dir / "blocked.json";
    // A file cannot be renamed over a folder, so the write fails at its last step, when the
    // temporary already exists. It must be removed and the write left uncounted.
    fs::create_directories(blocked / "inside");
    ShowStatePersistence blockedStore(blocked, 0.35);
    blockedStore.updateSync(snapshot("lost"));
    EXPECT_EQ(blockedStore.writeCount(), 0);
    EXPECT_EQ(tempSiblings(blocked), 0);
    // An unencodable state writes nothing.
    store.updateSync(snapshot("bad", std::nan("")));
    // JSON has no form for NaN, so encoding fails before any file is touched and the good state
    // stays.
    EXPECT_EQ(store.writeCount(), 1);
    EXPECT_EQ(readFile(file), *snapshot("good").jsonData());
}

TEST(ShowStatePersistence, StaleTemporaryFromACrashIsHarmless)
{
    auto file = test::freshFolder("showstate-stale") / "show-state.json";
    ShowStatePersistence first(file, 0.35);
    first.updateSync(snapshot("kept"));
    // The text stops in the middle of a key, as an interrupted write would leave it. Loading must
    // read the real file and never take this one for it.
    std::ofstream(file.parent_path() / ".show-state.json.tmp.00000000-0000-4000-8000-000000000000")
        << R"({"cleanExit":false,"dyn)";
    ShowStatePersistence next(file, 0.35);
    ASSERT_TRUE(next.load());
    EXPECT_EQ(next.load()->mode, "kept");
    next.updateSync(snapshot("newer"));
    EXPECT_EQ(ShowStateSnapshot::decode(readFile(file))->mode, "newer");
}

// Child side of the crash test: a file-size limit smaller than the state makes the kernel kill the
// process (SIGXFSZ) in the middle of writing the file, the way a crash or power cut would.
TEST(ShowStatePersistence, CrashChildWriter)
{
    // In an ordinary run the variable is not set and the test skips itself. Without this guard the
    // size limit below would kill the main test process.
    const char* path = std::getenv("TAZU_SHOWSTATE_CRASH_FILE");
    if (!path) {
        GTEST_SKIP() << "runs only as the child of CrashDuringWriteLeavesTheOldFileWhole";
    }
    ShowStatePersistence store(path, 0.35);
    ShowStateSnapshot big = snapshot("big");
    // The text is 4 MiB against a limit of 1 MiB, so the write always crosses the limit before it
    // is done.
    big.dynamics["blob"] = JSONValue::makeString(std::string(4 << 20, 'x'));
    rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Not expected to return. If it does, the child ends normally and the parent's check for the
    // signal fails.
    store.updateSync(big);
}

TEST(ShowStatePersistence, CrashDuringWriteLeavesTheOldFileWhole)
{
    auto file = test::freshFolder("showstate-crash") / "show-state.json";
    {
        ShowStatePersistence store(file, 0.35);
        store.updateSync(snapshot("old"));
    }
    // The link leads to the running program itself, so the child is the same binary whatever its
    // path.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string env = "TAZU_SHOWSTATE_CRASH_FILE=" + file.string();
    std::string filter = "--gtest_filter=ShowStatePersistence.CrashChildWriter";
    char* argv[] = {self.data(), filter.data(), nullptr};
    // The variable goes only into the child's copy of the environment. Both arrays hold pointers
    // into local strings, which must stay alive until the spawn, and both end with a null pointer.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(env.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns an error number directly, so success is 0 and errno is not consulted.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Any other ending, such as a normal exit or another signal, would mean that the write was not
    // interrupted and that the checks below prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the child was not killed mid-write";

    EXPECT_EQ(readFile(file), *snapshot("old").jsonData());
    EXPECT_EQ(tempSiblings(file), 1); // the half-written temporary the crash left behind
    ShowStatePersistence next(file, 0.35);
    ASSERT_TRUE(next.load());
    EXPECT_EQ(next.load()->mode, "old");
    // The store has to work again after the crash, not just read the old state.
    next.updateSync(snapshot("after"));
    EXPECT_EQ(ShowStateSnapshot::decode(readFile(file))->mode, "after");
}

TEST(ShowStatePersistence, StartRemovesStaleTemporariesButNeverTheFileOrOtherNames)
{
    auto dir = test::freshFolder("showstate-sweep");
    auto file = dir / "show-state.json";
    {
        ShowStatePersistence first(file, 0.35);
        first.updateSync(snapshot("kept"));
    }
    // These two have the form the store gives its temporaries: its own file name followed by an
    // upper-case UUID.
    const std::string stale[] = {".show-state.json.tmp.00000000-0000-4000-8000-000000000000",
                                 ".show-state.json.tmp.8F2C91AA-1B3D-4E5F-9A0B-C1D2E3F4A5B6"};
    const std::string foreign[] = {
        ".show-state.json.tmp.not-a-uuid",
        ".show-state.json.tmp.8f2c91aa-1b3d-4e5f-9a0b-c1d2e3f4a5b6", // not the upper-case form we write
        ".other.json.tmp.00000000-0000-4000-8000-000000000000",
        "show-state.json.bak",
    };
    for (const auto& name : stale) {
        std::ofstream(dir / name) << R"({"mode":"half)";
    }
    for (const auto& name : foreign) {
        std::ofstream(dir / name) << "x";
    }
    // A link under a temporary's name is left alone, and so is what it points at.
    auto linkName = dir / ".show-state.json.tmp.11111111-2222-4333-8444-555555555555";
    // The link points at the state file itself, so a sweep that followed links would destroy the
    // very state it should keep.
    fs::create_symlink(file, linkName);

    ShowStatePersistence next(file, 0.35);
    ASSERT_TRUE(next.load()); // runs after the sweep on the store's queue
    EXPECT_EQ(next.load()->mode, "kept");
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : foreign) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    // is_symlink looks at the link itself, whereas exists would follow it and say nothing about a
    // link whose target was gone.
    EXPECT_TRUE(fs::is_symlink(linkName));
    EXPECT_EQ(ShowStateSnapshot::decode(readFile(file))->mode, "kept");
}

TEST(ShowStatePersistence, AfterTheCleanExitMarkNoUpdateWritesTheFileAgain)
{
    auto file = test::freshFolder("showstate-sealed") / "show-state.json";
    ShowStatePersistence store(file, 0.05);
    // This update is still waiting when the mark is set. The mark takes it along, so "before" is
    // saved with the mark and its own write must not come later.
    store.update(snapshot("before"), false);
    store.markCleanExit(true);
    auto marked = readFile(file);
    auto writes = store.writeCount();
    ASSERT_TRUE(ShowStateSnapshot::decode(marked)->cleanExit);

    // Each way of writing is tried once: immediate, delayed, synchronous, flush and a second mark.
    // Even markCleanExit(false) does not break the seal.
    store.update(snapshot("late"), true);
    store.update(snapshot("later"), false);
    store.updateSync(snapshot("latest"));
    store.flush();
    store.markCleanExit(false);
    std::this_thread::sleep_for(200ms); // past the debounce of the delayed update
    EXPECT_EQ(store.writeCount(), writes);
    EXPECT_EQ(readFile(file), marked);
    // The refused updates do not show in current() either, so memory and file agree while the mark
    // holds.
    EXPECT_EQ(store.current()->mode, "before");
    EXPECT_TRUE(store.current()->cleanExit);
}

// The relaunch the clean mark was made for did not come: the run goes on and is saved again, from
// the latest state sent while the mark held.
TEST(ShowStatePersistence, LiftingTheCleanExitMarkSavesTheRunAgain)
{
    auto file = test::freshFolder("showstate-lifted") / "show-state.json";
    ShowStatePersistence store(file, 0.05);
    store.updateSync(snapshot("before"));
    store.markCleanExit(true);
    store.update(snapshot("sealed"), true); // not written
    EXPECT_EQ(ShowStateSnapshot::decode(readFile(file))->mode, "before");

    // The lift writes before it returns, since the file is read right after it. The state refused
    // under the mark was remembered and is what gets saved now.
    store.liftCleanExitMark();
    auto lifted = ShowStateSnapshot::decode(readFile(file));
    ASSERT_TRUE(lifted);
    EXPECT_FALSE(lifted->cleanExit);
    EXPECT_EQ(lifted->mode, "sealed");

    store.update(snapshot("later"), true);
    // Flushing makes sure that the update has reached the disk before the file is read.
    store.flush();
    auto later = ShowStateSnapshot::decode(readFile(file));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->mode, "later");
    EXPECT_FALSE(later->cleanExit);

    const auto writes = store.writeCount();
    // A second store on the same file that never set a mark. Lifting must then write nothing, or
    // it could overwrite the state with one it does not own.
    ShowStatePersistence unsealed(file, 0.05);
    unsealed.liftCleanExitMark(); // without a mark: nothing to take back
    EXPECT_EQ(unsealed.writeCount(), 0);
    EXPECT_EQ(store.writeCount(), writes);
}

} // namespace
