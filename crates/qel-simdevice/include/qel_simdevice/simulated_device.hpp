// An in-process device behind the driver's Transport interface: tiles with
// memory that take load packets, a configuration space, host-page views and
// command handlers, plus the faults tests need to inject.
//
// What the simulated device does, operation by operation, is the device
// model of docs/device-model.md.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <qel_driver/error.hpp>
#include <qel_driver/events.hpp>
#include <qel_driver/transport.hpp>
#include <qel_package/records.hpp>

namespace qel_simdevice {

/// Most tiles a simulated device may have: far more than any qel21 part,
/// few enough that the per-tile bookkeeping stays small.
inline constexpr std::uint32_t MAX_TILES = 1u << 16;
/// Most memory one simulated tile may have; tile memory is allocated when
/// the first payload arrives, so a large limit costs nothing until used.
inline constexpr std::size_t MAX_TILE_MEMORY = std::size_t{1} << 30;
/// The status word a tile raises for a command without a handler:
/// TileException::InvalidInstruction in bits 4 to 7.
inline constexpr std::uint32_t UNHANDLED_COMMAND_STATUS = 0xC0;

// The cost model: what the simulated tiles spend on what the device serves,
// in cycles of a 1 GHz tile clock (docs/device-model.md, "Cycle counts").

/// The tile clock of the cost model, in hertz: one cycle is one nanosecond.
inline constexpr std::uint64_t CLOCK_HZ = 1'000'000'000;
/// Load packet bytes a tile takes per cycle: a 1024-byte packet costs 32 cycles.
inline constexpr std::uint64_t LOAD_BYTES_PER_CYCLE = 32;
/// Cycles every running tile spends on each doorbell served (reading the
/// command word, waiting for the others).
inline constexpr std::uint64_t DOORBELL_CYCLES = 100;
/// Cycles per byte of the host views a handler takes (`CommandContext::page`
/// and `slice`), spent by the first running tile, which serves the command.
inline constexpr std::uint64_t HOST_CYCLES_PER_BYTE = 1;

/// What a tile spends cycles on, each in one kind of step of a profile.
enum class Step : std::uint8_t {
  Load,          // accepted load packets: exchange
  Doorbell,      // doorbells served while the tile runs: synchronization
  HostTransfer,  // host bytes a handler reached for the tile: exchange
};
inline constexpr std::size_t STEP_COUNT = 3;

/// The step kinds of a profile, in the order (and with the values) of the
/// profile message's kinds.
enum class StepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

/// The kind of step `step` is.
[[nodiscard]] constexpr StepKind step_kind(Step step) noexcept {
  return step == Step::Doorbell ? StepKind::Synchronization : StepKind::Exchange;
}

/// The name of `step` for people: "load", "doorbell", "host transfer".
[[nodiscard]] std::string_view step_name(Step step) noexcept;

/// The cycles one tile spent since the last reset, per step (indexed by
/// `Step` value).
struct TileCycleCount {
  std::uint32_t tile = 0;
  std::array<std::uint64_t, STEP_COUNT> cycles{};

  /// The cycles of every step of kind `kind`.
  [[nodiscard]] std::uint64_t of_kind(StepKind kind) const noexcept;
  friend bool operator==(const TileCycleCount&, const TileCycleCount&) = default;
};

/// The cycle counts of a device since its last reset.
struct CycleCounts {
  std::uint64_t clock_hz = CLOCK_HZ;
  std::vector<TileCycleCount> tiles;  // every tile, in tile order

  friend bool operator==(const CycleCounts&, const CycleCounts&) = default;
};

/// A fault in the load stream of one tile, at one packet position (the
/// packets of the stream counted from 0 in the order they are sent).
struct PacketFault {
  enum class Kind {
    Drop,        // the packet never arrives
    WrongIndex,  // the packet index is one too high
    WrongTile,   // the tile word names the next tile
    BadTrailer,  // one trailer byte is 0
  };
  std::uint32_t tile;
  std::uint64_t packet;
  Kind kind;
};

/// The faults injected into a device; all off by default.
struct Faults {
  std::optional<PacketFault> packet = std::nullopt;
  /// A stuck tile: (tile, status word) read back on every status read,
  /// resets included.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stuck_status = std::nullopt;
  /// No mark is ever reached, so every mark wait times out.
  bool never_reach_marks = false;
  /// A command that is never served; doorbells behind it wait with it.
  std::optional<std::uint32_t> stall_command = std::nullopt;
};

namespace detail {
class CommandServer;
class ConfigSpace;
class LoadStream;
}  // namespace detail

/// What a command handler reaches while it serves one doorbell.
class CommandContext {
 public:
  /// The command number read from the command location.
  [[nodiscard]] std::uint32_t command() const noexcept { return command_; }
  /// The bytes of exposed host page `index`, or an empty view. Every byte of
  /// a view taken counts under `HOST_CYCLES_PER_BYTE`, as `slice`'s do.
  [[nodiscard]] std::span<std::uint8_t> page(std::uint32_t index) const noexcept;
  /// The bytes of `slice` in its page, or an empty view when it lies outside.
  [[nodiscard]] std::span<std::uint8_t> slice(const qel_package::HostSlice& slice) const noexcept;
  /// Sets the exception status word of `tile` (ignored for an unknown tile).
  void raise_status(std::uint32_t tile, std::uint32_t status);
  /// Reaches `mark`, waking whoever waits for it.
  void reach_mark(std::uint32_t mark);

 private:
  friend class detail::CommandServer;
  CommandContext(detail::CommandServer& server, std::uint32_t command,
                 std::vector<qel_driver::HostPageView> pages)
      : server_(&server), command_(command), pages_(std::move(pages)) {}

  detail::CommandServer* server_;
  std::uint32_t command_;
  std::vector<qel_driver::HostPageView> pages_;  // as exposed when the doorbell was served
  mutable std::uint64_t host_bytes_ = 0;         // bytes of the views taken, for the cost model
};

/// Serves one command: reads the input pages, writes the output pages. It
/// runs on the device's own thread; an exception out of it raises
/// `UNHANDLED_COMMAND_STATUS` on the first running tile.
using CommandHandler = std::function<void(CommandContext&)>;

/// A handler that copies each input slice of `call` to the output slice at
/// the same position (as many bytes as the smaller of the two holds).
[[nodiscard]] CommandHandler echo_handler(const qel_package::HostCall& call);

/// A handler that writes the 64-bit sum of every input byte of `call`,
/// little-endian, into the first (up to 8) bytes of its first output slice.
[[nodiscard]] CommandHandler checksum_handler(const qel_package::HostCall& call);

/// A device of `tiles` tiles with `memory` bytes each. Commands are served
/// on a thread of the device's own, one at a time in doorbell order.
class SimulatedDevice final : public qel_driver::Transport {
 public:
  /// Checks the shape and builds the device; a shape outside 1..MAX_TILES
  /// tiles or 1..MAX_TILE_MEMORY bytes is `Invalid`, and a device thread that
  /// cannot be started is `Io`.
  [[nodiscard]] static std::expected<std::unique_ptr<SimulatedDevice>, qel_driver::DriverError>
  create(std::uint32_t tiles, std::size_t memory, std::size_t parallel_loads = 0);

  /// As `create`, for shapes known to be good: stops the program on a bad
  /// one. `parallel_loads` 0 takes the machine's processor count.
  SimulatedDevice(std::uint32_t tiles, std::size_t memory, std::size_t parallel_loads = 0);
  ~SimulatedDevice() override;
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Set-up by the user of the simulation; any time no driver call runs.

  /// Registers the handler of command number `command`, replacing any other.
  void set_handler(std::uint32_t command, CommandHandler handler);
  /// The mark the tile programs reach once started (default 0), as a program
  /// built with the package would: a package's `startup_mark`.
  void set_startup_mark(std::uint32_t mark);
  /// Reports, as the device's own spans, each tile's load packets taken
  /// (`DeviceStream`) and each doorbell served (`DeviceCommand`) to `events`
  /// (borrowed, must outlive its use; null, the default, reports nothing).
  void set_events(qel_driver::EventSink* events);
  /// Replaces the injected faults.
  void inject(Faults faults);
  /// Sets the exception status word of `tile` now, as the tile would.
  void raise_status(std::uint32_t tile, std::uint32_t status);
  /// Reaches `mark` now, as a tile program would.
  void reach_mark(std::uint32_t mark);

  // Inspection; call when no driver call runs.

  /// The memory of `tile`: `memory` bytes, or empty before its first payload
  /// since the last reset (all zero then).
  [[nodiscard]] std::span<const std::uint8_t> tile_memory(std::uint32_t tile) const;
  /// Load packets `tile` accepted since the last reset.
  [[nodiscard]] std::uint64_t packets_accepted(std::uint32_t tile) const;
  /// Every configuration write since the last reset, in order.
  [[nodiscard]] std::vector<qel_package::DeviceConfigWrite> config_writes() const;
  /// Doorbells served since construction.
  [[nodiscard]] std::uint64_t doorbells_served() const;
  /// The cycles each tile spent since the last reset, under the cost model.
  [[nodiscard]] CycleCounts cycle_counts() const;

  // Transport.
  [[nodiscard]] std::uint32_t tile_count() const noexcept override { return tile_count_; }
  [[nodiscard]] std::size_t parallel_loads() const noexcept override { return parallel_loads_; }
  [[nodiscard]] std::uint64_t tile_memory_size(std::uint32_t tile) const noexcept override {
    return tile < tile_count_ ? memory_ : 0;
  }
  [[nodiscard]] std::expected<void, qel_driver::DriverError> reset(
      qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<bool, qel_driver::DriverError> load_complete(
      std::uint32_t tile) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> claim_session() override;
  void release_session() noexcept override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> send_packets(
      std::uint32_t tile, std::span<const std::uint8_t> packets,
      qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> write_config(
      std::uint32_t offset, std::uint32_t value) override;
  [[nodiscard]] std::expected<std::uint32_t, qel_driver::DriverError> read_config(
      std::uint32_t offset) override;
  [[nodiscard]] std::expected<std::uint32_t, qel_driver::DriverError> read_status(
      std::uint32_t tile) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> expose_pages(
      std::span<const qel_driver::HostPageView> pages, qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> set_command_location(
      std::uint32_t page, std::uint64_t offset) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> start(std::uint32_t command) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> ring_doorbell(
      qel_driver::Deadline deadline) override;
  [[nodiscard]] std::expected<void, qel_driver::DriverError> wait_mark(
      std::uint32_t mark, qel_driver::Deadline deadline) override;

 private:
  // The device is three parts, each with its own lock: a load stream per
  // tile, the configuration space, and the command server with its thread.
  // This class checks what the device's shape decides and hands each
  // operation to the part that owns it.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> check_tile(std::uint32_t tile) const;

  const std::uint32_t tile_count_;
  const std::size_t memory_;
  const std::size_t parallel_loads_;
  std::vector<std::unique_ptr<detail::LoadStream>> streams_;  // one per tile
  std::unique_ptr<detail::ConfigSpace> config_;
  std::atomic<bool> session_{false};               // a host session holds the device
  qel_driver::EventSink* events_ = nullptr;        // borrowed; see set_events
  std::unique_ptr<detail::CommandServer> server_;  // last: its thread stops first
};

}  // namespace qel_simdevice
