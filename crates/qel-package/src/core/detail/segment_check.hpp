// The per-segment checks shared by `validate` and `tile_image`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

#include "detail/blob_sizes.hpp"

namespace qel_package::detail {

/// Checks that `segment` of `tile` can be loaded: its extent (`address` plus
/// `memory_size`) ends inside the 32-bit tile address space, its blob exists,
/// and its `file_size` bytes from `blob_offset` lie inside that blob and fit
/// in its extent. Returns the end address of the extent.
[[nodiscard]] std::expected<std::uint32_t, PackageError> check_segment(const TileImage& tile,
                                                                       const Segment& segment,
                                                                       BlobSizes blobs);

}  // namespace qel_package::detail
