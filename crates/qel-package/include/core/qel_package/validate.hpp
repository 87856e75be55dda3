// The checks of `Application::validate`, and the batch-end check it applies
// to both sides of every host call, for callers that check one list on its own.
//
// `validate` runs these checks in this order and returns the first failure,
// always `PackageError::Invalid` with the offending values in its text. Code
// and tests refer to them by these numbers.
//   1. Device configuration writes, in order: no two write one `offset`.
//   Each tile image in order, 2 to 5 for one tile before the next:
//   2. Its `physical_tile` is not that of an earlier tile image.
//   3. Each segment in order: its extent, `address` plus `memory_size`, ends
//      inside the 32-bit tile address space.
//   4. The same segment is loadable: `blob` names a blob, the `file_size`
//      bytes from `blob_offset` lie inside it (64-bit end, overflow is
//      outside) and fit in the extent.
//   5. The tile's extents do not overlap (segments with an empty extent are
//      left out; extents that only touch do not overlap).
//   Each binding of `inputs`, `outputs`, `weights`, 6 to 9 for one binding
//   before the next:
//   6. Its `name` is not that of an earlier binding of any of the three lists.
//   7. Each region slice in order: its `size` fits in 32 bits.
//   8. The same slice: `tile_address` plus `size` fits in 32 bits.
//   9. The same slice: its `tile` is the `physical_tile` of a tile image.
//   The host exchange:
//   10. No two host pages share an `index`.
//   11. Every `attach_order` entry is a host page.
//   12. When there are host calls: `command_page` is a host page and
//       `command_offset` lies inside it.
//   Each host call in order, 13 to 17 for one call before the next:
//   13. Its own fields: a non-empty `name`, and at least one invocation.
//   14. `validate_host_batch_ends` for the inputs side.
//   15. `validate_host_batch_ends` for the outputs side.
//   16. Each slice of `inputs`, then of `outputs`: its `page` is a host page.
//   17. The same slice: `page_offset` plus `size` (64-bit, overflow is
//       outside) does not exceed the page's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <qel_package/error.hpp>
#include <qel_package/records.hpp>

namespace qel_package {

/// The `direction` words that `validate` uses for the two sides of a call.
inline constexpr std::string_view INPUTS_DIRECTION = "inputs";
inline constexpr std::string_view OUTPUTS_DIRECTION = "outputs";

/// Checks one batch-end list of `call` against the `slice_count` slices of
/// its side (`direction` names the side in reports): an empty list passes;
/// otherwise the ends never decrease, never exceed `slice_count` and the last
/// one equals it. Empty batches (an end equal to the one before) are allowed.
[[nodiscard]] std::expected<void, PackageError> validate_host_batch_ends(
    const HostCall& call, std::string_view direction, std::span<const std::uint32_t> ends,
    std::size_t slice_count);

}  // namespace qel_package
