// Opening a file to read: only a regular file opens, and nothing under the name can hold the caller in
// open() (a FIFO with no writer would block a plain open forever).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/folders/ReadOnlyFile.hpp"
#include "support/Files.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

// Each row opens one name and checks three separate answers: whether it opened, whether it was the
// wrong kind of file, and the system's error number.
TEST(ReadOnlyFile, OpensOnlyRegularFilesAndNeverWaitsOnAFIFO)
{
    test::TempDir folder("readonly");
    folder.write("notes.txt", "twelve bytes");
    fs::create_directory(folder.path() / "folder");
    // Nobody opens this FIFO for writing, so a blocking open would hang the test here.
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(folder.path() / "notes.txt", folder.path() / "link.txt");

    struct Case {
        const char* name;
        ReadOnlyFile::Links links;
        bool opens;
        bool notRegular;
        int error;
    };
    // A refused link fails with ELOOP and is not reported as the wrong kind. A FIFO is the
    // reverse: no system call failed, so its error is 0 and only notRegular tells. A folder sets
    // both.
    const Case cases[] = {
        {"notes.txt", ReadOnlyFile::Links::refuse, true, false, 0},
        {"link.txt", ReadOnlyFile::Links::follow, true, false, 0},
        {"link.txt", ReadOnlyFile::Links::refuse, false, false, ELOOP},
        {"folder", ReadOnlyFile::Links::follow, false, true, EISDIR},
        {"fifo", ReadOnlyFile::Links::follow, false, true, 0},
        {"missing", ReadOnlyFile::Links::follow, false, false, ENOENT},
    };
    for (const auto& c : cases) {
        auto opened = ReadOnlyFile::open(folder.path() / c.name, c.links);
        EXPECT_EQ(opened.isOpen(), c.opens) << c.name;
        EXPECT_EQ(opened.notRegular(), c.notRegular) << c.name;
        EXPECT_EQ(opened.error(), c.error) << c.name;
        if (c.opens) {
            EXPECT_EQ(opened.size(), 12) << c.name;
            EXPECT_EQ(opened.readAll(), "twelve bytes") << c.name;
        }
    }
    // With no error number to describe, the reason needs a text of its own.
    EXPECT_EQ(ReadOnlyFile::open(folder.path() / "fifo").reason(), "Not a regular file");
}

TEST(ReadOnlyFile, ReadsUpToTheLimitAndNoFurther)
{
    test::TempDir folder("readonly-limit");
    folder.write("notes.txt", "twelve bytes");
    EXPECT_EQ(ReadOnlyFile::open(folder.path() / "notes.txt").readAll(12), "twelve bytes");
    // The text has 12 bytes: a limit of 12 still fits, while 11 gives nothing at all instead of a
    // shortened text.
    EXPECT_EQ(ReadOnlyFile::open(folder.path() / "notes.txt").readAll(11), std::nullopt);
    // Reading a file that did not open gives no value, so callers can tell it from an empty file.
    EXPECT_EQ(ReadOnlyFile::open(folder.path() / "missing").readAll(), std::nullopt);
}

} // namespace
