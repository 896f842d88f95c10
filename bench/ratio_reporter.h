// A console reporter that, after the usual table, prints each benchmark's
// time per iteration as a ratio of a floor measured in the same run, so the
// figures mean something on a shared, noisy machine.
#ifndef AUTHSYNC_BENCH_RATIO_REPORTER_H_
#define AUTHSYNC_BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace authsync::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each entry: a benchmark name, the name of its floor, and the ratio it
  // must stay within (printed, not enforced; 0 for none).
  struct Ratio {
    std::string name;
    std::string floor;
    double target;
    bool at_least = false;  // the ratio must be at least `target`
  };

  explicit RatioReporter(std::vector<Ratio> ratios)
      : ConsoleReporter(OO_Tabular), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %-32s %8s %8s\n", "benchmark", "floor", "ratio",
                "target");
    for (const Ratio& r : ratios_) {
      const auto a = per_iteration_.find(r.name);
      const auto b = per_iteration_.find(r.floor);
      if (a == per_iteration_.end() || b == per_iteration_.end()) continue;
      const double ratio = a->second / b->second;
      if (r.target <= 0) {
        std::printf("%-44s %-32s %8.2f %8s\n", r.name.c_str(), r.floor.c_str(),
                    ratio, "-");
        continue;
      }
      const bool ok = r.at_least ? ratio >= r.target : ratio <= r.target;
      std::printf("%-44s %-32s %8.2f %s%6.2f %s\n", r.name.c_str(),
                  r.floor.c_str(), ratio, r.at_least ? ">=" : "<=", r.target,
                  ok ? "ok" : "MISSED");
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> per_iteration_;
};

// Runs the registered benchmarks with a RatioReporter.
inline int runWithRatios(int argc, char** argv,
                         std::vector<RatioReporter::Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace authsync::bench

#endif  // AUTHSYNC_BENCH_RATIO_REPORTER_H_
