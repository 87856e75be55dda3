// The consistency checks of an application.
//
// `Application::validate` runs the checks in a fixed order and reports the
// first failure only. Every sum is computed with overflow detection; a sum
// that leaves its width counts as out of range. Hash sets are only looked up
// and inserted into, never iterated, so their random seeds never show.

#include <qel_package/validate.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <qel_package/stopping_allocator.hpp>
#include <qel_text/quote.hpp>

#include "core/detail/segment_check.hpp"
#include "detail/invalid.hpp"

namespace qel_package {

using Result = std::expected<void, PackageError>;

namespace detail {

std::expected<std::uint32_t, PackageError> check_segment(const TileImage& tile,
                                                         const Segment& segment,
                                                         std::span<const Blob> blobs) {
  std::uint32_t end = 0;
  if (__builtin_add_overflow(segment.address, segment.memory_size, &end)) {
    return invalid(
        "segment at address {} of tile {} with memory size {} ends beyond the 32-bit tile "
        "address space",
        segment.address, tile.physical_tile, segment.memory_size);
  }
  if (segment.blob >= blobs.size()) {
    return invalid(
        "segment at address {} of tile {} names blob {}, but the application has {} blobs",
        segment.address, tile.physical_tile, segment.blob, blobs.size());
  }
  const std::size_t blob_size = blobs[segment.blob].bytes.size();
  std::uint64_t file_end = 0;
  if (__builtin_add_overflow(segment.blob_offset, segment.file_size, &file_end) ||
      file_end > blob_size) {
    return invalid(
        "segment at address {} of tile {} takes {} bytes from offset {} of blob {}, which holds "
        "only {} bytes",
        segment.address, tile.physical_tile, segment.file_size, segment.blob_offset, segment.blob,
        blob_size);
  }
  if (segment.file_size > segment.memory_size) {
    return invalid("segment at address {} of tile {} has file size {} beyond its memory size {}",
                   segment.address, tile.physical_tile, segment.file_size, segment.memory_size);
  }
  return end;
}

}  // namespace detail

namespace {

using detail::invalid;

// The working sets of the checks grow with the application; their allocator
// stops the program when memory runs out (see qel_package/stopping_allocator.hpp).
template <class T>
using WorkingSet = absl::flat_hash_set<T, absl::Hash<T>, std::equal_to<T>, StoppingAllocator<T>>;
using PageSizes =
    absl::flat_hash_map<std::uint32_t, std::uint64_t, absl::Hash<std::uint32_t>,
                        std::equal_to<std::uint32_t>,
                        StoppingAllocator<std::pair<const std::uint32_t, std::uint64_t>>>;
using Extent = std::pair<std::uint32_t, std::uint32_t>;  // start, end of a segment's extent
using Extents = std::vector<Extent, StoppingAllocator<Extent>>;

// Checks 2 to 5 for one tile: a new physical tile number, loadable segments
// and segment extents that do not overlap.
Result check_tile(const TileImage& tile, std::span<const Blob> blobs,
                  WorkingSet<std::uint32_t>& seen, Extents& ranges) {
  if (!seen.insert(tile.physical_tile).second) {
    return invalid("physical tile {} has more than one tile image", tile.physical_tile);
  }
  ranges.clear();
  for (const Segment& segment : tile.segments) {
    const auto end = detail::check_segment(tile, segment, blobs);
    if (!end) return std::unexpected(end.error());
    // An empty extent occupies no tile memory and cannot overlap anything.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  std::ranges::sort(ranges);
  // Sorted by start, some two extents overlap exactly when two neighbours do;
  // extents that only touch do not overlap.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      return invalid("tile {} has overlapping segments with extents {}..{} and {}..{}",
                     tile.physical_tile, first_start, first_end, second_start, second_end);
    }
  }
  return {};
}

// Checks 6 to 9 for one binding of the list that `kind` names.
Result check_binding(const Binding& binding, std::string_view kind,
                     WorkingSet<std::string_view>& binding_names,
                     const WorkingSet<std::uint32_t>& tile_ids) {
  if (!binding_names.insert(binding.name).second) {
    return invalid("{} binding {} repeats the name of an earlier binding", kind,
                   qel_text::quoted(binding.name));
  }
  for (std::size_t i = 0; i < binding.slices.size(); ++i) {
    const RegionSlice& slice = binding.slices[i];
    if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("region slice {} of binding {} has size {}, which does not fit in 32 bits", i,
                     qel_text::quoted(binding.name), slice.size);
    }
    std::uint32_t end = 0;
    if (__builtin_add_overflow(slice.tile_address, static_cast<std::uint32_t>(slice.size), &end)) {
      return invalid(
          "region slice {} of binding {} at tile address {} with size {} ends beyond the 32-bit "
          "tile address space",
          i, qel_text::quoted(binding.name), slice.tile_address, slice.size);
    }
    if (!tile_ids.contains(slice.tile)) {
      return invalid("region slice {} of binding {} lies on tile {}, which has no tile image", i,
                     qel_text::quoted(binding.name), slice.tile);
    }
  }
  return {};
}

// Checks 16 and 17 for the slices of one side of a call.
Result check_host_slices(const HostCall& call, std::string_view kind,
                         const std::vector<HostSlice>& slices, const PageSizes& pages) {
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const HostSlice& slice = slices[i];
    const auto page = pages.find(slice.page);
    if (page == pages.end()) {
      return invalid("{} slice {} of host call {} names page {}, which is not a host page", kind, i,
                     qel_text::quoted(call.name), slice.page);
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(slice.page_offset, slice.size, &end) || end > page->second) {
      return invalid(
          "{} slice {} of host call {} at page offset {} with size {} ends beyond the size {} of "
          "page {}",
          kind, i, qel_text::quoted(call.name), slice.page_offset, slice.size, page->second,
          slice.page);
    }
  }
  return {};
}

// Checks 13 to 17 for one call.
Result check_call(std::size_t position, const HostCall& call, const PageSizes& pages) {
  if (call.name.empty()) {
    return invalid("host call {} has an empty name", position);
  }
  if (call.invocations == 0) {
    return invalid("host call {} has 0 invocations, but a call runs at least once",
                   qel_text::quoted(call.name));
  }
  if (auto ok = validate_host_batch_ends(call, INPUTS_DIRECTION, call.input_batch_ends,
                                         call.inputs.size());
      !ok) {
    return ok;
  }
  if (auto ok = validate_host_batch_ends(call, OUTPUTS_DIRECTION, call.output_batch_ends,
                                         call.outputs.size());
      !ok) {
    return ok;
  }
  if (auto ok = check_host_slices(call, "input", call.inputs, pages); !ok) return ok;
  return check_host_slices(call, "output", call.outputs, pages);
}

// Checks 10 to 17: pages, attach order, command location and calls.
Result check_host_exchange(const HostExchange& exchange) {
  PageSizes pages;
  pages.reserve(exchange.pages.size());
  for (std::size_t i = 0; i < exchange.pages.size(); ++i) {
    const HostPage& page = exchange.pages[i];
    if (!pages.try_emplace(page.index, page.size).second) {
      return invalid("host page at position {} repeats the index {} of an earlier page", i,
                     page.index);
    }
  }
  for (std::size_t i = 0; i < exchange.attach_order.size(); ++i) {
    if (!pages.contains(exchange.attach_order[i])) {
      return invalid("attach order entry {} names page {}, which is not a host page", i,
                     exchange.attach_order[i]);
    }
  }
  // The command location matters only to host calls; an application without
  // them (a default one has no pages at all) needs none.
  if (!exchange.calls.empty()) {
    const auto page = pages.find(exchange.command_page);
    if (page == pages.end()) {
      return invalid("command page {} is not a host page", exchange.command_page);
    }
    if (exchange.command_offset >= page->second) {
      return invalid("command offset {} lies outside command page {} of size {}",
                     exchange.command_offset, exchange.command_page, page->second);
    }
  }
  for (std::size_t i = 0; i < exchange.calls.size(); ++i) {
    if (auto ok = check_call(i, exchange.calls[i], pages); !ok) return ok;
  }
  return {};
}

}  // namespace

Result validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                std::span<const std::uint32_t> ends, std::size_t slice_count) {
  // Every 32-bit end widens to a machine word, so the widening never fails.
  static_assert(std::numeric_limits<std::size_t>::max() >=
                std::numeric_limits<std::uint32_t>::max());
  if (ends.empty()) return {};
  std::size_t previous = 0;
  for (const std::uint32_t end32 : ends) {
    const std::size_t end = end32;
    if (end < previous) {
      return invalid("host call {} has {} batch end {} below the previous end {}",
                     qel_text::quoted(call.name), direction, end, previous);
    }
    if (end > slice_count) {
      return invalid("host call {} has {} batch end {} beyond its slice count {}",
                     qel_text::quoted(call.name), direction, end, slice_count);
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid("host call {} has {} batch ends that cover {} of its {} slices",
                   qel_text::quoted(call.name), direction, previous, slice_count);
  }
  return {};
}

Result Application::validate() const {
  WorkingSet<std::uint32_t> config_offsets;
  config_offsets.reserve(device_config_writes.size());
  for (std::size_t i = 0; i < device_config_writes.size(); ++i) {
    if (!config_offsets.insert(device_config_writes[i].offset).second) {
      return invalid("device configuration write {} repeats register offset {}", i,
                     device_config_writes[i].offset);
    }
  }

  // After every tile passed, `seen` holds every physical tile number: it is
  // the set of tiles that region slices may name.
  WorkingSet<std::uint32_t> seen;
  seen.reserve(tiles.size());
  Extents ranges;
  for (const TileImage& tile : tiles) {
    if (auto ok = check_tile(tile, blobs, seen, ranges); !ok) return ok;
  }
  const WorkingSet<std::uint32_t>& tile_ids = seen;

  WorkingSet<std::string_view> binding_names;
  binding_names.reserve(inputs.size() + outputs.size() + weights.size());
  const std::pair<std::string_view, const std::vector<Binding>*> lists[] = {
      {"input", &inputs}, {"output", &outputs}, {"weight", &weights}};
  for (const auto& [kind, bindings] : lists) {
    for (const Binding& binding : *bindings) {
      if (auto ok = check_binding(binding, kind, binding_names, tile_ids); !ok) return ok;
    }
  }

  return check_host_exchange(host_exchange);
}

}  // namespace qel_package
