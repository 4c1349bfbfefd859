// Serves arbitrary request targets from a web folder and an installed-packs folder the way the
// engine router does ("/packs/" first from the packs, then from the web folder), with a secret
// planted outside both and reachable through every kind of link. The secret's file must never be
// opened and its bytes never read, by either road (open beneath the folder, or resolve then open).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/ServedFolder.hpp"
#include "tazu/kit/http/HTTP.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view secret = "PLANTED-SECRET-9d41c7e2";

// The planted tree, made once per process and removed when it ends.
struct Tree {
    fs::path base;
    std::set<std::pair<dev_t, ino_t>> secretFiles;

    Tree()
    {
        std::string pattern = (fs::temp_directory_path() / "tazu-fuzz-static-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        base = pattern;
        const fs::path web = base / "web";
        const fs::path packs = base / "packs";
        write(web / "index.html", "index");
        write(web / "css" / "x.css", "css");
        write(web / "packs" / "other" / "x.json", "{}");
        write(packs / "demo" / "asset.js", "pack();");
        plant(base / "secret.txt");
        plant(base / "webx" / "secret.txt"); // a sibling sharing the root's name prefix
        plant(base / "packsx" / "secret.txt");
        plant(web / ".hidden");
        plant(packs / ".hidden");
        fs::create_symlink(base / "secret.txt", web / "escape.txt");
        fs::create_symlink(base, web / "outside");
        fs::create_symlink("../..", web / "css" / "up");
        fs::create_symlink(web / "css", web / "styles"); // stays inside, written absolute
        fs::create_symlink("../../secret.txt", packs / "demo" / "leak.js");
        fs::create_symlink(base, packs / "demo" / "outside");
        fs::create_symlink("..", packs / "parent");
    }
    ~Tree()
    {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    static void write(const fs::path& file, std::string_view text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    void plant(const fs::path& file)
    {
        write(file, std::string(secret) + "\n");
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            std::abort();
        }
        secretFiles.emplace(info.st_dev, info.st_ino);
    }

    // The oracle: a served file is never one of the secret's, nor holds its bytes.
    void check(const tazu::ServedFile& file) const
    {
        if (file.status() != tazu::ServedFile::Status::opened) {
            return;
        }
        struct stat info {};
        if (::fstat(file.fd(), &info) != 0 || secretFiles.contains({info.st_dev, info.st_ino})) {
            __builtin_trap();
        }
        auto bytes = file.read(0, std::min<std::int64_t>(file.size(), 4096));
        if (bytes && bytes->find(secret) != std::string::npos) {
            __builtin_trap();
        }
    }
};

Tree& tree()
{
    static Tree planted;
    return planted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static tazu::ServedFolder web(tree().base / "web");
    static tazu::ServedFolder packs(tree().base / "packs");
    const Tree& planted = tree();

    // The bytes as a request target, decoded as the router decodes it.
    const tazu::HTTPRequest request{"GET", std::string(reinterpret_cast<const char*>(data), size), {}, ""};
    const std::string path = request.path();

    if (path.starts_with("/packs/")) {
        tazu::ServedFile packFile = packs.open(std::string_view(path).substr(6));
        planted.check(packFile);
        if (packFile.status() == tazu::ServedFile::Status::opened) {
            return 0;
        }
    }
    planted.check(web.open(path));
    // The general road on its own, as taken when the kernel refuses the beneath-open.
    if (auto resolved = tazu::ServedFolder::resolve(path, web.root())) {
        planted.check(tazu::ServedFolder::openFile(*resolved));
    }
    return 0;
}
