// Assembling the memory image of one tile from its segments.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/detail/segment_check.hpp"
#include "detail/invalid.hpp"
#include "detail/log.hpp"

namespace qel_package {
namespace {

// True when every extent starts at or after the end of the one before it;
// the image can then be built front to back, writing each byte once.
bool in_address_order(const std::vector<Segment>& segments) {
  std::uint64_t previous_end = 0;
  for (const Segment& segment : segments) {
    if (segment.address < previous_end) return false;
    previous_end = std::uint64_t{segment.address} + segment.memory_size;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) {
    return detail::invalid("no tile image has physical tile {}", physical_tile);
  }
  if (tile->segments.empty()) {
    return detail::invalid("tile image of physical tile {} has no segments", physical_tile);
  }
  // The application may never have passed `validate`: every segment is
  // checked before a byte moves, so nothing is read outside a blob and
  // nothing is written outside the image.
  std::uint32_t load_base = tile->segments.front().address;
  std::uint32_t highest_end = 0;
  for (const Segment& segment : tile->segments) {
    const auto end = detail::check_segment(*tile, segment, blobs);
    if (!end) return std::unexpected(end.error());
    load_base = std::min(load_base, segment.address);
    highest_end = std::max(highest_end, *end);
  }
  const std::size_t image_size = highest_end - load_base;

  std::vector<std::uint8_t> image;
  try {
    image.reserve(image_size);
  } catch (const std::bad_alloc&) {
    return detail::invalid(
        "tile image of physical tile {} needs {} bytes, more than can be allocated", physical_tile,
        image_size);
  }
  detail::log_debug("assembling the memory image of physical tile {}", physical_tile);

  const auto file_bytes = [this](const Segment& segment) {
    return blobs[segment.blob].bytes.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
  };
  if (in_address_order(tile->segments)) {
    // Zero only the gaps and the tails beyond each segment's file bytes.
    for (const Segment& segment : tile->segments) {
      image.resize(segment.address - load_base);
      const auto first = file_bytes(segment);
      image.insert(image.end(), first, first + segment.file_size);
      image.resize(std::size_t{segment.address - load_base} + segment.memory_size);
    }
  } else {
    // A later segment overwrites an earlier one where they meet.
    image.resize(image_size);
    for (const Segment& segment : tile->segments) {
      std::copy_n(file_bytes(segment), segment.file_size,
                  image.begin() + static_cast<std::ptrdiff_t>(segment.address - load_base));
    }
  }
  return image;
}

}  // namespace qel_package
