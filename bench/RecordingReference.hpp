#pragma once
// The outside reference of the recording benchmarks: the ffmpeg command line encoding raw 1080p60
// NV12 pictures with the recorder's own x264 settings (no lookahead, sliced threads, no B-frames,
// CABAC, one reference, a key frame a second, fragmented MP4), pinned to the same cores.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tazu::bench {

struct ReferenceRun {
    double wall = 0; // seconds
    double cpu = 0;  // user + system seconds of the command
    bool ok = false;
};

inline double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Encodes `frames` pictures of `raw` (looped) into `out` on `cores` with `threads` threads.
inline ReferenceRun encodeLikeTheRecorder(const std::filesystem::path& raw, const std::filesystem::path& out,
                                          std::int64_t frames, const std::string& cores, const std::string& preset,
                                          int threads, std::int64_t bitRate)
{
    std::string command = "taskset -c " + cores +
                          " ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -stream_loop -1 -i '" +
                          raw.string() + "' -frames:v " + std::to_string(frames) + " -c:v libx264 -preset " + preset +
                          " -threads " + std::to_string(threads) +
                          " -x264-params ref=1:rc-lookahead=0:sync-lookahead=0:sliced-threads=1:force-cfr=1"
                          " -profile:v high -bf 0 -g 60 -b:v " +
                          std::to_string(bitRate) +
                          " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv"
                          " -movflags frag_keyframe+empty_moov+default_base_moof -min_frag_duration 10000000 '" +
                          out.string() + "'";
    const double before = childrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ReferenceRun run;
    run.ok = std::system(command.c_str()) == 0;
    if (!run.ok) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = childrenCpuSeconds() - before;
    return run;
}

} // namespace tazu::bench
