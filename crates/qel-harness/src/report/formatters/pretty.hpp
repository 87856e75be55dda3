// The default report: one line per check, the failures, and a summary.
#pragma once

#include <optional>

#include "cli/options.hpp"
#include "report/formatter.hpp"
#include "report/output.hpp"
#include "report/palette.hpp"
#include "run/long_running.hpp"

namespace qel_harness::detail {

/// How the pretty report is laid out for one run.
struct PrettySettings {
  Palette palette;                          // empty when colour is off
  bool multithreaded = false;               // whole result lines at completion
  bool show_output = false;                 // --show-output: the successes section
  std::optional<TimeOptions> time_options;  // time columns and the time-limit section
};

class PrettyFormatter final : public Formatter {
 public:
  PrettyFormatter(Output& out, PrettySettings settings)
      : out_(out), settings_(std::move(settings)) {}

  Written write_run_start(std::size_t check_count,
                          std::optional<std::uint64_t> shuffle_seed) override;
  Written write_check_start(const CheckDescriptor& desc) override;
  Written write_timeout(const CheckDescriptor& desc) override;
  Written write_result(const CompletedCheck& check, const RunState& state) override;
  std::expected<bool, std::error_code> write_run_finish(const RunState& state) override;

 private:
  Output& out_;
  PrettySettings settings_;
  std::string line_;  // the line being written; its storage serves every check
};

/// Appends "test {name} ... ", or "test {name} - {mode} ... " for a not-ignored check that
/// should fail, should fail to build, or is only built, to `line`.
void append_result_line_head(std::string& line, const CheckDescriptor& desc);

/// The header: an empty line, then "running {n} test(s)" and the shuffle note, if any.
[[nodiscard]] std::string run_start_text(std::size_t check_count,
                                         std::optional<std::uint64_t> shuffle_seed);

/// The long-running warning of `desc`.
[[nodiscard]] std::string timeout_text(const CheckDescriptor& desc);

/// A section like the failures section: "\n{heading}:\n", the outputs (lossy UTF-8) of the
/// checks that have one, "\n{heading}:\n" again and the names in byte order.
[[nodiscard]] std::string results_section(
    const std::vector<std::pair<const CheckDescriptor*, std::string>>& results,
    std::string_view heading);

/// The summary line, between an empty line before and after it.
[[nodiscard]] std::string summary_text(const RunState& state, const Palette& palette);

/// Seconds with `decimals` decimals, rounded to nearest: 0.012 with 3.
[[nodiscard]] std::string seconds_text(std::chrono::nanoseconds duration, int decimals);

}  // namespace qel_harness::detail
