// What the runner reads from its process, gathered once at start-up so that tests can hand
// the runner a made-up one instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_harness::detail {

struct Environment {
  using Clock = std::chrono::steady_clock;

  /// Looks up one environment variable; empty when it is not set.
  std::function<std::optional<std::string>(std::string_view)> var;
  /// The number of processors the process may run on; empty when that cannot be told.
  std::function<std::optional<std::size_t>()> available_parallelism;
  /// The monotonic clock that times checks, the suite and the long-running warning.
  std::function<Clock::time_point()> now;
  /// Nanoseconds since the Unix epoch (the default shuffle seed).
  std::function<std::uint64_t()> unix_time_ns;

  /// The real process: getenv, sched_getaffinity, steady_clock and system_clock.
  [[nodiscard]] static Environment from_process();
};

/// The program arguments of this process, argv[0] first, read from /proc/self/cmdline; empty
/// when that file cannot be read.
[[nodiscard]] std::vector<std::string> process_arguments();

}  // namespace qel_harness::detail
