// Report colours: the colour rule, and the colour sequences of the terminal's description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "report/palette.hpp"

namespace qel_harness::detail {

/// The colour rule: auto colours when capture is on, standard output is a terminal and
/// `no_color` (NO_COLOR set to a non-empty value) is false; always and never as named.
[[nodiscard]] bool colour_wanted(ColorConfig config, bool capture_on, bool stdout_is_terminal,
                                 bool no_color = false);

/// Red, green, yellow, cyan (foreground colours 1, 2, 3, 6) and the reset of the terminal
/// named `term`, from its description in the terminal database (which also honours TERMINFO,
/// TERMINFO_DIRS and HOME), whose library is loaded on the first call. An empty palette, never
/// an error, when there is no name, no description, no colour capability, or no terminal
/// database library on the system. Not thread-safe: call it on the main thread only.
[[nodiscard]] Palette terminal_palette(const std::optional<std::string>& term);

/// The palette of a report: the terminal's when the rule asks for colour, else empty.
/// `no_color` is the value of NO_COLOR.
[[nodiscard]] Palette report_palette(const RunOptions& options,
                                     const std::optional<std::string>& term,
                                     bool stdout_is_terminal,
                                     const std::optional<std::string>& no_color = std::nullopt);

/// The setting that turns colour off under --color auto when it holds any text.
inline constexpr std::string_view NO_COLOR_VAR = "NO_COLOR";

}  // namespace qel_harness::detail
