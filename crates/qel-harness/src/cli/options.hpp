// The parsed run options of the runner's command line, and the parser entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel_harness {
enum class CheckKind : std::uint8_t;
}

namespace qel_harness::detail {

enum class ColorConfig : std::uint8_t { Auto, Always, Never };
enum class OutputFormat : std::uint8_t { Pretty, Terse, Json, Junit };
enum class RunIgnored : std::uint8_t { No, Yes, Only };

/// Run times from `warn` on are shown yellow, from `critical` on red (and fail with --ensure-time).
struct TimeThreshold {
  std::chrono::nanoseconds warn;
  std::chrono::nanoseconds critical;
  friend bool operator==(const TimeThreshold&, const TimeThreshold&) = default;
};

/// Present when --report-time or --ensure-time is given.
struct TimeOptions {
  bool error_on_excess = false;  // --ensure-time
  TimeThreshold unit, integration, doc;
  /// The thresholds of checks of `kind`; `Unknown` checks always get 60 s / 120 s.
  [[nodiscard]] TimeThreshold for_kind(CheckKind kind) const;
  friend bool operator==(const TimeOptions&, const TimeOptions&) = default;
};

/// Everything the command line and the environment settings decide about a run.
struct RunOptions {
  bool list = false;
  std::vector<std::string> filters;
  bool filter_exact = false;
  std::vector<std::string> skip;
  RunIgnored run_ignored = RunIgnored::No;
  bool run_checks = true;
  bool bench_benchmarks = false;
  std::optional<std::string> logfile;
  bool nocapture = false;
  ColorConfig color = ColorConfig::Auto;
  OutputFormat format = OutputFormat::Pretty;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::size_t>
      check_threads;  // --test-threads only; the thread-count setting is resolved by the run
  std::optional<TimeOptions> time_options;
  bool fail_fast = false;
  bool exclude_should_panic = false;
  bool force_run_in_process = false;
  bool show_output = false;
  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

/// Looks up one environment variable of the process (or of a test's fake environment).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// -h or --help: the caller prints `text` to standard output and exits with status 0.
struct ShowHelp {
  std::string text;
};
/// A refused command line: the caller writes "error: {text}\n" to standard error, runs nothing,
/// exits 101.
struct Refusal {
  std::string text;
};
/// An invalid environment setting: the caller stops on the main thread with a failure report of
/// `text`, status 101.
struct SettingFault {
  std::string text;
};

using ParseOutcome = std::variant<RunOptions, ShowHelp, Refusal, SettingFault>;

/// Parses the program arguments (`args[0]` is the program path, used only by the help output)
/// and validates them, reading the environment settings through `env` as each option needs.
[[nodiscard]] ParseOutcome parse_command_line(std::span<const std::string> args,
                                              const EnvLookup& env);

/// Written to standard error, as a line of its own, once the options are valid and --logfile is
/// given.
inline constexpr std::string_view LOGFILE_DEPRECATION_WARNING =
    "warning: `--logfile` is deprecated\n";

}  // namespace qel_harness::detail
