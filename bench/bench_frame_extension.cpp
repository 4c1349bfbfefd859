// The web process's CPU per frame when the engine page posts 1080p NV12 frames paced at 60 per
// second for a few seconds: once through the web-process extension's shared-memory ring, once over
// the "tazu-frame" scheme (the extension folder left empty), each in the whole program under a
// virtual display with a private PipeWire daemon. A tick whose previous post is still out is
// skipped and counted. Prints frames landed, skipped ticks, web-process CPU per frame above the
// page's idle use for both, and their ratio (extension / scheme).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "support/PipeWireDaemon.hpp"
#include "support/ShellProcess.hpp"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int runSeconds = 10;

// CPU seconds used so far by every web process below `root`.
double webProcessCpu(pid_t root)
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, double> cpu;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto stat = test::readFile(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) {
            fields.push_back(field);
        }
        if (fields.size() < 13) {
            continue;
        }
        auto pid = static_cast<pid_t>(std::stoi(name));
        parents[pid] = static_cast<pid_t>(std::stoi(fields[1]));
        if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
            cpu[pid] = (std::stod(fields[11]) + std::stod(fields[12])) / tick; // utime, stime
        }
    }
    double total = 0;
    for (const auto& [pid, seconds] : cpu) {
        for (pid_t up = pid; up > 1; up = parents.contains(up) ? parents[up] : 0) {
            if (up == root) {
                total += seconds;
                break;
            }
        }
    }
    return total;
}

std::int64_t delivered(const test::Shell& shell, const char* key)
{
    auto reply = shell.request("GET", "/api/output/status");
    auto status = reply ? JSON::parse(reply->body) : std::nullopt;
    return status ? (*status)["frameDelivery"].value(key, std::int64_t{-1}) : -1;
}

struct Run {
    std::int64_t landed = 0, skipped = 0, scheme = 0, extension = 0;
    double cpuSeconds = 0;
    double idleCpuSeconds = 0; // the same time without posts: the page's own drawing
    double msPerFrame() const
    {
        return landed > 0 ? (cpuSeconds - idleCpuSeconds) * 1000.0 / static_cast<double>(landed) : 0;
    }
};

std::optional<Run> run(bool withExtension)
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
    shell.start({"-showGreeting", "0"});
    if (!shell.engineReady()) {
        std::fprintf(stderr, "%s\n", shell.diagnostics().c_str());
        return std::nullopt;
    }
    shell.request("POST", "/api/output/start", R"({"syphon":true,"sourceName":"bench"})");
    // A page's first post asks for its ring; the run starts once the ring is there.
    for (int i = 0; withExtension && i < 100 && delivered(shell, "extension") < 1; ++i) {
        shell.eval("await fetch('tazu-frame://out/f?w=2&h=2', {method: 'POST', body: new Uint8Array(6)}); return 1");
    }
    Run result;
    std::this_thread::sleep_for(5s); // the page settles after its start
    auto idleBefore = webProcessCpu(shell.process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    result.idleCpuSeconds = webProcessCpu(shell.process->pid()) - idleBefore;
    auto schemeBefore = delivered(shell, "scheme"), extensionBefore = delivered(shell, "extension");
    auto cpuBefore = webProcessCpu(shell.process->pid());
    auto reply = shell.eval("const body = new Uint8Array(1920 * 1080 * 3 / 2); let done = 0, skipped = 0, busy = false;"
                            "await new Promise(resolve => { const end = performance.now() + " +
                            std::to_string(runSeconds * 1000) +
                            "; const timer = setInterval(() => {"
                            "  if (performance.now() >= end) { clearInterval(timer); resolve(); return; }"
                            "  if (busy) { skipped++; return; }"
                            "  busy = true; fetch('tazu-frame://out/f?w=1920&h=1080', {method: 'POST', body})"
                            "    .then(() => { done++; busy = false; }); }, 1000 / 60); });"
                            "return [done, skipped];");
    result.cpuSeconds = webProcessCpu(shell.process->pid()) - cpuBefore;
    auto counts = reply ? JSON::parse(reply->body) : std::nullopt;
    if (!counts || !counts->is_array()) {
        std::fprintf(stderr, "no result: %s\n", reply ? reply->body.c_str() : "no reply");
        return std::nullopt;
    }
    result.landed = (*counts)[0].get<std::int64_t>();
    result.skipped = (*counts)[1].get<std::int64_t>();
    result.scheme = delivered(shell, "scheme") - schemeBefore;
    result.extension = delivered(shell, "extension") - extensionBefore;
    return result;
}

void print(const char* name, const Run& r)
{
    std::printf("%-9s %5.1f frames/s  skipped %lld  (scheme %lld, extension %lld)  web process %.2f CPU-s (idle %.2f), "
                "%.2f ms/frame above idle\n",
                name, static_cast<double>(r.landed) / runSeconds, static_cast<long long>(r.skipped),
                static_cast<long long>(r.scheme), static_cast<long long>(r.extension), r.cpuSeconds, r.idleCpuSeconds,
                r.msPerFrame());
}

} // namespace

int main()
{
    std::printf("1080p NV12 posted at 60/s for %d s by the engine page\n", runSeconds);
    auto ring = run(true);
    auto scheme = run(false);
    if (!ring || !scheme) {
        return 1;
    }
    print("extension", *ring);
    print("scheme", *scheme);
    if (scheme->msPerFrame() > 0) {
        std::printf("web-process CPU per frame, extension / scheme: %.3f\n", ring->msPerFrame() / scheme->msPerFrame());
    }
    return 0;
}
