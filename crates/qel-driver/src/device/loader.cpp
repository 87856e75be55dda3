#include <qel_driver/loader.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <qel_driver/framing.hpp>

#include <qel_internal/try.hpp>

#include "device/log.hpp"

namespace qel_driver {
namespace {

// What one load thread reuses from tile to tile: the segments of the
// image being framed and its packets.
struct TileBuffers {
  std::vector<ImageSegment> segments;
  std::vector<std::uint8_t> packets;
};
// Writes the packets of the tile at a position of the load into the
// buffers; returns the size of the image they carry.
using FrameTile =
    std::function<std::expected<std::size_t, DriverError>(std::size_t position, TileBuffers&)>;

std::expected<TileLoad, DriverError> load_tile(Transport& transport, const Events& events,
                                               std::uint32_t tile, std::size_t position,
                                               const FrameTile& frame, TileBuffers& buffers,
                                               Deadline deadline) {
  ScopedSpan span(events, Span{.kind = SpanKind::TileLoad, .id = tile});
  QEL_ASSIGN_OR_RETURN(const std::size_t image_bytes, frame(position, buffers));
  const std::size_t count = buffers.packets.size() / FRAME_SIZE;
  if (auto sent = transport.send_packets(tile, buffers.packets, deadline); !sent) {
    detail::note(events, "tile {} not loaded: {}", tile, sent.error().debug());
    return std::unexpected(std::move(sent.error()));
  }
  // A stream whose final packet went missing is refused by nothing before
  // `start`: ask the device, so that the load names the tile.
  QEL_ASSIGN_OR_RETURN(const bool complete, transport.load_complete(tile));
  if (!complete) {
    auto error = DriverError::invalid(fmt::format(
        "tile {}: the device did not complete its load stream of {} packets", tile, count));
    detail::note(events, "tile {} not loaded: {}", tile, error.debug());
    return std::unexpected(std::move(error));
  }
  detail::note(events, "tile {} loaded: {} bytes in {} packets", tile, image_bytes, count);
  events.add(Counter::Packets, count);
  span.succeed();
  return TileLoad{.tile = tile, .image_bytes = image_bytes, .packets = count};
}

// Loads `tiles` in their order on up to `parallel_loads()` threads, the
// calling one among them. Workers take positions in increasing order, so
// when position p fails every position before p has been taken and runs to
// its end; positions after the first failure are skipped. The error
// returned is thus always that of the first failing position.
std::expected<LoadReport, DriverError> load_tiles(Device& device,
                                                  std::span<const std::uint32_t> tiles,
                                                  const FrameTile& frame, Deadline deadline) {
  Transport& transport = device.transport();
  std::vector<std::optional<std::expected<TileLoad, DriverError>>> results(tiles.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{tiles.size()};
  auto work = [&] {
    TileBuffers buffers;  // this thread's, reused for each tile it loads
    for (;;) {
      const std::size_t position = next.fetch_add(1, std::memory_order_relaxed);
      if (position >= tiles.size() || position > first_failure.load(std::memory_order_relaxed)) {
        return;
      }
      auto result = load_tile(transport, device.events(), tiles[position], position, frame, buffers,
                              deadline);
      if (!result) {
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        while (position < seen &&
               !first_failure.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
        }
      }
      results[position] = std::move(result);
    }
  };

  const std::size_t threads =
      std::min(std::max<std::size_t>(transport.parallel_loads(), 1), tiles.size());
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for; the others take the work
      }
    }
    work();
  }  // joins the helpers: every result below is written

  // Marked here, on the calling thread, for a timeout on any tile.
  for (const auto& result : results) {
    if (result && !*result &&
        std::holds_alternative<DriverError::Timeout>(result->error().kind())) {
      device.mark_lost();
    }
  }
  LoadReport report;
  report.tiles.reserve(tiles.size());
  for (auto& result : results) {
    if (!result) break;  // skipped after the first failure
    if (!*result) return std::unexpected(std::move(result->error()));
    report.tiles.push_back(**result);
  }
  return report;
}

// The bytes of the memory image of a validated tile: from its lowest
// segment address to its highest segment end.
std::uint64_t image_size(const qel_package::TileImage& image) {
  if (image.segments.empty()) return 0;
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const auto& segment : image.segments) {
    low = std::min<std::uint64_t>(low, segment.address);
    high = std::max<std::uint64_t>(high, std::uint64_t{segment.address} + segment.memory_size);
  }
  return high - low;
}

// Refuses, before any packet is sent, an image that is empty or larger than
// the tile's memory: the packets would carry no length to refuse it by.
std::expected<void, DriverError> check_fits(const Transport& transport, const Events& events,
                                            std::uint32_t tile, std::uint64_t size) {
  const std::uint64_t memory = transport.tile_memory_size(tile);
  std::string refusal;
  if (size == 0) {
    refusal = fmt::format("tile {}: its image is empty, so there is nothing to load", tile);
  } else if (size > memory) {
    refusal = fmt::format("tile {}: an image of {} bytes does not fit its {} bytes of memory", tile,
                          size, memory);
  } else {
    return {};
  }
  auto error = DriverError::invalid(std::move(refusal));
  detail::note(events, "tile {} not loaded: {}", tile, error.debug());
  return std::unexpected(std::move(error));
}

}  // namespace

std::size_t LoadReport::packets() const noexcept {
  std::size_t total = 0;
  for (const auto& tile : tiles) total += tile.packets;
  return total;
}

std::expected<LoadReport, DriverError> Loader::load(Device& device,
                                                    const qel_package::Application& app,
                                                    Deadline deadline) {
  ScopedSpan span(device.events(), Span{.kind = SpanKind::Load});
  QEL_TRY(device.require_usable("load"));
  QEL_TRY(app.validate());
  std::vector<std::uint32_t> tiles;
  tiles.reserve(app.tiles.size());
  for (const auto& image : app.tiles) {
    if (image.physical_tile >= device.tile_count()) {
      return std::unexpected(
          DriverError::invalid(fmt::format("tile image for tile {} on a device of {} tiles",
                                           image.physical_tile, device.tile_count())));
    }
    QEL_TRY(
        check_fits(device.transport(), device.events(), image.physical_tile, image_size(image)));
    tiles.push_back(image.physical_tile);
  }
  // Cut straight from the blobs, which `validate` has checked every
  // segment against; image position 0 is the tile's lowest segment address.
  auto frame = [&app](std::size_t position,
                      TileBuffers& buffers) -> std::expected<std::size_t, DriverError> {
    const qel_package::TileImage& image = app.tiles[position];
    std::uint32_t low = UINT32_MAX;
    for (const auto& segment : image.segments) low = std::min(low, segment.address);
    buffers.segments.clear();
    for (const auto& segment : image.segments) {
      const auto& blob = app.blobs[segment.blob].bytes;
      buffers.segments.push_back(
          {.offset = segment.address - low,
           .extent = segment.memory_size,
           .file = std::span(blob).subspan(segment.blob_offset, segment.file_size)});
    }
    QEL_TRY(frame_segments(image.physical_tile, buffers.segments, buffers.packets));
    return image_size(image);
  };
  QEL_ASSIGN_OR_RETURN(auto report, load_tiles(device, tiles, frame, deadline));
  detail::note(device.events(), "application loaded: {} tiles, {} packets", report.tiles.size(),
               report.packets());
  span.succeed();
  return report;
}

std::expected<LoadReport, DriverError> Loader::install_bootloader(
    Device& device, std::span<const std::uint8_t> image, Deadline deadline) {
  ScopedSpan span(device.events(), Span{.kind = SpanKind::Load});
  QEL_TRY(device.require_usable("install a bootloader"));
  if (image.empty())
    return std::unexpected(DriverError::invalid("cannot install an empty bootloader"));
  std::vector<std::uint32_t> tiles(device.tile_count());
  for (std::uint32_t tile = 0; tile < device.tile_count(); ++tile) {
    QEL_TRY(check_fits(device.transport(), device.events(), tile, image.size()));
    tiles[tile] = tile;
  }
  auto frame = [&tiles, image](std::size_t position,
                               TileBuffers& buffers) -> std::expected<std::size_t, DriverError> {
    const ImageSegment whole{.offset = 0, .extent = image.size(), .file = image};
    QEL_TRY(frame_segments(tiles[position], std::span(&whole, 1), buffers.packets));
    return image.size();
  };
  QEL_ASSIGN_OR_RETURN(auto report, load_tiles(device, tiles, frame, deadline));
  detail::note(device.events(), "bootloader installed: {} bytes on {} tiles", image.size(),
               report.tiles.size());
  span.succeed();
  return report;
}

}  // namespace qel_driver
