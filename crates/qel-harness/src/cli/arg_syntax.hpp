// The syntax of the runner's command line: options and free arguments, before any value is judged.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cli/option_table.hpp"

namespace qel_harness::detail {

/// What the arguments name: the values of each option in order of appearance, and the free
/// arguments.
class ParsedArgs {
 public:
  /// True when the option was given at least once.
  [[nodiscard]] bool present(OptionId id) const { return !slot(id).empty(); }
  /// The value of a single-valued option, or null when it was not given.
  [[nodiscard]] const std::string* value(OptionId id) const;
  /// Every value given for the option (empty texts for a flag).
  [[nodiscard]] const std::vector<std::string>& values(OptionId id) const { return slot(id); }
  /// The free arguments (name filters) in order.
  [[nodiscard]] const std::vector<std::string>& free() const { return free_; }

 private:
  friend std::expected<ParsedArgs, std::string> parse_arguments(std::span<const std::string>);
  static constexpr std::size_t OPTION_COUNT =
      static_cast<std::size_t>(OptionId::NoCaptureLegacy) + 1;
  [[nodiscard]] const std::vector<std::string>& slot(OptionId id) const {
    return values_[static_cast<std::size_t>(id)];
  }
  std::vector<std::string>& slot(OptionId id) { return values_[static_cast<std::size_t>(id)]; }

  std::vector<std::string> values_[OPTION_COUNT];
  std::vector<std::string> free_;
};

/// Splits `args` (without the program path) into options and free arguments.
/// Fails with the refusal text of the first syntax error: an unknown option, a missing
/// value, a value given to a flag, or an option other than --skip given twice.
[[nodiscard]] std::expected<ParsedArgs, std::string> parse_arguments(
    std::span<const std::string> args);

}  // namespace qel_harness::detail
