// Running one host call of an application on a device, start to finish.
//
// `run_application` is the road an application takes: open the device,
// initialize (reset and check every tile), replay the configuration writes,
// load every tile, attach the host pages, start the entry point, drive the
// handshake, then invoke the call once over the caller's buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <qel_driver/error.hpp>
#include <qel_driver/events.hpp>
#include <qel_driver/host_session.hpp>
#include <qel_driver/loader.hpp>
#include <qel_driver/transport.hpp>
#include <qel_package/records.hpp>

namespace qel_driver {

/// The stages of a run, in the order they run.
enum class RunStage : std::uint8_t {
  Open,           // Device::open
  Initialize,     // Device::initialize
  Configuration,  // Device::replay_configuration
  Load,           // Loader::load
  Attach,         // HostSession::attach
  Start,          // HostSession::start (and finding the entry point)
  Handshake,      // HostSession::drive_handshake
  Call,           // HostSession::invoke_streaming_deferred (and finding the call)
};

/// "device", "initialize", "configuration", "load", "attach", "start", "handshake", "call".
[[nodiscard]] std::string_view stage_name(RunStage stage) noexcept;

/// What to run. The buffers are the caller's; `outputs` is written in place.
struct RunRequest {
  std::string call;                        // name of the host call
  std::optional<std::string> entry_point;  // name; the application's first when absent
  std::span<const std::uint8_t> inputs;    // `call_buffer_sizes(call).input_bytes` bytes
  std::span<std::uint8_t> outputs;         // `call_buffer_sizes(call).output_bytes` bytes
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);  // handshake, call each
  /// Also receives the run's events (borrowed, null for none), beside the
  /// driver's log (`log_events()`), which receives them either way.
  EventSink* events = nullptr;
};

/// Time spent in each stage.
struct RunTimes {
  std::chrono::steady_clock::duration open{};
  std::chrono::steady_clock::duration initialize{};
  std::chrono::steady_clock::duration configuration{};
  std::chrono::steady_clock::duration load{};
  std::chrono::steady_clock::duration attach{};
  std::chrono::steady_clock::duration start{};
  std::chrono::steady_clock::duration handshake{};
  std::chrono::steady_clock::duration call{};

  /// The sum of the stages.
  [[nodiscard]] std::chrono::steady_clock::duration total() const noexcept;
};

/// What a run did and moved.
struct RunReport {
  std::size_t device_config_writes = 0;  // writes replayed
  LoadReport load;                       // per tile: image bytes and packets
  std::string entry_point;               // the entry point started
  std::uint32_t entry_command = 0;       // its command number
  CallReport call;                       // batches and bytes each way
  RunTimes times;
};

/// A failed run: the stage that failed and its error. `subject` names the
/// entry point (Start) or call (Call) the stage concerned, and is empty otherwise.
struct RunError {
  RunStage stage = RunStage::Open;
  std::string subject;
  DriverError error;

  /// "load: invalid input: ...", "call fetch: timed out: ...": the stage (and its
  /// subject), then the error's message.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const RunError&, const RunError&) = default;
};

/// Runs `request` on the device behind `device` (which the caller owns and which
/// must outlive the call), as described at the top of this header. `app` must pass
/// `validate`. An unknown call or entry point, or buffers of the wrong size, fail
/// their stage (Call, Start) before the device is touched. A stage that fails stops
/// the run; the device is then left as that stage left it (reset it before reuse).
[[nodiscard]] std::expected<RunReport, RunError> run_application(
    Transport& device, const qel_package::Application& app, const RunRequest& request);

}  // namespace qel_driver
