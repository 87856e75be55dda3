// Loading tile programs onto a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <qel_driver/device.hpp>
#include <qel_driver/error.hpp>
#include <qel_package/records.hpp>

namespace qel_driver {

/// What was loaded onto one tile.
struct TileLoad {
  std::uint32_t tile;
  std::size_t image_bytes;
  std::size_t packets;

  friend bool operator==(const TileLoad&, const TileLoad&) = default;
};

/// The tiles of one load, in the order of the application's tile images
/// (or in tile order for a bootloader).
struct LoadReport {
  std::vector<TileLoad> tiles;

  /// Packets sent over all tiles.
  [[nodiscard]] std::size_t packets() const noexcept;
};

/// Loads tile programs: for each tile its load packets, cut from its
/// segments' blobs into a buffer each load thread reuses (`frame_segments`,
/// the bytes of `frame_tile` over its `tile_image`), and the transport's
/// `send_packets`. Tiles are loaded on up
/// to `Transport::parallel_loads()` threads at once. When tiles fail, the
/// error of the first failing tile in load order is returned; tiles already
/// loaded stay loaded, so a failed load calls for a reset.
class Loader {
 public:
  /// Loads every tile image of `app`, which must pass `validate` (its error
  /// is returned as `Package`) and name only tiles the device has, each with
  /// a non-empty image that fits the tile's memory (`Invalid` otherwise,
  /// before any packet is sent). A tile whose load stream the device did not
  /// complete is `Invalid`, named.
  /// Each tile's packets are sent by `deadline`; a tile that times out marks
  /// the device lost (`Device::lost`), and a lost device is `Invalid`.
  [[nodiscard]] static std::expected<LoadReport, DriverError> load(
      Device& device, const qel_package::Application& app, Deadline deadline = default_deadline());
  /// Loads `image` onto every tile of the device; an empty image, or one
  /// larger than a tile's memory, is `Invalid`.
  [[nodiscard]] static std::expected<LoadReport, DriverError> install_bootloader(
      Device& device, std::span<const std::uint8_t> image, Deadline deadline = default_deadline());
};

}  // namespace qel_driver
