// The frame path on two cores, end to end: the engine page posts 1080p frames paced at 60 per
// second for 10 s, NV12 and then RGBA, once through the web-process extension's shared-memory ring
// and once over the "tazu-frame" scheme (the extension folder left empty). The whole program runs
// under a virtual display with a private PipeWire daemon, TAZU and its web processes confined to
// cores 0 and 1 (taskset), and a PipeWire consumer in this program, on the other cores, counts the
// frames that land. Prints for each path and format: frames a second at the consumer, the posts that
// found the ring full (they take the scheme), every place a frame was dropped (the page's skipped
// ticks, the output queue, the publish, between the publish and the consumer), the web process's CPU per frame above
// the page's idle use, and the extension / scheme ratio of that CPU.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "ProcessTree.hpp"
#include "platform/pipewire/PipeWireVideoReader.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/ShellProcess.hpp"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int runSeconds = 10;
constexpr const char* programCores = "0,1";
const char* const sourceName = "bench";

struct WebProcesses {
    double cpuSeconds = 0;
    std::string cores; // the cores they may run on, as the kernel lists them
};

std::string statusLine(const fs::path& status, const std::string& key)
{
    std::istringstream lines(test::readFile(status));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + ":")) {
            auto value = line.substr(key.size() + 1);
            return value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
        }
    }
    return "";
}

// CPU seconds used so far by every web process below `root`, and the cores they may use.
WebProcesses webProcesses(pid_t root)
{
    const auto all = bench::processes();
    WebProcesses result;
    for (pid_t pid : bench::processTree(root, all)) {
        const auto& info = all.at(pid);
        if (!info.name.starts_with("WebKitWebProces")) {
            continue;
        }
        result.cpuSeconds += info.cpu;
        auto cores = statusLine(fs::path("/proc") / std::to_string(pid) / "status", "Cpus_allowed_list");
        result.cores += (result.cores.empty() ? "" : " ") + cores;
    }
    return result;
}

// Pins the calling thread (and the threads it starts from now on) to every core but the program's.
void leaveProgramCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    auto cores = std::thread::hardware_concurrency();
    for (unsigned core = 2; core < cores && core < CPU_SETSIZE; ++core) {
        CPU_SET(core, &set);
    }
    if (CPU_COUNT(&set) > 0) {
        ::sched_setaffinity(0, sizeof set, &set);
    }
}

// The counters of the output's status that a run reads before and after.
struct Counters {
    std::int64_t received = 0, published = 0, dropped = 0, scheme = 0, extension = 0, ringFull = 0;
    std::uint64_t consumed = 0, missed = 0; // at the consumer: frames received, gaps in the frame numbers
};

std::optional<Json> outputStatus(const test::Shell& shell)
{
    auto reply = shell.request("GET", "/api/output/status");
    return reply ? JSON::parse(reply->body) : std::nullopt;
}

Counters counters(const test::Shell& shell, const PipeWireVideoReader& reader)
{
    Counters c;
    auto status = outputStatus(shell).value_or(Json::object());
    c.received = status.value("framesReceived", std::int64_t{0});
    c.published = status.value("syphonFramesPublished", std::int64_t{0});
    c.dropped = status.value("droppedFrames", std::int64_t{0});
    auto delivery = status.value("frameDelivery", Json::object());
    c.scheme = delivery.value("scheme", std::int64_t{0});
    c.extension = delivery.value("extension", std::int64_t{0});
    c.ringFull = delivery.value("ringFull", std::int64_t{0});
    c.consumed = reader.framesReceived();
    c.missed = reader.framesMissed();
    return c;
}

struct Figures {
    std::int64_t posted = 0, skipped = 0; // the page's answered posts and its ticks skipped while one was out
    Counters delta;
    double cpuSeconds = 0;     // the web processes
    double hostCpuSeconds = 0; // TAZU's own process: ring or scheme intake, conversion, publish

    double landedPerSecond() const { return static_cast<double>(delta.consumed) / runSeconds; }
    // Frames taken by the output queue and not published (no free buffer, new size, no memory);
    // the rest of the status's dropped frames were refused at the queue (two in flight).
    std::int64_t publishDropped() const { return delta.received - delta.published; }
    std::int64_t queueDropped() const { return delta.dropped - publishDropped(); }
    // Published and never received: skipped on the way (gaps in the frame numbers), or not there
    // by the end.
    std::int64_t lostToConsumer() const { return delta.published - static_cast<std::int64_t>(delta.consumed); }
    std::int64_t missedAtConsumer() const { return static_cast<std::int64_t>(delta.missed); }
    std::int64_t droppedTotal() const
    {
        return skipped + queueDropped() + publishDropped() + std::max<std::int64_t>(0, lostToConsumer());
    }
};

struct PathRun {
    Figures nv12, rgba;
    double idleCpuSeconds = 0; // the web processes over runSeconds without posts: the page's own drawing
    std::string cores;

    static double msPerFrame(const Figures& f, double idle)
    {
        return f.posted > 0 ? (f.cpuSeconds - idle) * 1000.0 / static_cast<double>(f.posted) : 0;
    }
};

// Exactly 60 ticks a second on the page's clock for runSeconds: a tick posts one frame unless the
// previous post is still out or the page was late (a timer that fires past several ticks posts for
// the first only); every other tick is counted as skipped.
std::string postingScript(bool rgba)
{
    std::string bytes = rgba ? "1920 * 1080 * 4" : "1920 * 1080 * 3 / 2";
    std::string url = std::string("tazu-frame://out/f?w=1920&h=1080") + (rgba ? "&fmt=rgba" : "");
    return "const body = new Uint8Array(" + bytes + "); const ticks = " + std::to_string(runSeconds * 60) +
           "; let done = 0, skipped = 0, busy = false, tick = 0;"
           "const start = performance.now(), period = 1000 / 60;"
           "await new Promise(resolve => { const step = () => {"
           "  const now = performance.now();"
           "  for (let posted = false; tick < ticks && start + tick * period <= now; ++tick) {"
           "    if (busy || posted) { skipped++; continue; }"
           "    busy = posted = true;"
           "    fetch('" +
           url +
           "', {method: 'POST', body}).then(() => { done++; busy = false; });"
           "  }"
           "  if (tick >= ticks) { resolve(); return; }"
           "  setTimeout(step, Math.max(0, start + tick * period - performance.now()));"
           "}; step(); });"
           "while (busy) await new Promise(r => setTimeout(r, 5));"
           "return [done, skipped];";
}

std::optional<Figures> post(const test::Shell& shell, const PipeWireVideoReader& reader, bool rgba)
{
    Figures f;
    auto before = counters(shell, reader);
    auto cpuBefore = webProcesses(shell.process->pid()).cpuSeconds;
    auto hostBefore = bench::processCpu(shell.process->pid());
    auto reply = shell.eval(postingScript(rgba));
    f.cpuSeconds = webProcesses(shell.process->pid()).cpuSeconds - cpuBefore;
    f.hostCpuSeconds = bench::processCpu(shell.process->pid()) - hostBefore;
    std::this_thread::sleep_for(300ms); // the last frames reach the consumer
    auto after = counters(shell, reader);
    auto counts = reply ? JSON::parse(reply->body) : std::nullopt;
    if (!counts || !counts->is_array()) {
        std::fprintf(stderr, "no result: %s\n", reply ? reply->body.c_str() : "no reply");
        return std::nullopt;
    }
    f.posted = (*counts)[0].get<std::int64_t>();
    f.skipped = (*counts)[1].get<std::int64_t>();
    f.delta = {after.received - before.received, after.published - before.published, after.dropped - before.dropped,
               after.scheme - before.scheme,     after.extension - before.extension, after.ringFull - before.ringFull,
               after.consumed - before.consumed, after.missed - before.missed};
    return f;
}

std::optional<PathRun> run(bool withExtension)
{
    test::PipeWireDaemon pipewire; // the output publishes, as on a user's machine
    if (!pipewire.ready()) {
        std::fprintf(stderr, "%s\n", pipewire.logs().c_str());
        return std::nullopt;
    }
    test::Shell shell(withExtension ? "bench-ring" : "bench-scheme");
    if (!withExtension) {
        fs::remove(shell.resourcesDir() / "lib");
        fs::create_directories(shell.resourcesDir() / "lib" / "web-extensions");
    }
    auto argv = shell.arguments({"-showGreeting", "0"});
    argv.insert(argv.begin(), {"taskset", "-c", programCores});
    shell.process = std::make_unique<test::Subprocess>(argv, shell.environment());
    if (!shell.engineReady()) {
        std::fprintf(stderr, "%s\n", shell.diagnostics().c_str());
        return std::nullopt;
    }
    shell.request("POST", "/api/output/start", Json{{"syphon", true}, {"sourceName", sourceName}}.dump());
    auto reader = PipeWireVideoReader::open(sourceName);
    if (!reader) {
        std::fprintf(stderr, "no consumer could join the output\n");
        return std::nullopt;
    }
    // A page's first post asks for its ring; the run starts once the ring is there and the consumer
    // has agreed the frames' size.
    for (int i = 0; i < 100 && (counters(shell, *reader).consumed < 1 ||
                                (withExtension && counters(shell, *reader).extension < 1));
         ++i) {
        shell.eval("await fetch('tazu-frame://out/f?w=1920&h=1080', {method: 'POST', body: new Uint8Array(1920 * "
                   "1080 * 3 / 2)}); return 1");
        std::this_thread::sleep_for(100ms);
    }
    PathRun result;
    std::this_thread::sleep_for(5s); // the page settles after its start
    auto idleBefore = webProcesses(shell.process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    auto idleAfter = webProcesses(shell.process->pid());
    result.idleCpuSeconds = idleAfter.cpuSeconds - idleBefore.cpuSeconds;
    result.cores = idleAfter.cores;
    auto nv12 = post(shell, *reader, false);
    auto rgba = post(shell, *reader, true);
    if (!nv12 || !rgba) {
        return std::nullopt;
    }
    result.nv12 = *nv12;
    result.rgba = *rgba;
    return result;
}

void print(const char* path, const char* format, const Figures& f, double idle)
{
    std::printf("%-9s %-4s  at consumer %5.1f frames/s (%llu)  posted %lld (scheme %lld of which ring full %lld, "
                "ring %lld)\n"
                "                dropped %lld: page skipped ticks %lld, output queue %lld, "
                "publish %lld, publish->consumer %lld (of which skipped %lld)\n"
                "                web process %.2f CPU-s, %.2f ms/frame above idle; TAZU process %.2f CPU-s\n",
                path, format, f.landedPerSecond(), static_cast<unsigned long long>(f.delta.consumed),
                static_cast<long long>(f.posted), static_cast<long long>(f.delta.scheme),
                static_cast<long long>(f.delta.ringFull), static_cast<long long>(f.delta.extension),
                static_cast<long long>(f.droppedTotal()), static_cast<long long>(f.skipped),
                static_cast<long long>(f.queueDropped()), static_cast<long long>(f.publishDropped()),
                static_cast<long long>(f.lostToConsumer()), static_cast<long long>(f.missedAtConsumer()), f.cpuSeconds,
                PathRun::msPerFrame(f, idle), f.hostCpuSeconds);
}

void compare(const char* format, const Figures& ring, double ringIdle, const Figures& scheme, double schemeIdle,
             double fpsGoal, bool noDrops)
{
    auto ringMs = PathRun::msPerFrame(ring, ringIdle), schemeMs = PathRun::msPerFrame(scheme, schemeIdle);
    auto ratio = schemeMs > 0 ? ringMs / schemeMs : 0;
    bool fpsMet = ring.landedPerSecond() >= fpsGoal && (!noDrops || ring.droppedTotal() == 0);
    std::printf("%-4s extension: %.1f frames/s at the consumer, %lld dropped (goal >= %.0f%s): %s;"
                " web-process CPU per frame extension / scheme %.3f (goal <= 0.25): %s\n",
                format, ring.landedPerSecond(), static_cast<long long>(ring.droppedTotal()), fpsGoal,
                noDrops ? ", none dropped" : "", fpsMet ? "met" : "MISSED", ratio, ratio <= 0.25 ? "met" : "MISSED");
}

} // namespace

int main()
{
    leaveProgramCores(); // the daemons and the consumer started from here; TAZU gets its own cores
    std::printf("1080p frames posted at 60/s for %d s by the engine page; TAZU and its web processes on cores %s "
                "(taskset), the PipeWire daemon and the consumer on the other cores; load average %s",
                runSeconds, programCores, test::readFile("/proc/loadavg").c_str());
    auto ring = run(true);
    auto scheme = run(false);
    if (!ring || !scheme) {
        return 1;
    }
    std::printf("web processes' cores: extension run %s, scheme run %s; idle web-process CPU over %d s: %.2f, %.2f\n",
                ring->cores.c_str(), scheme->cores.c_str(), runSeconds, ring->idleCpuSeconds, scheme->idleCpuSeconds);
    print("extension", "NV12", ring->nv12, ring->idleCpuSeconds);
    print("scheme", "NV12", scheme->nv12, scheme->idleCpuSeconds);
    print("extension", "RGBA", ring->rgba, ring->idleCpuSeconds);
    print("scheme", "RGBA", scheme->rgba, scheme->idleCpuSeconds);
    compare("NV12", ring->nv12, ring->idleCpuSeconds, scheme->nv12, scheme->idleCpuSeconds, 59, true);
    compare("RGBA", ring->rgba, ring->idleCpuSeconds, scheme->rgba, scheme->idleCpuSeconds, 55, false);
    std::printf("load average after: %s", test::readFile("/proc/loadavg").c_str());
    return 0;
}
