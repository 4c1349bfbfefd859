// The frame path on two cores, end to end: the engine page posts 1080p frames paced at 60 per
// second for 10 s, NV12 and then RGBA, through the web-process extension, first on its own road (a
// slot of the shared-memory ring) and then on the road the extension takes when no slot can hold a
// post (the bytes carried whole in a sealed memory object sent with a WebKit message), reached
// without touching the program: the same frames with an address longer than a slot's address area.
// The whole program runs under a virtual display with a private PipeWire daemon, TAZU and its web
// processes confined to cores 0 and 1 (taskset), and a PipeWire consumer in this program, on the
// other cores, counts the frames that land. Prints for each road and format: frames a second at the
// consumer, how the posts travelled (ring, message, of those because every slot was taken, refused
// over the scheme), every place a frame was dropped (the page's skipped ticks, the previous post
// still out or its timer late; posts that failed or never reached the program; the output queue;
// the publish; between the publish and the consumer), and the CPU per frame of the web processes
// above the page's idle use and of TAZU's own process. Then the ring road against its goal (60
// frames a second at the consumer, none dropped) and the ring / message ratio of the CPU per frame.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "ProcessTree.hpp"
#include "platform/pipewire/PipeWireVideoReader.hpp"
#include "platform/webextension/FrameRing.hpp"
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
    std::int64_t received = 0, published = 0, dropped = 0;
    std::int64_t scheme = 0, extension = 0, message = 0, ringFull = 0; // how the posts reached the program
    std::uint64_t consumed = 0, missed = 0; // at the consumer: frames received, gaps in the frame numbers

    Counters operator-(const Counters& before) const
    {
        return {received - before.received, published - before.published, dropped - before.dropped,
                scheme - before.scheme,     extension - before.extension, message - before.message,
                ringFull - before.ringFull, consumed - before.consumed,   missed - before.missed};
    }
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
    c.message = delivery.value("message", std::int64_t{0});
    c.ringFull = delivery.value("ringFull", std::int64_t{0});
    c.consumed = reader.framesReceived();
    c.missed = reader.framesMissed();
    return c;
}

struct Figures {
    // The page's ticks: answered posts, posts that failed (no answer), ticks skipped while the
    // previous post was still out, ticks skipped because the page's timer fired past them.
    std::int64_t answered = 0, failed = 0, skippedWaiting = 0, skippedLate = 0;
    Counters delta;
    double cpuSeconds = 0;     // the web processes
    double hostCpuSeconds = 0; // TAZU's own process: slot or message intake, conversion, publish

    std::int64_t posted() const { return answered + failed; }
    std::int64_t skipped() const { return skippedWaiting + skippedLate; }
    std::int64_t ringCarried() const { return delta.extension - delta.message; }
    double landedPerSecond() const { return static_cast<double>(delta.consumed) / runSeconds; }
    // Posted and never taken into the output: no answer, or refused over the scheme, or not counted
    // by the program at all.
    std::int64_t notTaken() const { return std::max<std::int64_t>(posted() - delta.extension, 0) + delta.scheme; }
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
        return skipped() + notTaken() + queueDropped() + publishDropped() + std::max<std::int64_t>(0, lostToConsumer());
    }
};

double msPerFrame(double cpuSeconds, std::int64_t frames)
{
    return frames > 0 ? cpuSeconds * 1000.0 / static_cast<double>(frames) : 0;
}

// One road, both formats.
struct RoadRun {
    Figures nv12, rgba;
};

// The page's frame address; `carriedWhole` pads it past a slot's address area, so the extension
// carries every post in a message, as it does any post that no slot can hold.
std::string frameAddress(bool rgba, bool carriedWhole)
{
    std::string url = std::string("tazu-frame://out/f?w=1920&h=1080") + (rgba ? "&fmt=rgba" : "");
    if (carriedWhole) {
        url += "&pad=" + std::string(FrameRing::Layout{}.urlCapacity, 'x');
    }
    return url;
}

// Exactly 60 ticks a second on the page's clock for runSeconds: a tick posts one frame unless the
// previous post is still out or the page was late (a timer that fires past several ticks posts for
// the first only); every other tick is counted as skipped, for the post still out or for the late
// timer.
std::string postingScript(bool rgba, bool carriedWhole)
{
    std::string bytes = rgba ? "1920 * 1080 * 4" : "1920 * 1080 * 3 / 2";
    return "const body = new Uint8Array(" + bytes + "); const ticks = " + std::to_string(runSeconds * 60) +
           "; let done = 0, failed = 0, waiting = 0, late = 0, busy = false, tick = 0;"
           "const start = performance.now(), period = 1000 / 60;"
           "await new Promise(resolve => { const step = () => {"
           "  const now = performance.now();"
           "  for (let posted = false; tick < ticks && start + tick * period <= now; ++tick) {"
           "    if (posted) { late++; continue; }"
           "    if (busy) { waiting++; continue; }"
           "    busy = posted = true;"
           "    fetch('" +
           frameAddress(rgba, carriedWhole) +
           "', {method: 'POST', body}).then(() => { done++; busy = false; }, () => { failed++; busy = false; });"
           "  }"
           "  if (tick >= ticks) { resolve(); return; }"
           "  setTimeout(step, Math.max(0, start + tick * period - performance.now()));"
           "}; step(); });"
           "while (busy) await new Promise(r => setTimeout(r, 5));"
           "return [done, failed, waiting, late];";
}

std::optional<Figures> post(const test::Shell& shell, const PipeWireVideoReader& reader, bool rgba, bool carriedWhole)
{
    Figures f;
    auto before = counters(shell, reader);
    auto cpuBefore = webProcesses(shell.process->pid()).cpuSeconds;
    auto hostBefore = bench::processCpu(shell.process->pid());
    auto reply = shell.request("POST", "/api/native/eval", postingScript(rgba, carriedWhole), 120s);
    f.cpuSeconds = webProcesses(shell.process->pid()).cpuSeconds - cpuBefore;
    f.hostCpuSeconds = bench::processCpu(shell.process->pid()) - hostBefore;
    std::this_thread::sleep_for(300ms); // the last frames reach the consumer
    f.delta = counters(shell, reader) - before;
    auto counts = reply ? JSON::parse(reply->body) : std::nullopt;
    if (!counts || !counts->is_array() || counts->size() != 4) {
        std::fprintf(stderr, "no result: %s\n", reply ? reply->body.c_str() : "no reply");
        return std::nullopt;
    }
    f.answered = (*counts)[0].get<std::int64_t>();
    f.failed = (*counts)[1].get<std::int64_t>();
    f.skippedWaiting = (*counts)[2].get<std::int64_t>();
    f.skippedLate = (*counts)[3].get<std::int64_t>();
    return f;
}

std::optional<RoadRun> postBoth(const test::Shell& shell, const PipeWireVideoReader& reader, bool carriedWhole)
{
    auto nv12 = post(shell, reader, false, carriedWhole);
    auto rgba = nv12 ? post(shell, reader, true, carriedWhole) : std::nullopt;
    if (!rgba) {
        return std::nullopt;
    }
    return RoadRun{*nv12, *rgba};
}

struct Run {
    RoadRun ring, message;
    double idleCpuSeconds = 0; // the web processes over runSeconds without posts: the page's own drawing
    std::string cores;
};

std::optional<Run> run()
{
    test::PipeWireDaemon pipewire; // the output publishes, as on a user's machine
    if (!pipewire.ready()) {
        std::fprintf(stderr, "%s\n", pipewire.logs().c_str());
        return std::nullopt;
    }
    test::Shell shell("bench-frames");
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
    // A page's first post asks for its ring (and travels in a message while the ring is not there);
    // the runs start once a frame has come through a slot and the consumer has agreed the frames'
    // size.
    auto ready = [&] {
        auto c = counters(shell, *reader);
        return c.consumed >= 1 && c.extension > c.message;
    };
    for (int i = 0; i < 100 && !ready(); ++i) {
        shell.eval("await fetch('" + frameAddress(false, false) +
                   "', {method: 'POST', body: new Uint8Array(1920 * 1080 * 3 / 2)}); return 1");
        std::this_thread::sleep_for(100ms);
    }
    if (!ready()) {
        std::fprintf(stderr, "no frame came through the ring\n%s\n", shell.diagnostics().c_str());
        return std::nullopt;
    }
    Run result;
    std::this_thread::sleep_for(5s); // the page settles after its start
    auto idleBefore = webProcesses(shell.process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    auto idleAfter = webProcesses(shell.process->pid());
    result.idleCpuSeconds = idleAfter.cpuSeconds - idleBefore.cpuSeconds;
    result.cores = idleAfter.cores;
    auto ring = postBoth(shell, *reader, false);
    auto message = ring ? postBoth(shell, *reader, true) : std::nullopt;
    if (!message) {
        return std::nullopt;
    }
    result.ring = *ring;
    result.message = *message;
    return result;
}

double webMsPerFrame(const Figures& f, double idle)
{
    return msPerFrame(f.cpuSeconds - idle, f.posted());
}

void print(const char* road, const char* format, const Figures& f, double idle)
{
    std::printf("%-7s %-4s  at consumer %5.1f frames/s (%llu)  posted %lld: ring %lld, message %lld (ring full %lld), "
                "refused over the scheme %lld\n"
                "              dropped %lld: page skipped ticks %lld (post still out %lld, late timer %lld), not taken "
                "%lld (failed posts %lld), "
                "output queue %lld, publish %lld, publish->consumer %lld (of which skipped %lld)\n"
                "              web processes %.2f CPU-s, %.2f ms/frame above idle; TAZU process %.2f CPU-s, "
                "%.2f ms/frame\n",
                road, format, f.landedPerSecond(), static_cast<unsigned long long>(f.delta.consumed),
                static_cast<long long>(f.posted()), static_cast<long long>(f.ringCarried()),
                static_cast<long long>(f.delta.message), static_cast<long long>(f.delta.ringFull),
                static_cast<long long>(f.delta.scheme), static_cast<long long>(f.droppedTotal()),
                static_cast<long long>(f.skipped()), static_cast<long long>(f.skippedWaiting),
                static_cast<long long>(f.skippedLate), static_cast<long long>(f.notTaken()),
                static_cast<long long>(f.failed), static_cast<long long>(f.queueDropped()),
                static_cast<long long>(f.publishDropped()), static_cast<long long>(f.lostToConsumer()),
                static_cast<long long>(f.missedAtConsumer()), f.cpuSeconds, webMsPerFrame(f, idle), f.hostCpuSeconds,
                msPerFrame(f.hostCpuSeconds, f.posted()));
}

void compare(const char* format, const Figures& ring, const Figures& message, double idle)
{
    constexpr double fpsGoal = 60;
    // Every tick's frame landed: the consumer's count can only fall short of the ticks by drops.
    bool met = ring.droppedTotal() == 0 && ring.landedPerSecond() >= fpsGoal - 0.05;
    auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; };
    std::printf(
        "%-4s ring: %.1f frames/s at the consumer, %lld dropped (goal %.0f, none dropped): %s;"
        " CPU per frame ring / message: web processes %.3f, TAZU process %.3f\n",
        format, ring.landedPerSecond(), static_cast<long long>(ring.droppedTotal()), fpsGoal, met ? "met" : "MISSED",
        ratio(webMsPerFrame(ring, idle), webMsPerFrame(message, idle)),
        ratio(msPerFrame(ring.hostCpuSeconds, ring.posted()), msPerFrame(message.hostCpuSeconds, message.posted())));
}

} // namespace

int main()
{
    leaveProgramCores(); // the daemons and the consumer started from here; TAZU gets its own cores
    std::printf("1080p frames posted at 60/s for %d s by the engine page; TAZU and its web processes on cores %s "
                "(taskset), the PipeWire daemon and the consumer on the other cores; load average %s",
                runSeconds, programCores, test::readFile("/proc/loadavg").c_str());
    auto result = run();
    if (!result) {
        return 1;
    }
    std::printf("web processes' cores: %s; idle web-process CPU over %d s: %.2f\n", result->cores.c_str(), runSeconds,
                result->idleCpuSeconds);
    print("ring", "NV12", result->ring.nv12, result->idleCpuSeconds);
    print("message", "NV12", result->message.nv12, result->idleCpuSeconds);
    print("ring", "RGBA", result->ring.rgba, result->idleCpuSeconds);
    print("message", "RGBA", result->message.rgba, result->idleCpuSeconds);
    compare("NV12", result->ring.nv12, result->message.nv12, result->idleCpuSeconds);
    compare("RGBA", result->ring.rgba, result->message.rgba, result->idleCpuSeconds);
    std::printf("load average after: %s", test::readFile("/proc/loadavg").c_str());
    return 0;
}
