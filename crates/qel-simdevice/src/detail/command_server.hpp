// The command side of a simulated device: the host pages it reaches, the
// command location, the doorbells and the handlers that serve them on the
// device's own thread, and what the running tiles show the host (status
// words, marks), with the faults that stall commands, stick a status word or
// keep marks from being reached.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qel_driver/error.hpp>
#include <qel_driver/transport.hpp>
#include <qel_simdevice/simulated_device.hpp>

namespace qel_simdevice::detail {

/// Serves doorbells one at a time, in the order they were rung, on a thread
/// of its own. Every member may be called from any thread; one lock guards
/// the state, and handlers run outside it.
class CommandServer {
 public:
  /// The server of a device of `tiles` tiles; starts its thread, and throws
  /// `std::system_error` when the thread cannot be started.
  explicit CommandServer(std::uint32_t tiles);
  /// Stops and joins the thread (after the handler it runs returns).
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  /// Registers the handler of command number `command`, replacing any other.
  void set_handler(std::uint32_t command, CommandHandler handler);
  /// The mark that `start` reaches.
  void set_startup_mark(std::uint32_t mark);
  /// Reports each doorbell served to `events` (null: to nothing).
  void set_events(qel_driver::EventSink* events);
  /// Takes the stuck status word, the marks never reached and the stalled
  /// command of `faults`.
  void inject(const Faults& faults);
  /// Sets the status word of `tile` (ignored for an unknown tile).
  void raise_status(std::uint32_t tile, std::uint32_t status);
  /// Reaches `mark`, waking whoever waits for it (unless marks are never reached).
  void reach_mark(std::uint32_t mark);
  /// Doorbells served since construction.
  [[nodiscard]] std::uint64_t doorbells_served() const;
  /// Adds the doorbell and host-transfer cycles of each tile since the last
  /// reset into `tiles` (one entry per tile, in tile order).
  void add_cycles(std::span<TileCycleCount> tiles) const;

  /// Once no handler runs (or `Timeout` at `deadline`): clears status words,
  /// running tiles, marks, the command location, the started state and
  /// queued doorbells. Exposed pages stay.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> reset(qel_driver::Deadline deadline);
  /// The status word of `tile`, which must exist; a stuck one wins.
  [[nodiscard]] std::uint32_t status(std::uint32_t tile) const;
  /// Replaces the exposed pages once no handler runs (or `Timeout`).
  [[nodiscard]] std::expected<void, qel_driver::DriverError> expose_pages(
      std::span<const qel_driver::HostPageView> pages, qel_driver::Deadline deadline);
  /// Where the command word of each doorbell lies: 4 bytes in an exposed page.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> set_command_location(
      std::uint32_t page, std::uint64_t offset);
  /// The tiles start: `running` holds 1 for each tile that runs a program;
  /// the startup mark is reached.
  void start(std::vector<std::uint8_t> running);
  /// Reads the command word, queues the doorbell and waits until it is served.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> ring_doorbell(
      qel_driver::Deadline deadline);
  /// Waits until `mark` is reached since the last reset.
  [[nodiscard]] std::expected<void, qel_driver::DriverError> wait_mark(
      std::uint32_t mark, qel_driver::Deadline deadline);

 private:
  struct Doorbell {
    std::uint64_t ticket;
    std::uint32_t command;
  };

  void serve(std::stop_token stop);
  void raise_locked(std::uint32_t tile, std::uint32_t status);
  void reach_locked(std::uint32_t mark);
  [[nodiscard]] std::uint32_t first_running_tile_locked() const;
  void count_doorbell_locked(std::uint64_t host_bytes);

  const std::uint32_t tile_count_;

  // Everything below is guarded by mutex_; changed_ signals any change.
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stuck_status_;
  bool never_reach_marks_ = false;
  std::optional<std::uint32_t> stall_command_;
  std::vector<std::uint32_t> status_;
  std::vector<std::uint8_t> running_;  // per tile: started with a loaded program
  // Cycle counts since the last reset. A doorbell costs every running tile
  // the same, so it is counted once and spread over the tiles only when they
  // start again or the counts are read: serving stays O(1) in the tiles.
  std::vector<std::uint64_t> doorbell_cycles_;  // per tile, before the tiles last started
  std::uint64_t doorbells_since_start_ = 0;     // served on the tiles running now
  std::vector<std::uint64_t> host_cycles_;      // per tile
  std::uint32_t serving_tile_ = 0;              // the first running tile, set at start
  std::vector<std::uint32_t> marks_;            // reached since the last reset
  std::uint32_t startup_mark_ = 0;
  std::vector<qel_driver::HostPageView> pages_;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> command_location_;
  std::unordered_map<std::uint32_t, CommandHandler> handlers_;
  std::deque<Doorbell> doorbells_;  // rung, not yet taken by the thread
  std::uint64_t rung_ = 0;          // ticket of the last doorbell rung
  std::uint64_t served_ = 0;        // ticket of the last doorbell served
  std::uint64_t served_count_ = 0;
  bool serving_ = false;  // a handler runs outside the lock
  bool stalled_ = false;  // a stalled command holds the queue
  bool started_ = false;
  qel_driver::EventSink* events_ = nullptr;  // borrowed

  std::jthread thread_;  // last: stops and joins before the state above goes
};

}  // namespace qel_simdevice::detail
