// Planning the host side of host calls: transfer batches and storage reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <qel_package/records.hpp>

namespace qel_driver {

/// A half-open range `start..end` of slice indices.
struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;

  /// `0..2`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

/// The transfer batches of one side of a host call. With batch ends, one
/// range per end (each starting where the previous one ended, `slices`
/// unused, ends not checked); without, one single-slice range per slice.
/// Stops the program if the ranges do not fit in memory.
[[nodiscard]] std::vector<IndexRange> host_batch_ranges(std::span<const std::uint32_t> ends,
                                                        std::size_t slices);

/// True when two slices of the call (inputs and outputs together) overlap
/// on the same host page. A slice covers `page_offset` up to
/// `page_offset + size`, the sum saturating at 2^64 - 1; extents that only
/// touch do not overlap, and a zero-size slice overlaps only an extent that
/// holds its offset strictly inside.
[[nodiscard]] bool host_call_reuses_storage(const qel_package::HostCall& call);

}  // namespace qel_driver
