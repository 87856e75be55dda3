// The host side of an application's host calls on one device.
//
// A session owns the host pages of one host exchange. Its life runs
//   attach -> start -> drive_handshake -> invoke_streaming_deferred / drive ...
// and each step refuses to run before the one it needs (`Invalid`). A doorbell
// that times out leaves the device free to write the pages later, so the
// session then refuses every further doorbell and copy.
//
// Streaming buffers: one invocation of a call reads the bytes
// [file_offset, file_offset + size) of every input slice from its input
// record and writes its output slices into its output record at their file
// offsets. A record is as long as the largest file_offset + size of its side;
// invocation k uses record k, so the caller's buffers hold `invocations`
// records back to back (`call_buffer_sizes`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <qel_driver/device.hpp>
#include <qel_driver/error.hpp>
#include <qel_driver/transport.hpp>
#include <qel_package/records.hpp>

namespace qel_driver {

/// Largest host page a session allocates: far beyond any application's
/// needs, and below the sizes allocators refuse outright, so a hostile page
/// size is an error value on every allocator.
inline constexpr std::uint64_t MAX_HOST_PAGE_SIZE = std::uint64_t{1} << 40;

/// How long a session that ends waits for the device to let go of its
/// pages; a lost device is not waited on at all.
inline constexpr std::chrono::seconds TEARDOWN_TIMEOUT{10};

/// Bytes of the caller's input and output buffers for one host call.
struct CallBuffers {
  std::uint64_t input_record = 0;   // bytes one invocation reads
  std::uint64_t output_record = 0;  // bytes one invocation writes
  std::uint64_t input_bytes = 0;    // invocations * input_record
  std::uint64_t output_bytes = 0;   // invocations * output_record

  friend bool operator==(const CallBuffers&, const CallBuffers&) = default;
};

/// The buffer sizes `invoke_streaming_deferred` demands for `call`; a size
/// that does not fit in 64 bits is `Invalid`.
[[nodiscard]] std::expected<CallBuffers, DriverError> call_buffer_sizes(
    const qel_package::HostCall& call);

/// What one `invoke_streaming_deferred` moved.
struct CallReport {
  std::uint32_t invocations = 0;
  std::size_t input_batches = 0;   // over all invocations
  std::size_t output_batches = 0;  // over all invocations
  std::uint64_t bytes_in = 0;      // host buffer to pages
  std::uint64_t bytes_out = 0;     // pages to host buffer
  bool serialized = false;         // host_call_reuses_storage held
  std::chrono::steady_clock::duration elapsed{};
};

/// What one `drive` ran.
struct DriveReport {
  std::size_t commands = 0;     // doorbells served
  std::size_t host_writes = 0;  // delayed writes applied
};

/// The host pages and host calls of one application on one device. The
/// device (and its transport) must outlive the session; the session
/// withdraws its pages from the device when it goes.
class HostSession {
 public:
  /// A session for `exchange` on `device`; nothing is allocated yet.
  HostSession(Device& device, qel_package::HostExchange exchange);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  /// Allocates every page of the attach order at its size, zero-filled, and
  /// exposes them to the device in that order. A page the attach order names
  /// twice or not at all, or larger than MAX_HOST_PAGE_SIZE, is `Invalid`;
  /// memory that cannot be had is `Io`; a device that another session holds
  /// is `Invalid` (one session per device; the session ending gives it back).
  [[nodiscard]] std::expected<void, DriverError> attach(Deadline deadline = default_deadline());
  /// Starts the loaded tiles at `entry_point`.
  [[nodiscard]] std::expected<void, DriverError> start(const qel_package::EntryPoint& entry_point);
  /// Waits for the startup mark, then hands the device the command page and
  /// offset, which must hold a whole command word in an attached page and
  /// lie outside every slice of every call (`Invalid` before the wait).
  [[nodiscard]] std::expected<void, DriverError> drive_handshake(Deadline deadline);

  /// Runs `call` `invocations` times: stages each input batch into the
  /// pages, rings the doorbell with the call's command, copies each output
  /// batch back. Output copies wait behind the next invocation's input
  /// staging, unless the call's slices share storage
  /// (`host_call_reuses_storage`): then each invocation finishes before the
  /// next begins. Slices outside their pages, batches outside their slices
  /// or buffers of the wrong size are `Invalid` before anything moves; a
  /// tile that raises an exception stops the call with its fault.
  [[nodiscard]] std::expected<CallReport, DriverError> invoke_streaming_deferred(
      const qel_package::HostCall& call, std::span<const std::uint8_t> inputs,
      std::span<std::uint8_t> outputs, Deadline deadline);

  /// Queues `bytes` to be written at `offset` of page `page` just before the
  /// next doorbell rings (a queued doorbell's writes go with it, see `drive`);
  /// a write outside an attached page is `Invalid`.
  [[nodiscard]] std::expected<void, DriverError> delay_host_write(
      std::uint32_t page, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Queues one doorbell with command number `command` for `drive`.
  void queue_command(std::uint32_t command);
  /// Rings the queued doorbells in order, each after the host writes queued
  /// before it, until the queue is empty or a tile raises an exception. Work
  /// not yet run when an error stops it stays queued.
  [[nodiscard]] std::expected<DriveReport, DriverError> drive(Deadline deadline);
  /// Queued doorbells and host writes not yet run.
  [[nodiscard]] std::size_t queued_work() const noexcept;

  /// The bytes of attached page `index`, or an empty view when it has none.
  [[nodiscard]] std::span<const std::uint8_t> page(std::uint32_t index) const noexcept;

 private:
  struct Page;
  struct Work;
  enum class Stage { Created, Attached, Started, Ready, Stalled };

  [[nodiscard]] Page* find_page(std::uint32_t index) noexcept;
  [[nodiscard]] std::expected<void, DriverError> require(Stage stage, std::string_view what) const;
  [[nodiscard]] std::expected<void, DriverError> ring(std::uint32_t command, Deadline deadline,
                                                      std::size_t& writes_applied,
                                                      std::uint32_t invocation = 0);

  Device* device_;  // borrowed, never null
  qel_package::HostExchange exchange_;
  Stage stage_ = Stage::Created;
  std::vector<Page> pages_;  // in attach order
  bool claimed_ = false;     // this session holds the device (`Transport::claim_session`)
  std::vector<Work> queue_;
};

}  // namespace qel_driver
