// A device in another process: the Transport to a device server
// (qel-simdevd) over its Unix socket.
//
// Most calls run on a thread of the transport's own, which holds the
// connection's event loop; a caller's thread hands each call over and waits
// for its answer or its deadline, whichever comes first. Doorbells, load
// packets and load checks go straight from the caller's thread over lanes:
// sockets of their own to the device, two per processor, each with staging
// memory the server maps, so `parallel_loads()` tiles load at once and their
// packets cross without a copy through the socket. Host memory is memfd
// shared memory whose descriptors travel with `expose_pages`, so a host call
// moves no page bytes over the socket. When the server goes away, every call
// fails with `Io` naming the lost connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qel_driver/error.hpp>
#include <qel_driver/transport.hpp>
#include <qel_package/records.hpp>

namespace qel_remote {

/// A device address: `unix:PATH` or `unix:PATH#N` (device N, default 0).
struct DeviceAddress {
  std::string socket;
  std::uint32_t device = 0;

  friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};

/// Parses `unix:PATH[#N]`; anything else is `Invalid`, saying what it expected.
[[nodiscard]] std::expected<DeviceAddress, qel_driver::DriverError> parse_address(
    std::string_view text);

/// One device of a server, as it describes itself.
struct DeviceListing {
  std::uint32_t index = 0;
  std::uint32_t tiles = 0;
  std::uint64_t memory = 0;  // bytes per tile
  bool busy = false;
  std::int32_t owner_pid = 0;  // the client that holds it, 0 when free
  std::string handler;         // what its tiles do on a declared call's doorbell

  friend bool operator==(const DeviceListing&, const DeviceListing&) = default;
};

/// The devices of the server listening on `socket` (a path).
[[nodiscard]] std::expected<std::vector<DeviceListing>, qel_driver::DriverError> list_devices(
    const std::string& socket, qel_driver::Deadline deadline = qel_driver::default_deadline());

class RemoteDevice final : public qel_driver::Transport {
 public:
  /// Connects to the server at `socket` and takes its device `device`; a
  /// device another client holds is `Invalid` naming it, a socket where no
  /// server answers is `Io`.
  [[nodiscard]] static std::expected<std::unique_ptr<RemoteDevice>, qel_driver::DriverError>
  connect(const std::string& socket, std::uint32_t device,
          qel_driver::Deadline deadline = qel_driver::default_deadline());
  /// As above, for an address `unix:PATH[#N]`.
  [[nodiscard]] static std::expected<std::unique_ptr<RemoteDevice>, qel_driver::DriverError>
  connect(std::string_view address, qel_driver::Deadline deadline = qel_driver::default_deadline());

  /// Gives the device back and closes the connection.
  ~RemoteDevice() override;
  RemoteDevice(const RemoteDevice&) = delete;
  RemoteDevice& operator=(const RemoteDevice&) = delete;

  /// Tells the simulated tile programs what the package's would do: reach
  /// the exchange's startup mark once started, and serve each of its calls
  /// with the server's handler (which needs the call's slices).
  [[nodiscard]] std::expected<void, qel_driver::DriverError> set_programs(
      const qel_package::HostExchange& exchange);
  /// The device as the server described it when it was opened.
  [[nodiscard]] const DeviceListing& listing() const noexcept;

  // Transport.
  [[nodiscard]] std::uint32_t tile_count() const noexcept override;
  /// The lanes: as many tiles as load at once.
  [[nodiscard]] std::size_t parallel_loads() const noexcept override;
  [[nodiscard]] std::uint64_t tile_memory_size(std::uint32_t tile) const noexcept override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> reset(
      qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> send_packets(
      std::uint32_t tile, std::span<const std::uint8_t> packets,
      qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<bool, qel_driver::DriverError> load_complete(
      std::uint32_t tile) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> write_config(
      std::uint32_t offset, std::uint32_t value) override;
  [[nodiscard]] std::expected<std::uint32_t, qel_driver::DriverError> read_config(
      std::uint32_t offset) override;
  [[nodiscard]] std::expected<std::uint32_t, qel_driver::DriverError> read_status(
      std::uint32_t tile) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> claim_session() override;
  void release_session() noexcept override;
  /// memfd memory, sealed against shrinking and growing, mapped shared and populated.
  [[nodiscard]] std::expected<std::shared_ptr<std::uint8_t>, qel_driver::DriverError>
  allocate_host_memory(std::uint64_t size) override;
  /// Every non-empty view must be a whole allocation of `allocate_host_memory`.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> expose_pages(
      std::span<const qel_driver::HostPageView> pages, qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> set_command_location(
      std::uint32_t page, std::uint64_t offset) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> start(std::uint32_t command) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> ring_doorbell(
      qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> wait_mark(
      std::uint32_t mark, qel_driver::Deadline deadline) override;

  struct Impl;

 private:
  explicit RemoteDevice(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_remote
