// The five report events, and the interface every report format implements.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <qel_harness/check.hpp>

namespace qel_harness::detail {

enum class OutcomeKind : std::uint8_t { Ok, Failed, FailedWithMessage, Ignored, TimeFailed };

/// How a check ended; `message` is set for FailedWithMessage only.
struct Outcome {
  OutcomeKind kind = OutcomeKind::Ok;
  std::string message{};

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

/// One finished check as the formats see it.
struct CompletedCheck {
  const CheckDescriptor* desc = nullptr;
  Outcome outcome;
  std::optional<std::chrono::nanoseconds> exec_time;  // when time reporting is on
  std::string output;                                 // captured bytes, possibly not UTF-8
};

/// The run tally, kept by the run loop and read by the formats.
struct RunState {
  std::size_t total = 0;  // checks left after filtering
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::optional<std::chrono::nanoseconds> exec_time;  // the suite's, set before the run end
  // In completion order, with the captured output; a check that failed with a message has
  // "note: {message}" appended to its output.
  std::vector<std::pair<const CheckDescriptor*, std::string>> failures, successes, time_failures;
};

/// A report format. Every method writes its piece and flushes it, and returns the write error
/// of the report, if any; a format may hold a result back for the next piece's flush when
/// nothing can be written in between (one check at a time), and its write error comes then.
class Formatter {
 public:
  virtual ~Formatter() = default;
  using Written = std::expected<void, std::error_code>;

  /// Before the first check: the number of selected checks and the seed of a shuffled run.
  virtual Written write_run_start(std::size_t check_count,
                                  std::optional<std::uint64_t> shuffle_seed) = 0;
  /// A check is started (ignored checks too, just before their result).
  virtual Written write_check_start(const CheckDescriptor& desc) = 0;
  /// A check has been running for LONG_RUNNING_INTERVAL (several threads only).
  virtual Written write_timeout(const CheckDescriptor& desc) = 0;
  /// A check's result, in completion order; `state` is the tally before this result.
  virtual Written write_result(const CompletedCheck& check, const RunState& state) = 0;
  /// Writes the run end; true when no check failed.
  virtual std::expected<bool, std::error_code> write_run_finish(const RunState& state) = 0;
};

}  // namespace qel_harness::detail
