#pragma once
// A console reporter that also keeps the fastest CPU time per iteration of every benchmark, for the
// figures a program prints after the table. CPU time, not wall time, and the fastest repetition: on
// a shared machine preemption and the slower repetitions measure the neighbours' load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tazu::bench {

class FastestRuns : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0 || run.run_type != Run::RT_Iteration) {
                continue;
            }
            auto [slot, added] = nanoseconds_.try_emplace(run.run_name.str(), run.GetAdjustedCPUTime());
            if (!added) {
                slot->second = std::min(slot->second, run.GetAdjustedCPUTime());
            }
        }
    }

    // Nanoseconds per iteration of the named benchmark, when it ran.
    std::optional<double> nanoseconds(const std::string& name) const
    {
        auto it = nanoseconds_.find(name);
        return it == nanoseconds_.end() ? std::nullopt : std::optional<double>(it->second);
    }
    const std::map<std::string, double>& all() const { return nanoseconds_; }

private:
    std::map<std::string, double> nanoseconds_;
};

// Runs the registered benchmarks with `reporter`; false when the command line was not understood.
inline bool runBenchmarks(int& argc, char** argv, FastestRuns& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return true;
}

// How a comparison line names the outside reference, the benchmarks' time unit and the goal.
struct RatioLine {
    const char* reference;
    const char* unit = "ns";
    int labelWidth = 24;
    std::optional<double> goal; // as "at most N times the reference"
};

// "<label> ours <time>  <reference> <time> (CPU)  ours/<reference> <ratio>", with the goal when there is
// one; nothing when either benchmark did not run.
inline void printRatio(const FastestRuns& runs, const char* label, const std::string& ours, const std::string& theirs,
                       const RatioLine& line)
{
    auto a = runs.nanoseconds(ours);
    auto b = runs.nanoseconds(theirs);
    if (!a || !b || *b <= 0) {
        return;
    }
    std::printf("%-*s ours %9.1f %s  %s %9.1f %s (CPU)  ours/%s %.2f", line.labelWidth, label, *a, line.unit,
                line.reference, *b, line.unit, line.reference, *a / *b);
    if (line.goal) {
        std::printf(" (goal %.0fx)", *line.goal);
    }
    std::printf("\n");
}

} // namespace tazu::bench
