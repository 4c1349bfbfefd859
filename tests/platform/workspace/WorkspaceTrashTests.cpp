#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/workspace/Workspace.hpp"
#include "support/Files.hpp"

namespace tazu {
namespace {

// Each test runs in its own process, so the Trash location is read from this test's data folder.
TEST(WorkspaceTrash, MovesTheFileIntoTheUsersTrashOrKeepsItWithAReason)
{
    test::TempDir root("workspace-trash");
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    auto file = root.path() / "take.mp4";
    test::writeFile(file, "frames");

    std::string error;
    ASSERT_TRUE(Workspace::moveToTrash(file, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(test::readFile(root.path() / "data/Trash/files/take.mp4"), "frames");
    EXPECT_TRUE(std::filesystem::exists(root.path() / "data/Trash/info/take.mp4.trashinfo"));

    EXPECT_FALSE(Workspace::moveToTrash(root.path() / "missing.mp4", &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace tazu
