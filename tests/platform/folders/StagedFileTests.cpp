// Staged result files: a file this process still writes survives a clean-up, one whose writer was
// killed does not, and putting a finished file in place never replaces what is there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/folders/StagedFile.hpp"
#include "support/Files.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

// Takes staged files through their life in real temporary folders: create makes one under a
// prefixed name, publish puts it under a free final name, and destroying the object unpublished
// removes it. The clean-up must tell a living writer's file from a dead one's, so the first test
// makes both, the dead one in a forked child. A failed create gives an empty result and puts its
// reason in the string passed in.
TEST(StagedFile, ACleanUpKeepsWhatAWriterHoldsAndRemovesWhatAKilledOneLeft)
{
    test::TempDir folder("staged");
    std::string why;
    auto live = StagedFile::create(folder.path(), "live.mp4", &why);
    ASSERT_TRUE(live) << why;
    EXPECT_TRUE(live->path().filename().string().starts_with(StagedFile::prefix));

    // A writer in another process, killed while its file was staged.
    const pid_t child = ::fork();
    if (child == 0) {
        std::string ignored;
        // SIGKILL runs no destructors, so this file stays behind.
        auto dead = StagedFile::create(folder.path(), "dead.mp4", &ignored);
        ::kill(::getpid(), SIGKILL);
        std::_Exit(1);
    }
    int status = 0;
    // Waiting for the child ensures that it has ended before the clean-up looks at its file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(test::namesIn(folder.path()).size(), 2u);

    test::writeFile(folder.path() / ".tazu-partial-not-ours", "a name that only looks alike");
    // Of the three names now present, only the killed child's may go.
    EXPECT_EQ(StagedFile::removeLeftovers(folder.path()), 1);
    EXPECT_EQ(test::namesIn(folder.path()),
              (std::vector<std::string>{live->path().filename().string(), ".tazu-partial-not-ours"}));
}

TEST(StagedFile, PublishingTakesTheNextFreeNameAndDiscardingLeavesNothing)
{
    test::TempDir folder("staged");
    test::writeFile(folder.path() / "take.wav", "older");
    std::string why;
    auto staged = StagedFile::create(folder.path(), "take.wav", &why);
    ASSERT_TRUE(staged);
    test::writeFile(staged->path(), "newer");
    // take.wav exists, so the number goes before the extension.
    EXPECT_EQ(staged->publish(&why), folder.path() / "take-2.wav");
    EXPECT_EQ(test::readFile(folder.path() / "take.wav"), "older");
    EXPECT_EQ(test::readFile(folder.path() / "take-2.wav"), "newer");

    auto abandoned = StagedFile::create(folder.path(), "gone.wav", &why);
    ASSERT_TRUE(abandoned);
    abandoned.reset();
    EXPECT_EQ(test::namesIn(folder.path()), (std::vector<std::string>{"take-2.wav", "take.wav"}));

    // 300 bytes exceed the 255 that common Linux file systems allow in a name.
    EXPECT_FALSE(StagedFile::create(folder.path(), std::string(300, 'x'), &why));
    EXPECT_EQ(why, std::strerror(ENAMETOOLONG));
    EXPECT_FALSE(StagedFile::create(folder.path() / "missing", "a.wav", &why));
}

} // namespace
