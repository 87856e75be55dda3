// One opened device: reset, exception status, configuration and marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <qel_driver/error.hpp>
#include <qel_driver/tile_exception.hpp>
#include <qel_driver/transport.hpp>
#include <qel_package/records.hpp>

namespace qel_driver {

/// A tile whose exception status word holds an exception.
struct TileFault {
  std::uint32_t tile;
  std::uint32_t status;  // the whole status word as the tile reported it

  /// The decoded kind (bits 4 to 7 of `status`).
  [[nodiscard]] TileException kind() const noexcept { return TileException::from_status(status); }
  /// `tile 3 raised InvalidMemoryAddress (TEXCPT_INVALID_ADDR), status word 0x00000080`.
  [[nodiscard]] std::string describe() const;
  /// The `Invalid` error that reports the fault; its text is `describe()`.
  [[nodiscard]] DriverError error() const;

  friend bool operator==(const TileFault&, const TileFault&) = default;
};

/// A device reached through a transport that the caller owns and keeps
/// alive for as long as the Device and everything built on it.
class Device {
 public:
  /// Opens the device behind `transport`; a transport without tiles is `Invalid`.
  [[nodiscard]] static std::expected<Device, DriverError> open(Transport& transport);

  /// Resets the device and reads every tile's status word; the first tile
  /// that reports an exception is returned as its `TileFault::error()`.
  [[nodiscard]] std::expected<void, DriverError> initialize();
  /// Writes the application's configuration writes in their order and
  /// returns how many were written; stops at the first failing write.
  [[nodiscard]] std::expected<std::size_t, DriverError> replay_configuration(
      const qel_package::Application& app);
  /// Waits until the device reaches `mark`; `Timeout` once `deadline` passed.
  [[nodiscard]] std::expected<void, DriverError> wait_mark(std::uint32_t mark, Deadline deadline);

  /// Every tile whose status word holds an exception, in tile order.
  [[nodiscard]] std::expected<std::vector<TileFault>, DriverError> read_faults();
  /// The first fault of `read_faults()` as an error, or nothing.
  [[nodiscard]] std::expected<void, DriverError> check_tiles();

  /// Number of tiles of the device.
  [[nodiscard]] std::uint32_t tile_count() const noexcept { return tile_count_; }
  /// The transport, for the loader and the host session.
  [[nodiscard]] Transport& transport() const noexcept { return *transport_; }

 private:
  explicit Device(Transport& transport) noexcept
      : transport_(&transport), tile_count_(transport.tile_count()) {}

  Transport* transport_;  // borrowed, never null
  std::uint32_t tile_count_;
};

}  // namespace qel_driver
