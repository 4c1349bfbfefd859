// The staged install cut off by kill -9 in a process of its own: whatever the moment, the
// destination holds one whole tree, and the next start finds what was left at a staging name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/archive/StagedInstall.hpp"
#include "support/Files.hpp"

namespace tazu {
namespace {

constexpr const char* prefix = ".stage-";

bool isStagingName(const std::string& name)
{
    return name.starts_with(prefix);
}

enum class CrashPoint { whileFilling, afterFilling, afterSwap };

// In a child: stages a new tree, reaches the crash point, tells the parent, and waits to be killed.
[[noreturn]] void installUntil(CrashPoint point, const std::filesystem::path& parent,
                               const std::filesystem::path& destination, int ready)
{
    auto staging = StagedInstall::stage(parent, prefix, StagedInstall::removeTree);
    if (!staging.install) {
        ::_exit(2);
    }
    const auto& folder = staging.install->folder();
    test::writeFile(folder / "bin" / "tazu", "new program");
    if (point != CrashPoint::whileFilling) {
        test::writeFile(folder / "share" / "tazu" / "data", "new data");
    }
    if (point == CrashPoint::afterSwap && staging.install->swapInto(destination)) {
        ::_exit(3);
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(ready, &byte, 1);
    for (;;) {
        ::pause();
    }
}

TEST(StagedInstall, AKillAtAnyStepLeavesAWholeTreeInPlace)
{
    struct Row {
        CrashPoint point;
        const char* name;
        std::string program; // at the destination after the kill
        std::string data;
        std::string leftoverProgram; // at the staging name
    };
    const Row rows[] = {
        {CrashPoint::whileFilling, "while filling", "old program", "old data", "new program"},
        {CrashPoint::afterFilling, "between staging and swap", "old program", "old data", "new program"},
        {CrashPoint::afterSwap, "between swap and removal", "new program", "new data", "old program"},
    };
    for (const auto& row : rows) {
        test::TempDir dir("staged-install");
        const auto destination = dir.path() / "tazu";
        test::writeFile(destination / "bin" / "tazu", "old program");
        test::writeFile(destination / "share" / "tazu" / "data", "old data");

        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            installUntil(row.point, dir.path(), destination, pipe[1]);
        }
        ::close(pipe[1]);
        char byte = 0;
        const ssize_t got = ::read(pipe[0], &byte, 1);
        ::close(pipe[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_EQ(got, 1) << row.name << ": the child ended early, status " << status;

        EXPECT_EQ(test::readFile(destination / "bin" / "tazu"), row.program) << row.name;
        EXPECT_EQ(test::readFile(destination / "share" / "tazu" / "data"), row.data) << row.name;
        const auto leftovers = StagedInstall::leftovers(dir.path(), isStagingName);
        ASSERT_EQ(leftovers.size(), 1u) << row.name;
        EXPECT_EQ(test::readFile(leftovers[0] / "bin" / "tazu"), row.leftoverProgram) << row.name;

        // The next start removes the leftover and nothing else.
        StagedInstall::removeTree(leftovers[0]);
        EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"tazu"}) << row.name;
    }
}

} // namespace
} // namespace tazu
