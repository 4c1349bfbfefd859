// The report scrubber beside grep -oP running the same five patterns (one caseless alternation)
// on the same files: a 1 MiB stack text, and hostile input (long runs of path characters with no
// terminator) at 64 KiB, 256 KiB and 1 MiB. Prints the time per MiB of each size, so that growth
// shows whether the scan stays linear, and the ratio ours / grep. Fastest of several runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tazu/kit/reports/SentryScrubber.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times the scrubber and a grep process on identical generated texts and prints one table row per
// input. main builds the texts in memory, hands each to ourSeconds directly and to grepSeconds
// through a temporary file, and both take their figure from fastestSeconds. The grep figure
// therefore includes starting the process and reading the file, which weighs most on the small
// inputs.
const char* grepPattern =
    R"((?:data:(?:image|audio|video|application)/[^\s"'`)]+)|(?:file://[^\s"'`,;)]+)|)"
    R"((?:(?:~|/(?:Users|Volumes|private|var|tmp|Applications|Library|home|opt|etc|System))(?:/[^\s"'`,;):]+)+)|)"
    R"((?:[A-Za-z]:\\[^\s"'`,;)]+)|)"
    R"((?:\b[A-Za-z0-9._-]+\.(?:mp4|mov|m4v|webm|avi|mkv|wav|mp3|aiff|aif|m4a|flac|ogg|jpg|jpeg|png|webp|gif|svg|glb|gltf|vat|tazu|log|tar\.gz|zip|dmg)\b))";

// Mixes text the patterns match, such as home paths, file URLs and .wav names, with frames they
// leave alone, such as relative .cpp paths. Numbers vary by line, and the final resize may cut the
// last line short.
std::string stackText(std::size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "    at renderFrame" + std::to_string(i) + " (/home/anna/Projects/show/modes/neon" +
                std::to_string(i % 40) + ".js:" + std::to_string(100 + i % 900) + ":7)\n";
        text += "#" + std::to_string(i % 64) + " 0x7f3a" + std::to_string(1000 + i) +
                " in tazu::RecordService::write(tazu::Frame const&) app/record/RecordService.cpp:" +
                std::to_string(i % 500) + "\n";
        if (i % 10 == 0) {
            text += "loading take" + std::to_string(i) + ".wav from file:///tmp/cache/x" + std::to_string(i) + ".png\n";
        }
    }
    text.resize(size);
    return text;
}

// Every character fits the file-name pattern, but no known extension ever follows, so a
// backtracking matcher can scan far from many starting points and find nothing. For 64 KiB, 7282
// units make 65538 characters and the last two are cut.
std::string hostileText(std::size_t size)
{
    std::string text;
    while (text.size() < size) {
        text += "a.b-c_d.e";
    }
    text.resize(size);
    return text;
}

// Keeps the minimum, since other load on the machine can only lengthen a run.
template <typename Work> double fastestSeconds(int runs, Work work)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double grepSeconds(const std::filesystem::path& file)
{
    return fastestSeconds(5, [&] {
        std::fflush(stdout);
        pid_t child = ::fork();
        if (child == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("grep", "grep", "-oiP", grepPattern, file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    });
}

double ourSeconds(const std::string& text)
{
    // Adding up the result sizes and testing the sum afterwards keeps the compiler from dropping
    // the scrubbing as unused work.
    std::size_t sink = 0;
    auto seconds = fastestSeconds(5, [&] { sink += tazu::SentryScrubber::scrubString(text).size(); });
    if (sink == 0) {
        std::puts("");
    }
    return seconds;
}

} // namespace

int main()
{
    auto folder = std::filesystem::temp_directory_path() / ("tazu-bench-scrub-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    struct Input {
        std::string name;
        std::string text;
    };
    std::vector<Input> inputs = {{"stack 1 MiB", stackText(1 << 20)},
                                 {"hostile 64 KiB", hostileText(64 << 10)},
                                 {"hostile 256 KiB", hostileText(256 << 10)},
                                 {"hostile 1 MiB", hostileText(1 << 20)}};
    std::printf("%-18s %14s %14s %14s %10s\n", "input", "ours ms", "ours ms/MiB", "grep -oP ms", "ours/grep");
    for (const auto& input : inputs) {
        auto file = folder / "input.txt";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // grep opens it.
        std::ofstream(file, std::ios::binary) << input.text;
        double ours = ourSeconds(input.text);
        double grep = grepSeconds(file);
        // Scales times to a common size: 1 ms for 64 KiB, which is 0.0625 MiB, prints as 16
        // ms/MiB. A linear scan keeps this column level across the three hostile sizes, while a
        // quadratic one would grow sixteenfold from first to last.
        double mib = static_cast<double>(input.text.size()) / (1 << 20);
        std::printf("%-18s %14.2f %14.2f %14.2f %10.2f\n", input.name.c_str(), ours * 1e3, ours * 1e3 / mib, grep * 1e3,
                    ours / grep);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
