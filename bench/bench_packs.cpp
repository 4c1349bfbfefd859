// Content packs beside the tools a user would reach for, on one 200 MB pack served from loopback:
//   fetch     the service's download (start to "verifying")  /  curl -o
//   digest    PacksService::sha256File                        /  sha256sum
//   install   verification and installation (no digests)     /  tar -xzf alone
// Wall time, fastest of RUNS runs each (default 3); a ratio of 1.10 or less is the goal.
//   build/bench/bench_packs [megabytes]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include "../tests/support/RangeHTTPServer.hpp"
#include "app/packs/PacksService.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsOf(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only work is timed; prepare runs before each pass, so deleting old output or copying input stays
// out of the figure. As the minimum is kept, one undisturbed run is enough.
double fastest(int runs, const std::function<void()>& prepare, const std::function<void()>& work)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        prepare();
        best = std::min(best, secondsOf(work));
    }
    return best;
}

// Ends the bench on a non-zero status, since a tool that failed early would otherwise count as a
// very fast run. The exit skips the removal at the end of main, so the work folder stays on disk.
void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string readWhole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ratio is ours over the reference: 1.10 means TAZU took ten percent longer, and below 1 it
// was faster.
void print(const char* what, double ours, double reference, const char* referenceName)
{
    std::printf("%-8s TAZU %7.3f s   %-10s %7.3f s   ratio %.2f\n", what, ours, referenceName, reference,
                ours / reference);
}

} // namespace

int main(int argc, char** argv)
{
    // The first argument sets the size of the content before packing, and RUNS in the environment
    // sets the passes per measurement.
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 3;
    const fs::path work = fs::temp_directory_path() / ("tazu-bench-packs-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "content");
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);

    // Incompressible content, so the archive is as large as the pack.
    {
        std::ofstream out(work / "content/noise.bin", std::ios::binary);
        // The fixed seed gives the same content on every start, so runs of the same size can be
        // compared.
        std::mt19937_64 random(42);
        // 131,072 words of 8 bytes make a block of 1 MiB, so the loop writes exactly one block per
        // megabyte asked for: 200 blocks for the default.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < megabytes << 20; written += block.size() * 8) {
            for (auto& word : block) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const fs::path archive = work / "pack.tar.gz";
    // The GZIP variable hands gzip its fastest level; a higher one would cost time and gain
    // nothing on random bytes.
    run("GZIP=-1 tar -czf " + archive.string() + " -C " + (work / "content").string() + " noise.bin");
    const std::string bytes = readWhole(archive);
    std::printf("pack: %zu bytes\n", bytes.size());

    tazu::test::RangeHTTPServer server;
    tazu::test::RangeHTTPServer::Resource resource;
    resource.body = bytes;
    server.serve("/packs/big.tar.gz", resource);
    const std::string url = server.base() + "/packs/big.tar.gz";

    // Fetch.
    const fs::path packs = work / "Packs";
    // The size comes from the archive just read, so the catalog matches what the server sends. The
    // temporary stream closes with this statement, which puts the file on disk before a service is
    // given its path.
    std::ofstream(work / "catalog.json")
        << R"({"packs":[{"id":"big","name":"","description":"","modes":[],"archive":"big.tar.gz","bytes":)"
        << bytes.size() << R"(,"sha256":"","extractedBytes":0,"files":[]}]})";
    std::shared_ptr<tazu::PacksService> service;
    std::mutex mutex;
    std::condition_variable changed;
    bool verifying = false;
    // Gives each pass a new service and no packs folder, so nothing fetched earlier can shorten
    // the download. The old service is released before its folder is deleted, and verifying is
    // cleared before subscribing, so the last pass cannot end this one.
    auto prepareFetch = [&] {
        service.reset();
        fs::remove_all(packs);
        tazu::PacksService::Options options;
        options.packsDir = packs;
        options.baseURL = server.base() + "/packs";
        options.catalogURL = work / "catalog.json";
        service = tazu::PacksService::create(options);
        service->start();
        verifying = false;
        service->subscribe([&](const std::string& frame) {
            if (frame.find(R"("status":"verifying")") != std::string::npos) {
                std::lock_guard lock(mutex);
                verifying = true;
                changed.notify_all();
            }
        });
    };
    // The clock stops at the first frame that reports "verifying", which leaves verification and
    // installation out of the fetch time. The predicate is checked before sleeping, so a frame
    // that comes before the wait is not lost.
    const double fetch = fastest(runs, prepareFetch, [&] {
        service->startDownload("big", std::nullopt);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(5), [&] { return verifying; });
    });
    // Releases the last service before the other measurements, and before the install passes
    // delete the packs folder it was given.
    service.reset();
    // Curl writes a new file each time, as the old one is removed outside the timing. Its figure
    // includes starting a shell and the process, as do those of sha256sum and tar.
    const double curl = fastest(
        runs, [&] { fs::remove(work / "curl.out"); },
        [&] { run("curl -s -o " + (work / "curl.out").string() + " " + url); });
    print("fetch", fetch, curl, "curl -o");

    // Digest.
    const double ours = fastest(
        runs, [] {}, [&] { tazu::PacksService::sha256File(archive); });
    const double sum = fastest(
        runs, [] {}, [&] { run("sha256sum " + archive.string() + " >/dev/null"); });
    print("digest", ours, sum, "sha256sum");

    // Install (no digests: the archive step alone, beside tar).
    tazu::PackSpec pack;
    pack.id = "big";
    const fs::path part = packs / ".downloads/big.tar.gz.part";
    // Puts a fresh copy of the archive where a download would leave its part file. Removing the
    // folder also clears the previous installation, and neither step is timed.
    auto prepareInstall = [&] {
        fs::remove_all(packs);
        fs::create_directories(part.parent_path());
        fs::copy_file(archive, part);
    };
    // Calls the installation directly, without a service or a download, and with a new ticket per
    // pass. A failed outcome ends the bench, so it cannot pass for a fast install.
    const double install = fastest(runs, prepareInstall, [&] {
        tazu::PacksService::InstallTicket ticket;
        auto outcome = tazu::PacksService::verifyAndInstall(pack, packs, part, 0, {}, ticket);
        if (!outcome.ok) {
            std::fprintf(stderr, "install failed: %s\n", outcome.error.c_str());
            std::exit(1);
        }
    });
    const fs::path plain = work / "plain";
    // tar -C needs an existing folder, so each pass empties and recreates it before the clock
    // starts; tar then creates its files anew, like the install above.
    const double tar = fastest(
        runs,
        [&] {
            fs::remove_all(plain);
            fs::create_directories(plain);
        },
        [&] { run("tar -xzf " + archive.string() + " -C " + plain.string()); });
    print("install", install, tar, "tar -xzf");
    std::printf("(install includes the archive digest: the service reads the archive twice)\n");

    fs::remove_all(work);
    return 0;
}
