// Recording 1080p60 from the engine page in the whole program, on two cores (TAZU and its web
// processes pinned to them), beside the ffmpeg command line encoding the same frames with the same
// settings on the same two cores. The page draws 30 distinct pictures once, then posts one at every
// 60 Hz tick for ten seconds (a tick whose previous post is still out is skipped and counted), with
// a private PipeWire daemon as on a user's machine. Prints the slots that carry a real frame, the
// frames dropped, whether the recording kept real time (every post on its own slot, nothing dropped,
// the stop not waiting for a backlog), the whole program's CPU, ffmpeg's CPU (at the recorder's
// preset), and their ratio.
//
// Usage: bench_record_page [cores=0,1]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "ProcessTree.hpp"
#include "RecordingReference.hpp"
#include "platform/media/MediaWriter.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/ShellProcess.hpp"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int width = 1920, height = 1080, fps = 60, runSeconds = 10, distinctPictures = 30;
constexpr std::int64_t bitRate = 24'000'000;

// The pictures, drawn alike by the page (JavaScript below) and by this program (for ffmpeg):
// integer arithmetic only, so that both draw the very same bytes. A moving checkerboard over a
// moving ramp: edges and motion for the encoder, as a visual's shapes give it.
int luma(int x, int y, int i)
{
    return 16 + (((x + 6 * i) / 16 + (y + 3 * i) / 16) % 2) * 60 + ((x + y + 4 * i) / 8) % 140;
}
int chroma(int x, int y, int i)
{
    return 128 + (x / 2 + y + i) % 32 - 16;
}

const char* drawScript = "const pictures = [];"
                         "for (let i = 0; i < 30; i++) {"
                         "  const p = new Uint8Array(1920 * 1080 * 3 / 2);"
                         "  for (let y = 0; y < 1080; y++) for (let x = 0; x < 1920; x++)"
                         "    p[y * 1920 + x] = 16 + ((((x + 6 * i) / 16 | 0) + ((y + 3 * i) / 16 | 0)) % 2) * 60 +"
                         "      ((x + y + 4 * i) / 8 | 0) % 140;"
                         "  for (let y = 0; y < 540; y++) for (let x = 0; x < 1920; x++)"
                         "    p[1920 * 1080 + y * 1920 + x] = 128 + (((x / 2) | 0) + y + i) % 32 - 16;"
                         "  pictures.push(p);"
                         "}"
                         "window.benchPictures = pictures; return pictures.length;";

void writeRawPictures(const fs::path& file)
{
    std::ofstream out(file, std::ios::binary);
    std::vector<char> picture(static_cast<std::size_t>(width * height * 3 / 2));
    for (int i = 0; i < distinctPictures; ++i) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                picture[y * width + x] = static_cast<char>(luma(x, y, i));
            }
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width; ++x) {
                picture[width * height + y * width + x] = static_cast<char>(chroma(x, y, i));
            }
        }
        out.write(picture.data(), static_cast<std::streamsize>(picture.size()));
    }
}

double programCpu(pid_t root)
{
    const auto all = bench::processes();
    double total = 0;
    for (pid_t pid : bench::processTree(root, all)) {
        total += all.at(pid).cpu;
    }
    return total;
}

// Every thread of the program's processes onto the cores; threads made later inherit them.
void pin(pid_t root, const cpu_set_t& cores)
{
    for (pid_t pid : bench::processTree(root, bench::processes())) {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            ::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof cores, &cores);
        }
    }
}

std::optional<Json> recCall(const test::Shell& shell, const std::string& op)
{
    auto reply = shell.eval("const r = await fetch('tazu-frame://rec/" + op + "'); return [r.status, await r.json()];");
    auto parsed = reply ? JSON::parse(reply->body) : std::nullopt;
    if (!parsed || !parsed->is_array() || (*parsed)[0] != 200) {
        return std::nullopt;
    }
    return (*parsed)[1];
}

struct Recording {
    Json stop;
    std::int64_t posted = 0, skippedTicks = 0; // by the page
    double cpu = 0;
    double idleCpu = 0;     // the same time before, without posts: the page's own drawing
    double stopSeconds = 0; // from the stop to its reply: the writer's backlog
};

std::optional<Recording> record(const cpu_set_t& coreSet)
{
    test::PipeWireDaemon pipewire;
    if (!pipewire.ready()) {
        std::fprintf(stderr, "%s\n", pipewire.logs().c_str());
        return std::nullopt;
    }
    test::Shell shell("bench-record");
    shell.start({"-showGreeting", "0", "-recordDir", (shell.root / "rec").string()});
    if (!shell.engineReady()) {
        std::fprintf(stderr, "%s\n", shell.diagnostics().c_str());
        return std::nullopt;
    }
    pin(shell.process->pid(), coreSet);
    if (!shell.eval(drawScript)) {
        std::fprintf(stderr, "the page did not draw its pictures\n");
        return std::nullopt;
    }
    // The first post asks for the ring; a throw-away recording gets it there before the run.
    Recording result;
    recCall(shell, "start?w=16&h=16&fps=60&name=warm");
    shell.eval("await fetch('tazu-frame://rec/frame?w=16&h=16&t=0', {method: 'POST', body: new Uint8Array(384)});"
               "return 1");
    recCall(shell, "stop");
    pin(shell.process->pid(), coreSet); // processes started since
    std::this_thread::sleep_for(2s);
    double idleBefore = programCpu(shell.process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    result.idleCpu = programCpu(shell.process->pid()) - idleBefore;

    auto started = recCall(shell, "start?w=1920&h=1080&fps=60&bps=" + std::to_string(bitRate) + "&name=bench");
    if (!started || (*started)["ok"] != true) {
        std::fprintf(stderr, "no recording: %s\n", started ? started->dump().c_str() : "no reply");
        return std::nullopt;
    }
    double cpuBefore = programCpu(shell.process->pid());
    auto reply = shell.eval("const pictures = window.benchPictures; let skipped = 0, posted = 0, busy = false;"
                            "const start = performance.now(), end = start + " +
                            std::to_string(runSeconds * 1000) +
                            "; let last = -1;"
                            "await new Promise(resolve => { const timer = setInterval(() => {"
                            "  const now = performance.now();"
                            "  if (now >= end) { clearInterval(timer); resolve(); return; }"
                            "  const n = Math.round((now - start) * 60 / 1000);"
                            "  if (n <= last) return;"
                            "  if (busy) { skipped += n - last; last = n; return; }"
                            "  last = n; busy = true;"
                            "  fetch(`tazu-frame://rec/frame?w=1920&h=1080&t=${(n * 1000 / 60).toFixed(3)}`,"
                            "        {method: 'POST', body: pictures[n % 30]}).then(() => { posted++; busy = false; });"
                            "}, 4); });"
                            "await new Promise(resolve => { const wait = setInterval(() => {"
                            "  if (!busy) { clearInterval(wait); resolve(); } }, 4); });"
                            "return [posted, skipped];");
    auto stopAt = std::chrono::steady_clock::now();
    auto stop = recCall(shell, "stop");
    result.stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    result.cpu = programCpu(shell.process->pid()) - cpuBefore;
    if (!reply || !stop) {
        std::fprintf(stderr, "no result: %s\n", reply ? reply->body.c_str() : "no reply");
        return std::nullopt;
    }
    auto counts = JSON::parse(reply->body).value_or(Json::array({0, 0}));
    result.posted = counts[0].get<std::int64_t>();
    result.skippedTicks = counts[1].get<std::int64_t>();
    result.stop = *stop;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::string cores = argc > 1 ? argv[1] : "0,1";
    cpu_set_t coreSet;
    CPU_ZERO(&coreSet);
    for (std::size_t at = 0; at < cores.size();) {
        auto comma = cores.find(',', at);
        CPU_SET(std::stoi(cores.substr(at, comma - at)), &coreSet);
        at = comma == std::string::npos ? cores.size() : comma + 1;
    }
    const int coreCount = CPU_COUNT(&coreSet);
    auto recording = record(coreSet);
    if (!recording) {
        return 1;
    }
    const auto& stop = recording->stop;
    auto slots = stop.value("slots", std::int64_t{0});
    auto frames = stop.value("frames", std::int64_t{0});
    auto dropped = stop.value("droppedQueue", std::int64_t{0}) + stop.value("notReady", std::int64_t{0});
    double realShare = slots > 0 ? 100.0 * static_cast<double>(frames) / static_cast<double>(slots) : 0;
    // Real time: every post the page made has its own slot, nothing was dropped or waited for, and
    // the stop found no backlog.
    bool keptRealTime = stop.value("ok", false) && dropped == 0 && frames == recording->posted &&
                        stop.value("early", std::int64_t{0}) == 0 && recording->stopSeconds < 2;

    auto folder = fs::temp_directory_path() / ("tazu-bench-record-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    writeRawPictures(folder / "pictures.nv12");
    auto preset = MediaWriter::presetForPixelRateCopyingRepeats(std::int64_t{width} * height * fps);
    auto reference = bench::encodeLikeTheRecorder(folder / "pictures.nv12", folder / "ffmpeg.mp4", slots, cores, preset,
                                                  coreCount, bitRate);
    fs::remove_all(folder);

    std::printf("1080p60 recorded from the engine page for %d s on cores %s (TAZU and web processes pinned)\n",
                runSeconds, cores.c_str());
    std::printf("slots %lld, real frames %lld (%.1f %%), held %lld, early %lld; the page posted %lld and skipped "
                "%lld ticks while a post was still out\n",
                static_cast<long long>(slots), static_cast<long long>(frames), realShare,
                static_cast<long long>(stop.value("held", std::int64_t{0})),
                static_cast<long long>(stop.value("early", std::int64_t{0})), static_cast<long long>(recording->posted),
                static_cast<long long>(recording->skippedTicks));
    std::printf("frames dropped %lld (queue %lld, writer not ready %lld); stop answered in %.2f s\n",
                static_cast<long long>(dropped), static_cast<long long>(stop.value("droppedQueue", std::int64_t{0})),
                static_cast<long long>(stop.value("notReady", std::int64_t{0})), recording->stopSeconds);
    std::printf("kept real time: %s\n", keptRealTime ? "yes" : "no");
    std::printf("the program idle for as long (the page drawing, no posts): CPU %.2f s\n", recording->idleCpu);
    std::printf("whole program CPU %.2f s; ffmpeg (%s, %d threads, %lld frames) CPU %.2f s in %.2f s; "
                "ratio %.2f (goal <= 1.2)\n",
                recording->cpu, preset.c_str(), coreCount, static_cast<long long>(slots), reference.cpu, reference.wall,
                reference.cpu > 0 ? recording->cpu / reference.cpu : 0.0);
    return 0;
}
