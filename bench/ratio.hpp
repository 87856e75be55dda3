// The ratio counters that benchmarks timing the project and its limit in the
// same iterations report.
#pragma once

#include <chrono>

#include <benchmark/benchmark.h>

namespace qel_bench {

using Clock = std::chrono::steady_clock;

/// `duration` in seconds.
inline double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

/// Reports the project's time against the limit's, both summed over the same iterations:
/// `limit_ms` per iteration, `ratio` (project / limit) and the `allowed` ratio.
inline void report_ratio(benchmark::State& state, Clock::duration project, Clock::duration limit,
                         double allowed) {
  state.counters["limit_ms"] =
      benchmark::Counter(seconds(limit) * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = seconds(project) / seconds(limit);
  state.counters["allowed"] = allowed;
}

}  // namespace qel_bench
