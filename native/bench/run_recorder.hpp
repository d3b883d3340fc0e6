#pragma once
// Keeps each run's time and byte rate by benchmark name, so that a program can print the
// ratios between runs of the same process after they are all done; and registers a raw
// library loop on one thread and on as many as the block pool has.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RunRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Of the first run whose name starts with `prefix` and holds `part`; 0 when none ran.
  double rate(const std::string& prefix, const std::string& part = "") const {
    return find(rate_, prefix, part);
  }
  double seconds(const std::string& prefix, const std::string& part = "") const {
    return find(seconds_, prefix, part);
  }

 private:
  static double find(const std::map<std::string, double>& m, const std::string& prefix,
                     const std::string& part) {
    for (const auto& [name, value] : m)
      if (name.rfind(prefix, 0) == 0 && name.find(part) != std::string::npos) return value;
    return 0;
  }
  std::map<std::string, double> rate_, seconds_;
};

// `fn` on one thread and on `threads`, timed by the wall clock, so that the byte rate is
// that of all threads together.
inline void register_on_threads(const char* name, void (*fn)(benchmark::State&), int threads,
                                double min_time) {
  benchmark::RegisterBenchmark(name, fn)->Threads(1)->UseRealTime()->MinTime(min_time);
  if (threads > 1)
    benchmark::RegisterBenchmark(name, fn)->Threads(threads)->UseRealTime()->MinTime(min_time);
}
