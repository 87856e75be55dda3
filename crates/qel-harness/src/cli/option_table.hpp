// The runner's options: one table that drives both the argument parser and the help output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qel_harness::detail {

enum class OptionId : std::uint8_t {
  IncludeIgnored,
  Ignored,
  ForceRunInProcess,
  ExcludeShouldPanic,
  Test,
  Bench,
  List,
  FailFast,
  Help,
  Logfile,
  NoCapture,
  TestThreads,
  Skip,
  Quiet,
  Exact,
  Color,
  Format,
  ShowOutput,
  Unstable,
  ReportTime,
  EnsureTime,
  Shuffle,
  ShuffleSeed,
  NoCaptureLegacy,
};

/// One option: its names, whether it takes a value, and its row in the help output.
struct OptionDef {
  OptionId id;
  char short_name;             // '\0' when it has none
  std::string_view long_name;  // empty when it has none
  std::string_view hint;       // the value's placeholder; empty for a flag
  bool repeatable;             // may be given more than once
  bool hidden;                 // accepted but left out of the help output
  std::string_view help;       // may hold several lines

  /// True for an option with a value; false for a flag.
  [[nodiscard]] constexpr bool takes_value() const { return !hint.empty(); }
  /// The name used in refusal texts about the option itself: the long name, else the letter.
  [[nodiscard]] std::string_view display_name() const {
    return long_name.empty() ? std::string_view(&short_name, 1) : long_name;
  }
};

/// Every option, in the order of the help output.
[[nodiscard]] std::span<const OptionDef> option_table();

/// The definition of `id`.
[[nodiscard]] const OptionDef& option_def(OptionId id);

}  // namespace qel_harness::detail
