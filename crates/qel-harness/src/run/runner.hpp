// The run loop: starts the selected checks on their threads, receives their results and
// feeds the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <qel_harness/check.hpp>

#include "cli/environment.hpp"
#include "cli/options.hpp"
#include "report/formatter.hpp"
#include "report/logfile.hpp"
#include "report/output.hpp"
#include "report/palette.hpp"
#include "run/capture.hpp"

namespace qel_harness::detail {

/// Why a run ended early: a write to the report failed (`io`), or a failure on the runner's
/// own thread that has already been reported on standard error (`io` empty).
struct RunStop {
  std::optional<std::error_code> io;
};

/// The number of check threads: --test-threads, else the thread-count setting, else the
/// processors the process may use, else 1. An invalid setting yields its fault text.
[[nodiscard]] std::expected<std::size_t, std::string> resolve_thread_count(
    const RunOptions& options, const Environment& env);

/// The stack size of check threads: the minimum-stack setting when it is a decimal byte
/// count, else DEFAULT_MIN_STACK.
[[nodiscard]] std::size_t check_stack_size(const Environment& env);

/// What is settled before the first check starts.
struct RunPlan {
  std::vector<CheckDescriptor> checks;  // selected, in run order
  std::size_t filtered_out = 0;
  std::optional<std::uint64_t> shuffle_seed;
  std::size_t threads = 1;
  Environment::Clock::time_point started;  // the suite's time runs from here
};

/// Selects and orders the checks and fixes the thread count; an invalid thread-count setting
/// yields its fault text.
[[nodiscard]] std::expected<RunPlan, std::string> plan_run(const RunOptions& options,
                                                           std::span<const CheckDescriptor> table,
                                                           const Environment& env);

/// How a run ended.
struct RunResult {
  std::expected<bool, RunStop> outcome;  // true when no check failed
  /// Set when --fail-fast ended the run while other checks were still running: the run's
  /// state, which those checks use until they end. Dropping it waits for them; the runtime
  /// ends the process instead, so that a check that never returns cannot hold the run.
  std::shared_ptr<void> still_running;
};

/// Runs `plan`, feeding every event to `report`. Check threads share `panics`. Every check
/// thread has ended when this returns, unless `still_running` is set.
[[nodiscard]] RunResult execute_run(const RunOptions& options, RunPlan plan, const Environment& env,
                                    Formatter& report, std::shared_ptr<PanicSettings> panics);

/// Plans and executes a run with the report format of `options`, written to `report`, and a
/// line per result to `log` when there is one.
[[nodiscard]] RunResult run_suite(const RunOptions& options, std::span<const CheckDescriptor> table,
                                  const Environment& env, Output& report, const Palette& palette,
                                  std::shared_ptr<PanicSettings> panics, LogFile* log = nullptr);

}  // namespace qel_harness::detail
