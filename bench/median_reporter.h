// A Google Benchmark reporter for the micro-benchmarks that print ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tolvek::bench {

// Prints as usual and remembers the median CPU time of every benchmark, by
// its name ("function" or "function/args").
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        const std::string& args = r.run_name.args;
        medians[r.run_name.function_name + (args.empty() ? "" : "/" + args)] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace tolvek::bench
