// One opened device: reset, exception status, configuration and marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <qel_driver/error.hpp>
#include <qel_driver/events.hpp>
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
  /// The device reports its events, and those of the loader and host sessions
  /// on it, to `events` (borrowed; null reports nothing).
  [[nodiscard]] static std::expected<Device, DriverError> open(Transport& transport,
                                                               EventSink* events = &log_events());

  /// Resets the device and reads every tile's status word; the first tile
  /// that reports an exception is returned as its `TileFault::error()`. A
  /// reset that succeeds ends the lost state (`lost`).
  [[nodiscard]] std::expected<void, DriverError> initialize(Deadline deadline = default_deadline());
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

  /// Whether an operation on the device timed out since its last successful
  /// reset: every operation but `initialize` is then `Invalid`, since the
  /// device may still be busy with what it did not finish.
  [[nodiscard]] bool lost() const noexcept { return lost_; }
  /// Marks the device lost; the loader and host sessions call it when an
  /// operation of theirs times out.
  void mark_lost() noexcept { lost_ = true; }
  /// Nothing while the device is usable; `Invalid` naming `what` once lost.
  [[nodiscard]] std::expected<void, DriverError> require_usable(std::string_view what) const;
  /// Number of tiles of the device.
  [[nodiscard]] std::uint32_t tile_count() const noexcept { return tile_count_; }
  /// The transport, for the loader and the host session.
  [[nodiscard]] Transport& transport() const noexcept { return *transport_; }
  /// Reports to `events` from now on (borrowed, must outlive its use; null reports nothing).
  void set_events(EventSink* events) noexcept { events_ = Events(events); }
  /// Where the device, its loads and its sessions report.
  [[nodiscard]] const Events& events() const noexcept { return events_; }

 private:
  Device(Transport& transport, EventSink* events) noexcept
      : transport_(&transport), tile_count_(transport.tile_count()), events_(events) {}

  // `error` itself, after marking the device lost when it is a `Timeout`.
  [[nodiscard]] DriverError noting_timeout(DriverError error) noexcept;

  Transport* transport_;  // borrowed, never null
  std::uint32_t tile_count_;
  bool lost_ = false;
  Events events_;
};

}  // namespace qel_driver
