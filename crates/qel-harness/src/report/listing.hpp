// --list: the selected checks instead of a run.
#pragma once

#include <expected>
#include <span>
#include <system_error>

#include <qel_harness/check.hpp>

#include "cli/options.hpp"
#include "report/logfile.hpp"
#include "report/output.hpp"

namespace qel_harness::detail {

/// Writes the listing of `checks` in `format` to `out` (never coloured), and one line per
/// check to `log` when there is one. Fails with the first write error of either.
[[nodiscard]] std::expected<void, std::error_code> write_listing(
    std::span<const CheckDescriptor> checks, OutputFormat format, Output& out, LogFile* log);

}  // namespace qel_harness::detail
