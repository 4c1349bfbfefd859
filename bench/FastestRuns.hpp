#pragma once
// A console reporter that also keeps the fastest CPU time per iteration of every benchmark, for the
// figures a program prints after the table. CPU time, not wall time, and the fastest repetition: on
// a shared machine preemption and the slower repetitions measure the neighbours' load.
#include <benchmark/benchmark.h>

#include <algorithm>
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

} // namespace tazu::bench
