// Report colours: the colour rule, and the colour sequences of the terminal's description.
#pragma once

#include <optional>
#include <string>

#include "cli/options.hpp"
#include "report/palette.hpp"

namespace qel_harness::detail {

/// The colour rule: auto colours when capture is on and standard output is a terminal.
[[nodiscard]] bool colour_wanted(ColorConfig config, bool capture_on, bool stdout_is_terminal);

/// Red, green, yellow, cyan (foreground colours 1, 2, 3, 6) and the reset of the terminal
/// named `term`, from its description in the terminal database (which also honours TERMINFO,
/// TERMINFO_DIRS and HOME). An empty palette, never an error, when there is no name, no
/// description, or no colour capability. Not thread-safe: call it on the main thread only.
[[nodiscard]] Palette terminal_palette(const std::optional<std::string>& term);

/// The palette of a report: the terminal's when the rule asks for colour, else empty.
[[nodiscard]] Palette report_palette(const RunOptions& options,
                                     const std::optional<std::string>& term,
                                     bool stdout_is_terminal);

}  // namespace qel_harness::detail
