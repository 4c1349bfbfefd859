// Routing of one control message through the relay hub: a phone's "param" is parsed, judged by the
// session table, stamped, written once with sorted keys and handed to every display. Measured for
// 1, 10 and 100 displays, in messages per second (deliveries per second alongside).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "FastestRuns.hpp"
#include "tazu/kit/relay/RelayHub.hpp"

namespace {

constexpr std::int64_t remote = 1;

// A hub with one lead phone (connection 1) and `displays` engine pages (connections 2 and up).
void setUp(tazu::RelayHub& hub, std::int64_t displays)
{
    hub.sessions().now = [] { return 1.7e12; };
    for (std::int64_t id = 2; id < 2 + displays; ++id) {
        hub.open(id, true, false);
        hub.text(id, R"({"type":"register","role":"display"})", 0);
    }
    hub.open(remote, false, true);
    hub.text(remote, R"({"type":"register","role":"remote","cid":"phone-1","kind":"ios","name":"DJ"})", 0);
}

void paramToDisplays(benchmark::State& state)
{
    const std::int64_t displays = state.range(0);
    tazu::RelayHub hub;
    setUp(hub, displays);
    const std::string param = R"({"type":"param","data":{"speed":0.62,"hue":0.25,"url":"looks/neon.json"}})";
    if (hub.text(remote, param, 0).size() != static_cast<std::size_t>(displays)) {
        state.SkipWithError("the param did not reach every display");
        return;
    }
    for (auto _ : state) {
        auto out = hub.text(remote, param, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * displays), benchmark::Counter::kIsRate);
}

BENCHMARK(paramToDisplays)->Arg(1)->Arg(10)->Arg(100);

} // namespace

int main(int argc, char** argv)
{
    tazu::bench::FastestRuns runs;
    if (!tazu::bench::runBenchmarks(argc, argv, runs)) {
        return 1;
    }
    std::printf("\n");
    for (const auto& [name, nanoseconds] : runs.all()) {
        std::printf("%-24s %12.0f messages/s (CPU)\n", name.c_str(), 1e9 / nanoseconds);
    }
    benchmark::Shutdown();
    return 0;
}
