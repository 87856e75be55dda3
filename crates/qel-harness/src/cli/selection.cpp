/*
 * Filters a table of checks by name and markings into a new list. Each check must pass every test
 * in the loop to be copied, and the source table stays unchanged.
 */
#include "cli/selection.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace qel_harness::detail {
namespace {

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    // An empty pattern is a substring of every name, but equals only an empty one.
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

}  // namespace

Selection select_checks(std::span<const CheckDescriptor> table, const RunOptions& options) {
  Selection selection;
  for (const auto& desc : table) {
    if (!options.filters.empty() && !matches_any(desc.name, options.filters, options.filter_exact))
      continue;
    if (matches_any(desc.name, options.skip, options.filter_exact)) continue;
    if (options.exclude_should_panic && desc.should_fail.mode != ShouldFail::Mode::No) continue;
    if (options.run_ignored == RunIgnored::Only && !desc.ignore) continue;
    CheckDescriptor kept = desc;
    // Cleared on the copy so that a selected ignored check counts as one to run.
    if (options.run_ignored != RunIgnored::No) kept.ignore = false;
    selection.checks.push_back(kept);
  }
  // Each row is kept at most once, so the subtraction cannot wrap.
  selection.filtered_out = table.size() - selection.checks.size();
  return selection;
}

}  // namespace qel_harness::detail
