// Writing a file whole under its name: a reader finds the old bytes or the new ones, a link under the
// name is replaced rather than followed, and a write that fails leaves the old file and no sibling.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "platform/folders/ReplaceFile.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/Files.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

// Writes through ReplaceFile into real temporary folders, then checks the returned error, the
// bytes under the name and the folder's listing. An empty optional means the write went through; a
// value carries the error text. The mode helper uses lstat, so a link left under the name would
// report its own bits and not its target's, and a failed lookup gives 0, which matches no mode
// asked for here.
mode_t permissionsOf(const fs::path& file)
{
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(ReplaceFile, ReplacesALinkUnderTheNameWithTheModeAskedAndLeavesNoSibling)
{
    test::TempDir folder("replace");
    folder.write("elsewhere.txt", "not ours");
    fs::create_symlink(folder.path() / "elsewhere.txt", folder.path() / "settings.json");

    EXPECT_EQ(ReplaceFile{}.write(folder.path() / "settings.json", "{}"), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(folder.path() / "settings.json"));
    EXPECT_EQ(test::readFile(folder.path() / "settings.json"), "{}");
    // A write that followed the link would have put {} here.
    EXPECT_EQ(test::readFile(folder.path() / "elsewhere.txt"), "not ours");
    EXPECT_EQ(permissionsOf(folder.path() / "settings.json"), 0644u);

    EXPECT_EQ((ReplaceFile{{}, 0600, true}.write(folder.path() / "settings.json", "{\"a\": 1}")), std::nullopt);
    EXPECT_EQ(test::readFile(folder.path() / "settings.json"), "{\"a\": 1}");
    EXPECT_EQ(permissionsOf(folder.path() / "settings.json"), 0600u);
    // The listing is compared whole, so a temporary left by either write would show as a third
    // name.
    EXPECT_EQ(test::namesIn(folder.path()), (std::vector<std::string>{"elsewhere.txt", "settings.json"}));
}

TEST(ReplaceFile, AWriteTheDiskRefusesKeepsTheOldFileAndRemovesItsSibling)
{
    test::TempDir folder("replace-full");
    folder.write("show.json", "old");
    // Past the limit write() fails with EFBIG instead of ending the process.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    std::optional<std::string> error;
    {
        test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.applied());
        // 8192 bytes are twice the 4096-byte limit, so the write cannot complete.
        error = ReplaceFile{{}, 0644, true}.write(folder.path() / "show.json", std::string(8192, 'x'));
    }
    ::signal(SIGXFSZ, previous);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "File too large");
    EXPECT_EQ(test::readFile(folder.path() / "show.json"), "old");
    EXPECT_EQ(test::namesIn(folder.path()), (std::vector<std::string>{"show.json"}));
}

TEST(ReplaceFile, ANamedSiblingIsMadeOnlyWhereNothingIs)
{
    test::TempDir folder("replace-named");
    folder.write("show.json", "old");
    folder.write(".show.json.tmp.1", "someone else's");

    // The first member names the sibling; the tests above leave it empty.
    const ReplaceFile taken{folder.path() / ".show.json.tmp.1", 0644, true};
    // A value is an error: the sibling's name is taken, so neither existing file may change.
    EXPECT_TRUE(taken.write(folder.path() / "show.json", "new"));
    EXPECT_EQ(test::readFile(folder.path() / ".show.json.tmp.1"), "someone else's");
    EXPECT_EQ(test::readFile(folder.path() / "show.json"), "old");

    const ReplaceFile fresh{folder.path() / ".show.json.tmp.2", 0644, true};
    EXPECT_EQ(fresh.write(folder.path() / "show.json", "new"), std::nullopt);
    EXPECT_EQ(test::readFile(folder.path() / "show.json"), "new");
    EXPECT_FALSE(fs::exists(folder.path() / ".show.json.tmp.2"));
}

} // namespace
