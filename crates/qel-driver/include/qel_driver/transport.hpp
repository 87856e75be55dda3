// The operations a qel21 device offers its driver.
//
// Everything the driver does to a device goes through `Transport`: a real
// device implements it over its bus, and the simulated device of
// qel::simdevice implements it in process. The driver keeps no state about a
// device that the transport cannot give back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <qel_driver/error.hpp>

namespace qel_driver {

/// The moment a wait gives up; every wait of the driver takes one.
using Deadline = std::chrono::steady_clock::time_point;

/// How long the driver's operations wait on a device when the caller names
/// no deadline: far longer than any healthy device takes, short enough that
/// a device that stopped answering is reported rather than waited on forever.
inline constexpr std::chrono::seconds DEFAULT_DEVICE_TIMEOUT{60};

/// `DEFAULT_DEVICE_TIMEOUT` from now.
[[nodiscard]] inline Deadline default_deadline() {
  return std::chrono::steady_clock::now() + DEFAULT_DEVICE_TIMEOUT;
}

/// Host memory of one page, exposed to the device under its page index. The
/// device may read and write the bytes until the page set is replaced, and
/// holds `owner` (the memory's allocation, from `allocate_host_memory`) for as
/// long as it may still reach them: a session that gives up on a device that
/// does not answer never frees memory under it.
struct HostPageView {
  std::uint32_t index;
  std::span<std::uint8_t> bytes;
  std::shared_ptr<const void> owner = nullptr;
};

/// The interface to one device. Operations other than `send_packets` are
/// called from one thread at a time; `send_packets` may run on up to
/// `parallel_loads()` threads at once, each for a different tile. Every
/// wait returns `DriverError::Timeout` once its deadline has passed.
class Transport {
 public:
  virtual ~Transport() = default;

  /// Number of tiles; physical tiles are numbered from 0.
  [[nodiscard]] virtual std::uint32_t tile_count() const noexcept = 0;
  /// How many tiles may receive load packets at the same time (at least 1).
  [[nodiscard]] virtual std::size_t parallel_loads() const noexcept = 0;
  /// Bytes of memory of `tile`: the largest image it can hold. Load packets
  /// carry no image length, so only this tells a loader that an image whose
  /// tail is zero would not fit.
  [[nodiscard]] virtual std::uint64_t tile_memory_size(std::uint32_t tile) const noexcept = 0;

  /// Resets every tile: memory, exception status, load streams and marks.
  [[nodiscard]] virtual std::expected<void, DriverError> reset(Deadline deadline) = 0;
  /// Sends whole load packets (see framing.hpp) to `tile`; a stream may be
  /// split over several calls. A packet that breaks the format is `Invalid`.
  [[nodiscard]] virtual std::expected<void, DriverError> send_packets(
      std::uint32_t tile, std::span<const std::uint8_t> packets, Deadline deadline) = 0;
  /// Whether the last load stream sent to `tile` ended with its final
  /// packet, so that the tile holds a whole image; false for a stream cut
  /// short and for a tile that received no packets since the last reset.
  [[nodiscard]] virtual std::expected<bool, DriverError> load_complete(std::uint32_t tile) = 0;
  /// Writes one device configuration address.
  [[nodiscard]] virtual std::expected<void, DriverError> write_config(std::uint32_t offset,
                                                                      std::uint32_t value) = 0;
  /// Reads one device configuration address.
  [[nodiscard]] virtual std::expected<std::uint32_t, DriverError> read_config(
      std::uint32_t offset) = 0;
  /// The exception status word of `tile`; its bits 4 to 7 hold a TileException.
  [[nodiscard]] virtual std::expected<std::uint32_t, DriverError> read_status(
      std::uint32_t tile) = 0;

  /// Takes the device for one host session: a device serves one session at
  /// a time, and one that has a session already is `Invalid`.
  [[nodiscard]] virtual std::expected<void, DriverError> claim_session() = 0;
  /// Gives back the device taken by a successful `claim_session`.
  virtual void release_session() noexcept = 0;
  /// `size` zero bytes of host memory that the device can reach, for a host
  /// page (`size` 0 gives a valid empty allocation). The default allocates
  /// in this process; a device in another process gives shared memory.
  /// Memory that cannot be had is `Io`.
  [[nodiscard]] virtual std::expected<std::shared_ptr<std::uint8_t>, DriverError>
  allocate_host_memory(std::uint64_t size);
  /// Replaces the set of host pages the device may reach (empty: none).
  [[nodiscard]] virtual std::expected<void, DriverError> expose_pages(
      std::span<const HostPageView> pages, Deadline deadline) = 0;
  /// Tells the device where the host writes the command word of each doorbell.
  [[nodiscard]] virtual std::expected<void, DriverError> set_command_location(
      std::uint32_t page, std::uint64_t offset) = 0;
  /// Starts every loaded tile at the entry point with command number `command`.
  [[nodiscard]] virtual std::expected<void, DriverError> start(std::uint32_t command) = 0;
  /// Rings the command doorbell (the device reads the command word from the
  /// command location) and waits until the device has served the command.
  [[nodiscard]] virtual std::expected<void, DriverError> ring_doorbell(Deadline deadline) = 0;
  /// Waits until the device has reached `mark` since its last reset.
  [[nodiscard]] virtual std::expected<void, DriverError> wait_mark(std::uint32_t mark,
                                                                   Deadline deadline) = 0;
};

}  // namespace qel_driver
