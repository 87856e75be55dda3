// The seeded order of a shuffled run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <qel_harness/check.hpp>

#include "cli/options.hpp"

namespace qel_harness::detail {

/// The seed of a shuffled run: the one of the options, else `unix_time_ns` (the current
/// time); empty when the run is not shuffled.
[[nodiscard]] std::optional<std::uint64_t> shuffle_seed_for(const RunOptions& options,
                                                            std::uint64_t unix_time_ns);

/// Reorders `checks` by a Fisher-Yates shuffle driven by `seed`. The same seed and the same
/// names in the same order always give the same result.
void shuffle_checks(std::vector<CheckDescriptor>& checks, std::uint64_t seed);

}  // namespace qel_harness::detail
