#include <qel_driver/host_transfer.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "detail/fatal.hpp"
#include "detail/slice_overlap.hpp"

namespace qel_driver {

std::string IndexRange::debug() const { return std::to_string(start) + ".." + std::to_string(end); }

std::vector<IndexRange> host_batch_ranges(std::span<const std::uint32_t> ends, std::size_t slices) {
  std::vector<IndexRange> ranges;
  if (ends.empty()) {
    // A legacy side: every slice is a batch of its own.
    detail::reserve_or_stop(ranges, slices, "out of memory for transfer batches");
    for (std::size_t i = 0; i < slices; ++i) ranges.push_back({i, i + 1});
    return ranges;
  }
  detail::reserve_or_stop(ranges, ends.size(), "out of memory for transfer batches");
  std::size_t start = 0;
  for (const std::uint32_t end : ends) {
    ranges.push_back({start, end});
    start = end;
  }
  return ranges;
}

namespace detail {
namespace {

using qel_package::HostSlice;

// The bytes a slice covers on its page: [start, end).
struct Extent {
  std::uint32_t page;
  std::uint64_t start;
  std::uint64_t end;
};

Extent extent_of(const HostSlice& slice) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end =
      slice.size > MAX - slice.page_offset ? MAX : slice.page_offset + slice.size;
  return {slice.page, slice.page_offset, end};
}

bool overlaps(const Extent& a, const Extent& b) {
  return a.page == b.page && b.start < a.end && a.start < b.end;
}

}  // namespace

bool slices_overlap_pairwise(std::span<const HostSlice> inputs,
                             std::span<const HostSlice> outputs) {
  std::array<Extent, PAIRWISE_OVERLAP_LIMIT> small;
  std::vector<Extent> large;
  const std::size_t total = inputs.size() + outputs.size();
  Extent* records = small.data();
  if (total > small.size()) {
    reserve_or_stop(large, total, "out of memory for slice extents");
    large.resize(total);
    records = large.data();
  }
  std::size_t recorded = 0;
  const auto visit = [&](const HostSlice& slice) {
    const Extent current = extent_of(slice);
    for (std::size_t i = 0; i < recorded; ++i) {
      if (overlaps(records[i], current)) return true;
    }
    records[recorded++] = current;
    return false;
  };
  for (const HostSlice& slice : inputs) {
    if (visit(slice)) return true;
  }
  for (const HostSlice& slice : outputs) {
    if (visit(slice)) return true;
  }
  return false;
}

bool slices_overlap_sorted(std::span<const HostSlice> inputs, std::span<const HostSlice> outputs) {
  std::vector<Extent> extents;
  reserve_or_stop(extents, inputs.size() + outputs.size(), "out of memory for slice extents");
  for (const HostSlice& slice : inputs) extents.push_back(extent_of(slice));
  for (const HostSlice& slice : outputs) extents.push_back(extent_of(slice));

  // Within a page, by start; at equal starts the empty extents first, so
  // that when an empty extent at x is reached, only extents starting
  // strictly before x have been seen (an extent starting at x does not hold
  // x strictly inside).
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
    return std::tuple(a.page, a.start, a.start != a.end) <
           std::tuple(b.page, b.start, b.start != b.end);
  });

  // max_end: the largest end among the non-empty extents seen so far on the
  // current page. Every such extent starts at or before the current one, so
  // the current extent overlaps one of them exactly when its start lies
  // below max_end. Empty extents never enter max_end: nothing overlaps them
  // from the right, and two empty extents never overlap.
  bool have_page = false;
  std::uint32_t page = 0;
  std::uint64_t max_end = 0;
  for (const Extent& e : extents) {
    if (!have_page || e.page != page) {
      have_page = true;
      page = e.page;
      max_end = 0;
    }
    if (e.start < max_end) return true;
    if (e.start != e.end) max_end = std::max(max_end, e.end);
  }
  return false;
}

}  // namespace detail

bool host_call_reuses_storage(const qel_package::HostCall& call) {
  if (call.inputs.size() + call.outputs.size() <= detail::PAIRWISE_OVERLAP_LIMIT) {
    return detail::slices_overlap_pairwise(call.inputs, call.outputs);
  }
  return detail::slices_overlap_sorted(call.inputs, call.outputs);
}

}  // namespace qel_driver
