// The record that describes one check of a static check table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel_harness {

/// What sort of check an entry is; selects time thresholds and report class names.
enum class CheckKind : std::uint8_t { Unit, Integration, Doc, Unknown };

/// Whether a check passes only by failing, optionally with a text its failure must contain.
struct ShouldFail {
  enum class Mode : std::uint8_t { No, Yes, YesWithMessage };
  Mode mode = Mode::No;
  std::string_view expected{};  // the expected substring, for YesWithMessage only

  /// The check passes by succeeding.
  static constexpr ShouldFail no() { return {}; }
  /// The check passes by failing, whatever its failure text.
  static constexpr ShouldFail yes() { return {Mode::Yes, {}}; }
  /// The check passes by failing with a text that contains `text`.
  static constexpr ShouldFail yes_with(std::string_view text) {
    return {Mode::YesWithMessage, text};
  }

  friend constexpr bool operator==(const ShouldFail&, const ShouldFail&) = default;
};

/// What a check's entry returns: success, or a failure text.
using CheckResult = std::expected<void, std::string>;

/// One entry of a check table; every field is a constant fixed when the program is built.
struct CheckDescriptor {
  std::string_view name;  // namespace path of the check function below the root namespace
  bool ignore = false;    // skipped and reported as ignored unless asked for
  std::optional<std::string_view> ignore_message{};  // reason shown with an ignored check
  std::string_view source_path;  // defining file, relative to the repository root
  std::size_t start_line = 0;    // line (from 1) of the first character of the function's name
  std::size_t start_col = 0;     // column (from 1) of that character
  std::size_t end_line = 0;      // line just past the name's last character
  std::size_t end_col = 0;       // column just past it: start_col plus the name's length
  ShouldFail should_fail{};
  bool build_fail = false;  // only has to fail to build; never run
  bool build_only = false;  // built but never run
  CheckKind kind = CheckKind::Unit;
  CheckResult (*run)() = nullptr;  // the check's entry
};

}  // namespace qel_harness

/// Marks the function defined on the next line as a check, for the table generator, which reads
/// the arguments: `ignore`, `ignore = "reason"`, `should_fail`, `should_fail = "text"`,
/// `kind = integration|doc|unknown`, separated by commas. It expands to nothing.
#define QEL_CHECK(...)
