// The trace recorder: spans paired on the thread that reported them, the
// device's spans laid into lanes, counters summed.

#include <algorithm>
#include <chrono>
#include <new>
#include <tuple>

#include <fmt/format.h>

#include <qel_driver/trace.hpp>

namespace qel_driver {
namespace {

// These two kinds are the device's spans. `recording` packs them into lanes, and every other kind
// stays on the track of the thread that reported it.
bool on_device_track(SpanKind kind) noexcept {
  return kind == SpanKind::DeviceStream || kind == SpanKind::DeviceCommand;
}

}  // namespace

std::size_t Recording::count(SpanKind kind) const noexcept {
  return static_cast<std::size_t>(std::count_if(
      spans.begin(), spans.end(), [kind](const TraceSpan& s) { return s.span.kind == kind; }));
}

// Counters are considered as well as spans, so a counter reported after the last span still
// extends the end. An empty recording gives 0.
std::int64_t Recording::end_ns() const noexcept {
  std::int64_t end = 0;
  for (const auto& span : spans) end = std::max(end, span.end_ns);
  for (const auto& counter : counters) end = std::max(end, counter.at_ns);
  return end;
}

std::string span_label(const Span& span) {
  const std::string_view kind = span_kind_name(span.kind);
  switch (span.kind) {
    case SpanKind::Reset:
    case SpanKind::Configuration:
    case SpanKind::Load:
    case SpanKind::Attach: return std::string(kind);
    case SpanKind::TileLoad:
    case SpanKind::Invocation: return fmt::format("{} {}", kind, span.id);
    case SpanKind::DeviceStream: return fmt::format("{} of tile {}", kind, span.id);
    case SpanKind::Start:
    case SpanKind::Call:
    case SpanKind::DeviceCommand: return fmt::format("{} of command {}", kind, span.id);
    case SpanKind::Handshake: return fmt::format("{} to mark {}", kind, span.id);
    case SpanKind::InputBatch:
    case SpanKind::OutputBatch:
      return fmt::format("{} {} of invocation {}", kind, span.id, span.invocation);
    case SpanKind::Doorbell:
      return fmt::format("{} of command {}, invocation {}", kind, span.id, span.invocation);
  }
  // Each case above returns, so only a value that matches none of them gets here, and it is
  // labelled by its kind name alone.
  return std::string(kind);
}

TraceRecorder::TraceRecorder() : origin_(EventClock::now()) {}

std::int64_t TraceRecorder::since_origin(EventClock::time_point at) const noexcept {
  // A time before the origin becomes 0, so no recorded time is negative. The JSON writer's split
  // into whole and fractional microseconds needs that.
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at - origin_).count(), 0);
}

std::size_t TraceRecorder::thread_index() {
  // The callers hold mutex_. The index is the size of threads_ before the new slot is added, so
  // the map's value and the slot's position agree. If adding the slot throws, the caller sets
  // overflowed_, and the entry left without a slot is never used.
  const auto [found, added] = thread_ids_.try_emplace(std::this_thread::get_id(), threads_.size());
  if (added) threads_.emplace_back();
  return found->second;
}

void TraceRecorder::begin(const Span& span, EventClock::time_point at) noexcept {
  const std::int64_t ns = since_origin(at);
  const std::lock_guard lock(mutex_);
  // After one failed allocation nothing more is recorded; what was stored before it can still be
  // read through `recording`.
  if (overflowed_) return;
  try {
    threads_[thread_index()].open.push_back(Open{.span = span, .begin_ns = ns});
    // The latest time reported by any thread, which `recording` takes as the end of spans that are
    // still open.
    last_ns_ = std::max(last_ns_, ns);
  } catch (const std::bad_alloc&) {
    overflowed_ = true;
  }
}

void TraceRecorder::end(const Span& span, EventClock::time_point at, bool ok) noexcept {
  const std::int64_t ns = since_origin(at);
  const std::lock_guard lock(mutex_);
  if (overflowed_) return;
  try {
    const std::size_t thread = thread_index();
    auto& open = threads_[thread].open;
    // Spans nest on their thread: the one that ends is the innermost open one.
    if (open.empty() || !(open.back().span == span)) return;
    // A copy, because pop_back destroys the element. The size after the pop is the number of spans
    // still enclosing this one, so an outermost span gets depth 0. An end earlier than the begin
    // is raised to it, which keeps durations from going negative.
    const Open begun = open.back();
    open.pop_back();
    closed_.push_back(Closed{.span = begun.span,
                             .thread = thread,
                             .depth = open.size(),
                             .begin_ns = begun.begin_ns,
                             .end_ns = std::max(ns, begun.begin_ns),
                             .ok = ok,
                             .finished = true});
    last_ns_ = std::max(last_ns_, ns);
  } catch (const std::bad_alloc&) {
    overflowed_ = true;
  }
}

void TraceRecorder::add(Counter counter, std::uint64_t amount, EventClock::time_point at) noexcept {
  const std::int64_t ns = since_origin(at);
  const std::lock_guard lock(mutex_);
  if (overflowed_) return;
  try {
    // The amount for now; `recording` sums in time order.
    counters_.push_back(TraceCounter{.counter = counter, .at_ns = ns, .total = amount});
    last_ns_ = std::max(last_ns_, ns);
  } catch (const std::bad_alloc&) {
    overflowed_ = true;
  }
}

// Copies the shared state under the lock and does the sorting and layout on the copies, so
// reporting threads wait only for the copying. The recorder itself is unchanged: a span open now
// can still end normally and appear finished in a later recording.
Recording TraceRecorder::recording() const {
  std::vector<Closed> spans;
  Recording recording;
  std::size_t thread_count = 0;
  {
    const std::lock_guard lock(mutex_);
    spans = closed_;
    recording.counters = counters_;
    thread_count = threads_.size();
    for (std::size_t t = 0; t < threads_.size(); ++t) {
      const auto& open = threads_[t].open;
      for (std::size_t d = 0; d < open.size(); ++d) {
        // The position in the open stack equals the depth `end` would give the span. Its end is
        // last_ns_, which is never below its begin because `begin` raised last_ns_ to at least
        // that time.
        spans.push_back(Closed{.span = open[d].span,
                               .thread = t,
                               .depth = d,
                               .begin_ns = open[d].begin_ns,
                               .end_ns = last_ns_,
                               .ok = false,
                               .finished = false});
      }
    }
  }
  // Reports of several threads reach the lock out of time order.
  std::stable_sort(recording.counters.begin(), recording.counters.end(),
                   [](const TraceCounter& a, const TraceCounter& b) { return a.at_ns < b.at_ns; });
  // Turns each amount into a running total per counter: amounts 5 and 3 at 10 ns and 20 ns become
  // 5 and 8. This depends on the time sort above. The modulo keeps the index inside the array.
  std::uint64_t totals[3] = {0, 0, 0};
  for (auto& counter : recording.counters) {
    auto& total = totals[static_cast<std::size_t>(counter.counter) % std::size(totals)];
    total += counter.total;
    counter.total = total;
  }
  // Begin first, then the longer (enclosing) span, then the outer one.
  std::sort(spans.begin(), spans.end(), [](const Closed& a, const Closed& b) {
    // The ends are swapped between the two sides so that the later end sorts first: of 0..40 and
    // 0..100, the second leads. The lane filling below relies on begins that never decrease.
    return std::tuple(a.begin_ns, b.end_ns, a.depth) < std::tuple(b.begin_ns, a.end_ns, b.depth);
  });

  // Driver threads that reported a span of their own get a track each, in
  // the order they first reported; the device's spans fill the first lane
  // free at their begin.
  std::vector<std::size_t> thread_track(thread_count, SIZE_MAX);
  // SIZE_MAX marks a thread without a driver span. The 0 only says that a track is wanted, and the
  // next loop replaces it with the real index, so the lookup for a driver span below always finds
  // one.
  for (const auto& span : spans) {
    if (!on_device_track(span.span.kind)) thread_track[span.thread] = 0;
  }
  std::size_t next = 0;
  for (std::size_t t = 0; t < thread_count; ++t) {
    if (thread_track[t] == SIZE_MAX) continue;
    // Names count from 1 after the increment: if only threads 0 and 2 have driver spans, they
    // become tracks 0 and 1, named "driver thread 1" and "driver thread 2".
    thread_track[t] = next++;
    recording.tracks.push_back(TraceTrack{.name = fmt::format("driver thread {}", next)});
  }
  std::vector<std::int64_t> lane_ends;
  recording.spans.reserve(spans.size());
  for (const auto& span : spans) {
    TraceSpan out{.span = span.span,
                  .track = 0,
                  .depth = span.depth,
                  .begin_ns = span.begin_ns,
                  .end_ns = span.end_ns,
                  .ok = span.ok,
                  .finished = span.finished};
    if (on_device_track(span.span.kind)) {
      // A lane is free when its last span ended at or before this begin. Spans 0..50, 20..60 and
      // 50..70 take lanes 0, 1 and 0.
      std::size_t lane = 0;
      while (lane < lane_ends.size() && lane_ends[lane] > span.begin_ns) ++lane;
      if (lane == lane_ends.size()) {
        lane_ends.push_back(0);
        recording.tracks.push_back(TraceTrack{
            .name = lane == 0 ? std::string("device") : fmt::format("device lane {}", lane + 1),
            .device = true});
      }
      lane_ends[lane] = span.end_ns;
      // All driver tracks were added before the first lane, and lanes are added in order, so lane
      // n is track next + n. Spans in a lane never overlap, so the nesting depth is dropped.
      out.track = next + lane;
      out.depth = 0;
    } else {
      out.track = thread_track[span.thread];
    }
    recording.spans.push_back(out);
  }
  return recording;
}

}  // namespace qel_driver
