// A console reporter that also keeps each benchmark's time per iteration, so
// a benchmark program can print ratios against a peer after its runs: the
// median of a benchmark's repetitions, or its only run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zeltra::bench {

class TimeRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !times_.count(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The recorded time in the benchmark's own unit, or 0 if it did not run.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the benchmarks `args` select into `rec`, five repetitions each
// unless the arguments set a number, so that ratios rest on medians rather
// than on one run something else on the machine may have slowed. The
// repetitions of all the benchmarks are run in a shuffled order (unless the
// arguments say otherwise), so that a spell of a busy machine slows the
// project and its peer alike instead of whichever ran during it. False
// when an argument is not understood.
inline bool RunRepeated(std::vector<char*> args, TimeRecorder& rec) {
  bool reps = false, interleave = false;
  for (char* a : args) {
    reps = reps || std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    interleave = interleave || std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
  }
  std::string default_reps = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  std::string shuffled = "--benchmark_enable_random_interleaving=true";
  if (!reps) {
    args.push_back(default_reps.data());
    args.push_back(aggregates.data());
  }
  if (!interleave) args.push_back(shuffled.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  return true;
}

}  // namespace zeltra::bench
