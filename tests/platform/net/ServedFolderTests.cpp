/*
 * Checks how request paths are mapped to files below a served folder, first as a resolved path and
 * then as an opened file. Each test builds its own tree on disk, with a root, secrets outside it
 * and links of several kinds, and removes it afterwards. The resolving tests compare the returned
 * path or its refusal and accept names that do not exist. The opening test also requires a regular
 * file and reads its content, so a request such as /inner/same.txt resolves and yet does not open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/net/ServedFolder.hpp"

using namespace tazu;
namespace fs = std::filesystem;

namespace {

// A served root beside a planted secret, a sibling "root-evil" folder and links that lead out.
class StaticPathFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run at the same time in separate trees.
        base = fs::temp_directory_path() / ("tazu-servedfolder-" + std::to_string(::getpid()) + "-" + info->name());
        // Clears what an interrupted run may have left under the same name; create_symlink throws
        // when its link already exists.
        fs::remove_all(base);
        root = base / "root";
        fs::create_directories(root / "css");
        fs::create_directories(root / "inner");
        // Its full path begins with the same characters as the root's, so a plain string prefix
        // test would take it for a folder inside. Only a comparison by whole path components tells
        // them apart.
        fs::create_directories(base / "root-evil");
        fs::create_directories(base / "outside");
        write(root / "index.html", "index");
        write(root / "css" / "x.css", "css");
        write(root / "inner" / "ok.txt", "ok");
        write(base / "secret.txt", "SECRET");
        write(base / "outside" / "secret.txt", "SECRET");
        write(base / "root-evil" / "secret.txt", "SECRET");
        fs::create_symlink(base / "secret.txt", root / "to-secret.txt");
        fs::create_symlink(base / "outside", root / "out");
        // A relative target counts from the folder that holds the link: from root, "../root-evil"
        // is base/root-evil, and from root/inner, "../../outside" on the next line is
        // base/outside.
        fs::create_symlink("../root-evil", root / "evil");
        fs::create_symlink("../../outside", root / "inner" / "up");
        // The target is absolute but lies inside root, so refusing links just for being absolute
        // would break the alias cases.
        fs::create_symlink(root / "inner", root / "alias");
        fs::create_symlink("ok.txt", root / "inner" / "same.txt");
        fs::create_symlink(base / "not-yet", root / "dangling");
        // Points at itself, so following it never reaches a file and the system reports an error
        // instead.
        fs::create_symlink("loop", root / "loop");
    }

    // remove_all deletes links themselves and does not follow them, so the loop and the links
    // between folders do no harm here.
    void TearDown() override { fs::remove_all(base); }

    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk on return. The parent folder must exist, as the stream does not create it.
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    fs::path base;
    fs::path root;
};

TEST_F(StaticPathFixture, Resolves)
{
    struct Case {
        const char* path;
        std::optional<const char*> relative; // inside root, or refused
    };
    // An empty path and "/" become index.html, and repeated slashes collapse. A segment that
    // starts with a dot is refused, even in /a/../b, which would stay inside, and so is a
    // backslash.
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"//css///x.css", "css/x.css"},
        {"css/x.css", "css/x.css"},
        {"/missing/file.js", "missing/file.js"}, // existence is the caller's question
        {"/index.html/x", "index.html/x"},
        {"/alias/ok.txt", "alias/ok.txt"}, // a link that stays inside is fine
        {"/inner/same.txt", "inner/same.txt"},
        {"/a/../b", std::nullopt},
        {"/..", std::nullopt},
        {"/.well-known/x", std::nullopt},
        {"/css/.hidden", std::nullopt},
        {"/./index.html", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/css/..\\..\\secret.txt", std::nullopt},
        {"/to-secret.txt", std::nullopt},  // link to a file outside
        {"/out/secret.txt", std::nullopt}, // link to a folder outside
        {"/out", std::nullopt},
        {"/evil/secret.txt", std::nullopt},     // link into the sibling that shares the root's prefix
        {"/inner/up/secret.txt", std::nullopt}, // relative link climbing out
        {"/dangling", std::nullopt},            // a link to nowhere could point anywhere later
        {"/dangling/x", std::nullopt},
        {"/loop", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto resolved = ServedFolder::resolve(c.path, root);
        if (c.relative) {
            // The expected path keeps the link's own name: /alias/ok.txt gives root/alias/ok.txt,
            // not root/inner/ok.txt. Links are followed to judge the path, not to rewrite it.
            EXPECT_EQ(resolved, std::optional<fs::path>(root / *c.relative)) << c.path;
        } else {
            EXPECT_EQ(resolved, std::nullopt) << c.path;
        }
    }
    // The explicit length keeps the zero byte: 11 characters of /index.html, the zero and 4 of
    // .png make 16. Without it the string would end at the zero and resolve as /index.html.
    EXPECT_EQ(ServedFolder::resolve(std::string("/index.html\0.png", 16), root), std::nullopt);
}

TEST_F(StaticPathFixture, SecretNeverResolvesFromAnyRootSpelling)
{
    const char* attacks[] = {
        "/../secret.txt", "/../root-evil/secret.txt", "/evil/secret.txt",     "/out/secret.txt",
        "/to-secret.txt", "/inner/up/secret.txt",     "/alias/up/secret.txt", "/alias/../../secret.txt",
    };
    // Four spellings of one folder: plain, with a trailing slash, and two that pass through "." or
    // "..".
    const fs::path roots[] = {root, fs::path(root.string() + "/"), base / "root" / "." / "css" / "..",
                              base / "outside" / ".." / "root"};
    for (const auto& served : roots) {
        for (const char* attack : attacks) {
            const auto resolved = ServedFolder::resolve(attack, served);
            // Weaker than demanding a refusal: a returned path is tolerated as long as nothing
            // exists there.
            ASSERT_FALSE(resolved && fs::exists(*resolved)) << attack << " under " << served;
        }
        // Shows that the refusals above do not come from refusing everything. The result is
        // expected under the plain root, so the extra "." and ".." parts must be gone from it.
        EXPECT_EQ(ServedFolder::resolve("/css/x.css", served), std::optional<fs::path>(root / "css" / "x.css"))
            << served;
    }
}

TEST_F(StaticPathFixture, RootThroughALinkServesItsFiles)
{
    // The real location of css/x.css is below root, not below root-link, so containment has to be
    // judged against the place the link leads to. The returned path still starts with root-link.
    fs::create_symlink(root, base / "root-link");
    EXPECT_EQ(ServedFolder::resolve("/css/x.css", base / "root-link"),
              std::optional<fs::path>(base / "root-link" / "css" / "x.css"));
    EXPECT_EQ(ServedFolder::resolve("/out/secret.txt", base / "root-link"), std::nullopt);
}

TEST_F(StaticPathFixture, MissingRootRefusesNothingButEscapes)
{
    const fs::path missing = base / "no-such-root";
    // Neither the folder nor the file exists, and the path is still returned; telling that there
    // is nothing there is left to the opening step.
    EXPECT_EQ(ServedFolder::resolve("/a.js", missing), std::optional<fs::path>(missing / "a.js"));
    EXPECT_EQ(ServedFolder::resolve("/../secret.txt", missing), std::nullopt);
}

TEST_F(StaticPathFixture, OpensOnlyRegularFilesBeneathTheFolder)
{
    ServedFolder folder(root);
    struct Case {
        const char* path;
        ServedFile::Status status;
        const char* content;
    };
    const Case cases[] = {
        {"/", ServedFile::Status::opened, "index"},
        {"/css/x.css", ServedFile::Status::opened, "css"},
        {"/alias/ok.txt", ServedFile::Status::opened, "ok"},   // a folder link written absolute, staying inside
        {"/inner/same.txt", ServedFile::Status::notFound, ""}, // a final link is never followed
        {"/to-secret.txt", ServedFile::Status::notFound, ""},
        {"/out/secret.txt", ServedFile::Status::notFound, ""},
        {"/evil/secret.txt", ServedFile::Status::notFound, ""},
        {"/inner/up/secret.txt", ServedFile::Status::notFound, ""},
        {"/../secret.txt", ServedFile::Status::notFound, ""},
        {"/css", ServedFile::Status::notFound, ""},
        {"/missing", ServedFile::Status::notFound, ""},
        {"/loop", ServedFile::Status::notFound, ""},
    };
    for (const auto& c : cases) {
        ServedFile file = folder.open(c.path);
        EXPECT_EQ(file.status(), c.status) << c.path;
        if (c.status == ServedFile::Status::opened) {
            // Reading from offset 0 for the reported size has to give the whole content, which
            // checks the size as well.
            EXPECT_EQ(file.read(0, file.size()), std::optional<std::string>(c.content)) << c.path;
        } else {
            EXPECT_EQ(file.fd(), -1) << c.path;
        }
    }
    // Here a full file path is given with no served folder to compare against. The link's target
    // exists, so the result comes from refusing the final link itself.
    EXPECT_EQ(ServedFolder::openFile(root / "to-secret.txt").status(), ServedFile::Status::notFound);
    EXPECT_EQ(ServedFolder::openFile(root / "inner" / "ok.txt").read(0, 2), std::optional<std::string>("ok"));
}

} // namespace
