// Structured events of device access, loading and host sessions.
//
// `Device`, `Loader`, `HostSession` and `run_application` report what they do
// to the `EventSink` attached to the device (`Device::set_events`): spans with
// a begin and an end on the thread that did the work, counters of what moved,
// and notes (the text lines of the driver's log). A device reports to
// `log_events()` until told otherwise; with no sink attached (null) reporting
// reads no clock and formats nothing.
//
// A sink is called from every thread that loads tiles at once, so it must be
// thread-safe; it must not throw and must not call back into the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_driver {

/// What a span covers. The device's own spans (`DeviceStream`,
/// `DeviceCommand`) are reported by a device that serves the driver, on
/// whatever thread it serves from, and belong on the device's track.
enum class SpanKind : std::uint8_t {
  Reset,          // Device::initialize: reset and status check
  Configuration,  // Device::replay_configuration
  Load,           // Loader::load or install_bootloader, all tiles
  TileLoad,       // one tile's frame, send and completion check (id: tile)
  Attach,         // HostSession::attach
  Start,          // HostSession::start (id: command)
  Handshake,      // HostSession::drive_handshake (id: startup mark)
  Call,           // HostSession::invoke_streaming_deferred, all invocations
  Invocation,     // one invocation of a call (id: invocation)
  InputBatch,     // one input batch staged (id: batch, invocation)
  Doorbell,       // one doorbell rung and its status check (id: command, invocation)
  OutputBatch,    // one output batch copied back (id: batch, invocation)
  DeviceStream,   // the device taking one tile's load packets (id: tile)
  DeviceCommand,  // the device serving one doorbell (id: command)
};

/// How many kinds `SpanKind` has.
inline constexpr std::size_t SPAN_KIND_COUNT = 14;

/// "reset", "configuration", "load", "tile load", ...: lower case, for people.
[[nodiscard]] std::string_view span_kind_name(SpanKind kind) noexcept;

/// One span: its kind and the numbers that tell it from its siblings.
struct Span {
  SpanKind kind;
  std::uint32_t id = 0;          // tile, invocation, batch or command (see SpanKind)
  std::uint32_t invocation = 0;  // the invocation a batch or doorbell belongs to

  friend bool operator==(const Span&, const Span&) = default;
};

/// What a counter counts; each report adds to its total.
enum class Counter : std::uint8_t {
  BytesIn,   // host buffer to host pages
  BytesOut,  // host pages to host buffer
  Packets,   // load packets sent
};

/// "bytes in", "bytes out", "packets".
[[nodiscard]] std::string_view counter_name(Counter counter) noexcept;

/// The clock of every event.
using EventClock = std::chrono::steady_clock;

/// A consumer of the driver's events. Every call may come from any thread,
/// and from several at once; a span's `end` comes on the thread of its
/// `begin`, and spans of one thread nest.
class EventSink {
 public:
  virtual ~EventSink() = default;

  /// `span` begins at `at` on the calling thread.
  virtual void begin(const Span& span, EventClock::time_point at) noexcept = 0;
  /// `span`, begun on this thread, ends at `at`; `ok` is false when it failed.
  virtual void end(const Span& span, EventClock::time_point at, bool ok) noexcept = 0;
  /// `counter` grows by `amount` at `at`.
  virtual void add(Counter counter, std::uint64_t amount, EventClock::time_point at) noexcept = 0;
  /// Whether `note` wants texts now; nothing is formatted for a sink that does not.
  [[nodiscard]] virtual bool wants_notes() const noexcept { return false; }
  /// One line of the driver's log, such as "tile 3 loaded: 716 bytes in 1 packets".
  virtual void note(std::string_view /*text*/) noexcept {}
};

/// The sink that writes every note at debug level to the spdlog logger
/// registered under `LOGGER_NAME` (qel_driver/logging.hpp), as the driver's
/// log has always had them, and ignores spans and counters. It keeps no state.
[[nodiscard]] EventSink& log_events() noexcept;

/// A sink that hands every event to each of its sinks in turn.
class EventFanout final : public EventSink {
 public:
  /// Over `sinks` (borrowed; null entries are skipped), which must outlive it.
  explicit EventFanout(std::vector<EventSink*> sinks);

  void begin(const Span& span, EventClock::time_point at) noexcept override;
  void end(const Span& span, EventClock::time_point at, bool ok) noexcept override;
  void add(Counter counter, std::uint64_t amount, EventClock::time_point at) noexcept override;
  [[nodiscard]] bool wants_notes() const noexcept override;
  void note(std::string_view text) noexcept override;

 private:
  std::vector<EventSink*> sinks_;
};

/// What reporting code holds: a sink or nothing, with the checks that make
/// reporting free when there is nothing.
class Events {
 public:
  /// Reports to `sink`, or nowhere when it is null.
  explicit Events(EventSink* sink = nullptr) noexcept : sink_(sink) {}

  /// The sink, or null.
  [[nodiscard]] EventSink* sink() const noexcept { return sink_; }
  /// Adds `amount` to `counter`.
  void add(Counter counter, std::uint64_t amount) const noexcept {
    if (sink_ != nullptr) sink_->add(counter, amount, EventClock::now());
  }
  /// Whether a note would be read: format one only then.
  [[nodiscard]] bool wants_notes() const noexcept {
    return sink_ != nullptr && sink_->wants_notes();
  }

 private:
  EventSink* sink_;
};

/// A span from construction to destruction on one thread: it ends failed
/// unless `succeed` was called, so every return closes it.
class ScopedSpan {
 public:
  /// Begins `span` now when `events` has a sink.
  ScopedSpan(const Events& events, Span span) noexcept : sink_(events.sink()), span_(span) {
    if (sink_ != nullptr) sink_->begin(span_, EventClock::now());
  }
  ~ScopedSpan() {
    if (sink_ != nullptr) sink_->end(span_, EventClock::now(), ok_);
  }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  /// Marks the span as done without failure.
  void succeed() noexcept { ok_ = true; }
  /// `result` itself, after marking the span done when it holds a value.
  template <typename Result>
  Result check(Result result) noexcept {
    if (result) ok_ = true;
    return result;
  }

 private:
  EventSink* sink_;
  Span span_;
  bool ok_ = false;
};

}  // namespace qel_driver
