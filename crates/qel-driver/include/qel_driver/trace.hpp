// A run's events kept in memory, and the two pictures drawn from them: the
// trace-event JSON that trace viewers open, and an SVG timeline.
//
// Attach a `TraceRecorder` to a run (`RunRequest::events`, or
// `Device::set_events`), then take its `recording()` at any time, after a
// failed run too, and write `trace_event_json` or `timeline_svg` of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <qel_driver/events.hpp>

namespace qel_driver {

/// One row of a recording: a driver thread, or a lane of the device's track
/// (the device's spans overlap when tiles load in parallel; each lane holds
/// spans that do not).
struct TraceTrack {
  std::string name;     // "driver thread 1", "device", "device lane 2", ...
  bool device = false;  // a lane of the device's track
};

/// One span of a recording, in nanoseconds since the recorder was made.
struct TraceSpan {
  Span span;
  std::size_t track = 0;  // index into `Recording::tracks`
  std::size_t depth = 0;  // spans it lies within on its track
  std::int64_t begin_ns = 0;
  std::int64_t end_ns = 0;
  bool ok = true;        // false when it failed
  bool finished = true;  // false when it was still open as the recording was taken
};

/// One counter's total after a report.
struct TraceCounter {
  Counter counter;
  std::int64_t at_ns = 0;
  std::uint64_t total = 0;
};

/// What a recorder saw: tracks with the driver's threads first (in the order
/// they first reported, so the caller's thread is the first), then the
/// device's lanes; spans ordered by begin, an enclosing span before the spans
/// it holds; counters in report order.
struct Recording {
  std::vector<TraceTrack> tracks;
  std::vector<TraceSpan> spans;
  std::vector<TraceCounter> counters;

  /// The spans of `kind`.
  [[nodiscard]] std::size_t count(SpanKind kind) const noexcept;
  /// The last end (or counter report), in nanoseconds: 0 for an empty recording.
  [[nodiscard]] std::int64_t end_ns() const noexcept;
};

/// "tile load 3", "input batch 0 of invocation 2", "device command 5": a
/// span's kind and numbers, for people.
[[nodiscard]] std::string span_label(const Span& span);

/// A sink that keeps every span and counter in memory, from any thread.
class TraceRecorder final : public EventSink {
 public:
  /// A recorder whose time 0 is now.
  TraceRecorder();

  void begin(const Span& span, EventClock::time_point at) noexcept override;
  void end(const Span& span, EventClock::time_point at, bool ok) noexcept override;
  void add(Counter counter, std::uint64_t amount, EventClock::time_point at) noexcept override;

  /// Everything reported so far; spans still open end at the last time seen,
  /// unfinished.
  [[nodiscard]] Recording recording() const;

 private:
  struct Open {
    Span span;
    std::int64_t begin_ns;
  };
  struct Thread {
    std::vector<Open> open;  // innermost last
  };
  struct Closed {
    Span span;
    std::size_t thread;
    std::size_t depth;
    std::int64_t begin_ns;
    std::int64_t end_ns;
    bool ok;
    bool finished;
  };

  [[nodiscard]] std::int64_t since_origin(EventClock::time_point at) const noexcept;
  [[nodiscard]] std::size_t thread_index();  // of the calling thread; lock held

  EventClock::time_point origin_;
  mutable std::mutex mutex_;
  std::unordered_map<std::thread::id, std::size_t> thread_ids_;
  std::vector<Thread> threads_;
  std::vector<Closed> closed_;
  std::vector<TraceCounter> counters_;  // `total` holds the amount added
  std::int64_t last_ns_ = 0;
  bool overflowed_ = false;  // memory ran out: later events were dropped
};

/// The trace-event JSON of `recording`: one process for the driver with a
/// thread per driver thread, one for the device with a thread per lane, both
/// named by metadata events ("M"); every span a complete event ("X") with
/// `ts` and `dur` in microseconds; every counter report a counter event ("C").
[[nodiscard]] std::string trace_event_json(const Recording& recording);

/// An SVG picture of `recording`: one row per track (`<g class="track">`),
/// each span a bar (`<rect class="span">`, coloured by kind, its label inside
/// where it fits and in its tooltip), a time axis above. Readable from one
/// call to thousands of tiles: bars never shrink below a hairline.
[[nodiscard]] std::string timeline_svg(const Recording& recording);

}  // namespace qel_driver
