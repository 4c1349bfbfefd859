// The inotify folder watcher on real folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/watch/FolderWatcher.hpp"
#include "support/Files.hpp"

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls every 5 ms, since the watcher's work arrives on another thread. The condition is tested
// once more after the loop, so one that came true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Keeps the watcher on its queue: it is made, asked and destroyed there through sync, while the
// test runs on its own thread. The report count is atomic because the callback raises it while the
// test reads it.
struct Watched {
    SerialQueue q{"tazu.test.watch"};
    std::atomic<int> reports{0};
    std::unique_ptr<FolderWatcher> watcher;

    explicit Watched(const fs::path& root)
    {
        q.sync([&] {
            watcher = std::make_unique<FolderWatcher>(q, root, [this] { ++reports; });
            EXPECT_TRUE(watcher->start());
        });
    }
    ~Watched()
    {
        // The watcher goes first, while the queue it was given and the counter its callback raises
        // still exist.
        q.sync([&] { watcher.reset(); });
    }
    std::size_t watchCount()
    {
        return q.sync([&] { return watcher->watchCount(); });
    }
};

TEST(FolderWatcher, WatchesEveryRealFolderButFollowsNoLink)
{
    test::TempDir outside("watch-outside");
    test::TempDir dir("watch-tree");
    // Each path makes two folders, and names starting with a dot or an underscore count like the
    // others.
    for (const char* folder : {".git/objects", "_store/inner", "mode/lib"}) {
        fs::create_directories(dir.path() / folder);
    }
    fs::create_directory_symlink(outside.path(), dir.path() / "escape");
    Watched watched(dir.path());
    EXPECT_EQ(watched.watchCount(), 7u); // the root and six folders, nothing behind the link
}

TEST(FolderWatcher, NewFoldersGetWatchesAndChangesInThemAreSeen)
{
    test::TempDir dir("watch-new");
    Watched watched(dir.path());
    fs::create_directories(dir.path() / "a/b/c");
    // The root, a, a/b and a/b/c make four. The nested folders may exist before a has its watch,
    // so they must be found even then.
    ASSERT_TRUE(waitUntil([&] { return watched.watchCount() == 4u; }));
    const int before = watched.reports;
    std::this_thread::sleep_for(300ms); // past the coalescing window
    test::writeFile(dir.path() / "a/b/c/file.js", "x");
    EXPECT_TRUE(waitUntil([&] { return watched.reports > before; }));
}

TEST(FolderWatcher, ABurstIsReportedAtOnceThenGathered)
{
    test::TempDir dir("watch-burst");
    Watched watched(dir.path());
    for (int i = 0; i < 50; ++i) {
        test::writeFile(dir.path() / ("f" + std::to_string(i)), "x");
    }
    ASSERT_TRUE(waitUntil([&] { return watched.reports >= 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(watched.reports.load(), 10); // 200 events, a handful of reports
}

TEST(FolderWatcher, TheRootMadeAgainIsWatchedAgain)
{
    test::TempDir dir("watch-reroot");
    const auto root = dir.path() / "Modes";
    fs::create_directories(root / "m");
    Watched watched(root);
    fs::remove_all(root);
    // The old tree also had two watches, for the root and m. Without this wait for zero, the last
    // check could pass on those.
    ASSERT_TRUE(waitUntil([&] { return watched.watchCount() == 0u; }));
    fs::create_directories(root / "n");
    EXPECT_TRUE(waitUntil([&] { return watched.watchCount() == 2u; }));
}

} // namespace
