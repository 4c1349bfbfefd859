// Recording beside the ffmpeg command line: 20 s of 1080p60 NV12, both on the same two cores with the
// same settings (libx264, the recorder's preset, High, CABAC, one reference frame, no B-frames, no
// lookahead, a slice per core, key frame every 60, 24 Mbit/s, fragmented MP4). Prints wall and CPU time of
// each and their ratios, and the recorder's notReady and droppedQueue counts for frames posted at
// 60 fps through its "frame" operation.
//
// A second pair is what a busy page gives: a new frame every 5th slot (12 a second), the slots
// between held. ffmpeg encodes the same 60 frames a second (each picture 5 times); the recorder
// writes the held slots as copies.
//
// Usage: bench_media_writer [seconds=20] [cores=0,1]
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RecordingReference.hpp"
#include "app/record/RecordService.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "tazu/kit/text/JSON.hpp"

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int width = 1920, height = 1080, fps = 60;
constexpr std::int64_t bitRate = 24'000'000;
constexpr int distinctFrames = 60;

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A second of frames with moving texture and a little noise: something for the encoder to do.
std::vector<std::string> makeFrames()
{
    std::mt19937 random(7);
    std::vector<std::string> frames;
    for (int i = 0; i < distinctFrames; ++i) {
        std::string frame(static_cast<std::size_t>(width * height * 3 / 2), '\0');
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int value = 64 + static_cast<int>(60 * std::sin((x + i * 8) * 0.02) * std::cos((y - i * 4) * 0.015)) +
                            static_cast<int>(random() % 8);
                frame[y * width + x] = static_cast<char>(std::clamp(value, 16, 235));
            }
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width; ++x) {
                frame[width * height + y * width + x] = static_cast<char>(128 + ((x / 2 + y + i) % 32) - 16);
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

struct Run {
    double wall = 0;
    double cpu = 0;
};

Json call(RecordService& recorder, const std::string& target, std::string body = "")
{
    static std::uint64_t task = 0;
    auto reply = std::make_shared<std::optional<Json>>();
    // The page posts frames and fetches the other operations.
    const auto method = target.starts_with("frame") ? "POST" : "GET";
    recorder.handle("tazu-frame://rec/" + target, method, std::make_shared<const PostedBytes>(std::move(body)), ++task,
                    [reply](int, const std::string& text) { *reply = JSON::parse(text).value_or(Json()); });
    for (int i = 0; i < 60000 && !reply->has_value(); ++i) {
        MainQueue::iterate(1ms);
    }
    return reply->value_or(Json());
}

// Posts the frames through the recorder's "frame" operation, paced at `pace` frames per second
// (0: as fast as the recorder takes them, waiting while 8 are queued), one every `slotStep` slots.
Run runRecorder(const fs::path& folder, const std::vector<std::string>& frames, int frameCount, double pace, Json& stop,
                int slotStep = 1)
{
    auto defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
    auto recorder = RecordService::create(folder, defaults);
    recorder->log = [](const std::string&) {};
    double before = cpuSeconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    call(*recorder, "start?w=1920&h=1080&fps=60&bps=" + std::to_string(bitRate) + "&name=bench.mp4");
    for (int i = 0; i < frameCount / slotStep; ++i) {
        if (pace > 0) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(i * slotStep / pace));
        } else {
            for (int wait = 0; wait < 10000; ++wait) {
                auto status = call(*recorder, "status");
                if (status.value("slots", 0) >= i - 6) {
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        char t[32];
        std::snprintf(t, sizeof t, "%.3f", i * slotStep * 1000.0 / fps);
        call(*recorder, "frame?w=1920&h=1080&t=" + std::string(t), frames[i % frames.size()]);
    }
    stop = call(*recorder, "stop");
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpuSeconds(RUSAGE_SELF) - before};
}

// Every posted frame reached the file, and the run (the file's closing included) took about as long
// as its frames last.
bool keptRealTime(const Json& stop, const Run& run, double seconds)
{
    return stop.value("notReady", -1) == 0 && stop.value("droppedQueue", -1) == 0 && run.wall <= seconds * 1.1;
}

} // namespace

int main(int argc, char** argv)
{
    MainQueue::adoptCurrentThread();
    double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    std::string cores = argc > 2 ? argv[2] : "0,1";
    int frameCount = static_cast<int>(seconds * fps);

    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t at = 0; at <= cores.size();) {
        auto comma = cores.find(',', at);
        CPU_SET(std::atoi(cores.substr(at, comma - at).c_str()), &set);
        at = comma == std::string::npos ? cores.size() + 1 : comma + 1;
    }
    sched_setaffinity(0, sizeof set, &set); // the writer's threads inherit the two cores

    auto folder = fs::temp_directory_path() / ("tazu-bench-media-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto frames = makeFrames();
    {
        std::ofstream raw(folder / "frames.nv12", std::ios::binary);
        for (const auto& frame : frames) {
            raw << frame;
        }
    }
    constexpr int heldStep = 5;
    {
        std::ofstream raw(folder / "held.nv12", std::ios::binary);
        for (int i = 0; i < fps / heldStep; ++i) {
            for (int n = 0; n < heldStep; ++n) {
                raw << frames[i];
            }
        }
    }
    const std::vector<std::string> pageFrames(frames.begin(), frames.begin() + fps / heldStep);
    auto preset = MediaWriter::presetForPixelRateCopyingRepeats(std::int64_t{width} * height * fps);
    const int threads = MediaWriter::usableCores(); // as the recorder: a slice per core
    std::printf("%d frames of %dx%d@%d NV12 on cores %s, preset %s, %lld bit/s\n", frameCount, width, height, fps,
                cores.c_str(), preset.c_str(), static_cast<long long>(bitRate));

    auto reference = bench::encodeLikeTheRecorder(folder / "frames.nv12", folder / "ffmpeg.mp4", frameCount, cores,
                                                  preset, threads, bitRate);
    auto heldReference = bench::encodeLikeTheRecorder(folder / "held.nv12", folder / "ffmpeg-held.mp4", frameCount,
                                                      cores, preset, threads, bitRate);
    Json fastStop, pacedStop, heldStop;
    auto fast = runRecorder(folder / "fast", frames, frameCount, 0, fastStop);
    auto paced = runRecorder(folder / "paced", frames, frameCount, fps, pacedStop);
    auto held = runRecorder(folder / "held", pageFrames, frameCount, fps, heldStop, heldStep);
    std::printf("encoder threads %d (both)\n", threads);

    std::printf("ffmpeg            wall %7.2f s  cpu %7.2f s\n", reference.wall, reference.cpu);
    std::printf("recorder (flat)   wall %7.2f s  cpu %7.2f s  wall ratio %.2f  cpu ratio %.2f\n", fast.wall, fast.cpu,
                fast.wall / reference.wall, fast.cpu / reference.cpu);
    std::printf("recorder (60 fps) wall %7.2f s  cpu %7.2f s  cpu ratio %.2f  real time: %s\n", paced.wall, paced.cpu,
                paced.cpu / reference.cpu, keptRealTime(pacedStop, paced, seconds) ? "yes" : "no");
    std::printf("paced run: slots %s frames %s notReady %s droppedQueue %s early %s ok %s\n",
                pacedStop["slots"].dump().c_str(), pacedStop["frames"].dump().c_str(),
                pacedStop["notReady"].dump().c_str(), pacedStop["droppedQueue"].dump().c_str(),
                pacedStop["early"].dump().c_str(), pacedStop["ok"].dump().c_str());
    std::printf("ffmpeg, every 5th frame new          wall %7.2f s  cpu %7.2f s\n", heldReference.wall,
                heldReference.cpu);
    std::printf("recorder, a frame every 5th slot     wall %7.2f s  cpu %7.2f s  cpu ratio %.2f  real time: %s\n",
                held.wall, held.cpu, held.cpu / heldReference.cpu,
                keptRealTime(heldStop, held, seconds) ? "yes" : "no");
    std::printf("held run: slots %s frames %s held %s notReady %s droppedQueue %s ok %s\n",
                heldStop["slots"].dump().c_str(), heldStop["frames"].dump().c_str(), heldStop["held"].dump().c_str(),
                heldStop["notReady"].dump().c_str(), heldStop["droppedQueue"].dump().c_str(),
                heldStop["ok"].dump().c_str());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
