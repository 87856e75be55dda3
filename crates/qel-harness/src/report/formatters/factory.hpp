// Chooses the report format of a run.
#pragma once

#include <memory>

#include "cli/options.hpp"
#include "report/formatter.hpp"
#include "report/formatters/pretty.hpp"
#include "report/output.hpp"

namespace qel_harness::detail {

/// The formatter of `format`, writing to `out`; the terse and pretty reports use all of
/// `settings`, the JSON and JUnit reports only its `show_output`.
[[nodiscard]] std::unique_ptr<Formatter> make_formatter(OutputFormat format, Output& out,
                                                        PrettySettings settings);

}  // namespace qel_harness::detail
