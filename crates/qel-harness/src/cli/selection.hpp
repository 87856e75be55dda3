// Which checks of a table take part in a run or a listing, by name filters and markings.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <qel_harness/check.hpp>

#include "cli/options.hpp"

namespace qel_harness::detail {

/// The checks left after filtering, in table order, as copies whose `ignore` reflects
/// --ignored / --include-ignored; and how many of the table were dropped.
struct Selection {
  std::vector<CheckDescriptor> checks;
  std::size_t filtered_out = 0;
};

/// Keeps the checks matching any filter (all when there is none), drops those matching any
/// skip filter, then applies --exclude-should-panic, --include-ignored and --ignored.
/// Matching is by substring, or by whole name with --exact.
[[nodiscard]] Selection select_checks(std::span<const CheckDescriptor> table,
                                      const RunOptions& options);

}  // namespace qel_harness::detail
