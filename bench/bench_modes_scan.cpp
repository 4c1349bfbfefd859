// Mode folders: the "/api/modes" scan beside find listing the same tree, and a file change reaching
// an event stream beside a bare inotify watch seeing the same change. Prints both ratios.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/modes/ModesService.hpp"

using namespace tazu;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Each mode folder holds its manifest, main.js and 98 files under lib, so 50 modes of 100 files
// give the 5,000.
constexpr int modeCount = 50;
constexpr int filesPerMode = 100; // 5,000 files in all
constexpr int scanRuns = 20;
constexpr int changeRuns = 20;

// Keeps the minimum, so a run slowed by a cold cache or by other work on the machine does not
// count unless it is the fastest. The start value 1e18 gives way to the first run's time.
double fastestMs(int runs, const std::function<void()>& work)
{
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// The process id in the name keeps two benches running at once apart, and the removal clears what
// an earlier process with the same id left behind.
fs::path buildTree()
{
    const auto root = fs::temp_directory_path() / ("tazu-bench-modes-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (int m = 0; m < modeCount; ++m) {
        const auto mode = root / ("mode" + std::to_string(m));
        fs::create_directories(mode / "lib");
        std::ofstream(mode / "manifest.json") << R"({"entry":"main.js"})";
        std::ofstream(mode / "main.js") << "draw();";
        // Counts from 2 because manifest.json and main.js are the first two files; f2.js to f99.js
        // follow, 66 to 163 bytes long.
        for (int f = 2; f < filesPerMode; ++f) {
            std::ofstream(mode / "lib" / ("f" + std::to_string(f) + ".js")) << std::string(64 + f, 'x');
        }
    }
    return root;
}

} // namespace

int main()
{
    const auto root = buildTree();
    ModesService service(root, std::nullopt);
    service.start();

    const double scanMs = fastestMs(scanRuns, [&] { (void)service.catalogJSON(); });
    const std::string findCommand = "find '" + root.string() + "' -printf '%P:%s:%T@\\n' | sort >/dev/null";
    // This time includes starting the shell, find and sort, while the scan above is a call inside
    // this process.
    const double findMs = fastestMs(scanRuns, [&] { (void)std::system(findCommand.c_str()); });
    std::printf("scan of %d files: %.2f ms; find | sort: %.2f ms; ratio %.2f (goal <= 2)\n", modeCount * filesPerMode,
                scanMs, findMs, scanMs / findMs);

    // Change to frame, beside a bare inotify watch on the changed folder.
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    service.subscribe([&](const std::string& frame) {
        if (frame.starts_with("event: modes")) {
            std::lock_guard lock(m);
            ++frames;
            cv.notify_all();
        }
    });
    const int fd = ::inotify_init1(IN_CLOEXEC);
    // An inotify watch covers one folder and not its subfolders, so it sits directly on the folder
    // whose f5.js changes below.
    const auto folder = root / "mode7" / "lib";
    ::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE);
    std::vector<double> frameMs, inotifyMs;
    int missed = 0;
    for (int i = 0; i < changeRuns; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the coalescing window
        // Counted before the write, so a frame that arrives while poll is still waiting already
        // satisfies the wait further down.
        int before = 0;
        {
            std::lock_guard lock(m);
            before = frames;
        }
        const auto start = Clock::now();
        // The temporary stream closes at the end of this statement, and that close raises the
        // IN_CLOSE_WRITE event.
        std::ofstream(folder / "f5.js") << "changed " << i;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) == 1) {
            inotifyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Takes the event off the queue; left there, it would make the next round's poll
            // return at once with a false time.
            char buffer[4096];
            (void)::read(fd, buffer, sizeof buffer);
        }
        std::unique_lock lock(m);
        // Timed from the same start but read after poll has returned, so a frame's time is never
        // below the inotify time of its round.
        if (cv.wait_for(lock, std::chrono::seconds(2), [&] { return frames > before; })) {
            frameMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
            ++missed;
        }
    }
    ::close(fd);
    // Takes a copy, so sorting leaves the caller's samples in order. With 20 samples it returns
    // index 10, the upper of the two middle values.
    auto median = [](std::vector<double> v) {
        if (v.empty()) {
            return 0.0;
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("change -> frame: median %.2f ms; bare inotify: median %.3f ms; ratio %.1f; missed %d of %d\n",
                median(frameMs), median(inotifyMs), median(frameMs) / std::max(median(inotifyMs), 1e-3), missed,
                changeRuns);
    fs::remove_all(root);
    // Only a missed frame makes the bench fail; the ratios are printed and do not change the exit
    // status.
    return missed == 0 ? 0 : 1;
}
