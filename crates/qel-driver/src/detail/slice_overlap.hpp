// The two overlap searches behind host_call_reuses_storage, exposed to the
// tests so that each can be compared with a plain reference.
#pragma once

#include <cstddef>
#include <span>

#include <qel_package/records.hpp>

namespace qel_driver::detail {

/// Calls with at most this many slices are searched pairwise: the pairwise
/// scan needs no sorting, stops at the first overlap and keeps its records
/// on the stack, which wins until the quadratic term grows.
inline constexpr std::size_t PAIRWISE_OVERLAP_LIMIT = 48;

/// Compares each slice with every earlier one (inputs, then outputs) and
/// stops at the first overlap. Quadratic.
[[nodiscard]] bool slices_overlap_pairwise(std::span<const qel_package::HostSlice> inputs,
                                           std::span<const qel_package::HostSlice> outputs);

/// Sorts the extents by page and start and sweeps each page once, keeping
/// the largest end seen. O(n log n); same answer as the pairwise scan.
[[nodiscard]] bool slices_overlap_sorted(std::span<const qel_package::HostSlice> inputs,
                                         std::span<const qel_package::HostSlice> outputs);

}  // namespace qel_driver::detail
