// The help output of the runner (-h, --help).
#pragma once

#include <string>
#include <string_view>

#include "cli/option_table.hpp"

namespace qel_harness::detail {

/// Column where option help texts start; shorter rows are padded to it.
inline constexpr std::size_t HELP_TEXT_COLUMN = 24;
/// Widest line of a help text, so rows stay within 78 columns.
inline constexpr std::size_t HELP_TEXT_WIDTH = 54;

/// The whole help output; `program` is the first program argument as given, or "..." when there is
/// none.
[[nodiscard]] std::string help_text(std::string_view program);

/// One option's row: names and value hint, padded or broken to the text column, then its wrapped
/// help.
[[nodiscard]] std::string help_row(const OptionDef& def);

/// Packs the words of each line of `text` into lines of at most HELP_TEXT_WIDTH characters,
/// dropping blank lines; every line after the first is indented to HELP_TEXT_COLUMN.
[[nodiscard]] std::string wrap_help(std::string_view text);

}  // namespace qel_harness::detail
