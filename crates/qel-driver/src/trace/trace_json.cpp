// The trace-event JSON of a recording, written by hand: every text in it is
// escaped as a JSON string, every time exact to the nanosecond.

#include <string>

#include <fmt/format.h>

#include <qel_driver/trace.hpp>

namespace qel_driver {
namespace {

// Trace viewers group threads by process id, so these two values keep driver threads and device
// lanes in separate groups.
constexpr int DRIVER_PID = 1;
constexpr int DEVICE_PID = 2;

// `text` as a JSON string: quotes, backslashes and controls escaped.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Nanoseconds as microseconds with three decimals, exactly.
std::string microseconds(std::int64_t ns) { return fmt::format("{}.{:03}", ns / 1000, ns % 1000); }

std::string_view category(SpanKind kind) {
  switch (kind) {
    case SpanKind::Reset:
    case SpanKind::Configuration: return "device";
    case SpanKind::Load:
    case SpanKind::TileLoad: return "load";
    case SpanKind::Attach:
    case SpanKind::Start:
    case SpanKind::Handshake: return "session";
    case SpanKind::Call:
    case SpanKind::Invocation:
    case SpanKind::InputBatch:
    case SpanKind::Doorbell:
    case SpanKind::OutputBatch: return "call";
    case SpanKind::DeviceStream:
    case SpanKind::DeviceCommand: return "served";
  }
  // Only a value that matches no case above gets here.
  return "span";
}

// The numbers of a span by what they mean.
std::string span_args(const TraceSpan& trace) {
  const Span& span = trace.span;
  // Each numbered case ends its text with a comma because "ok" always follows. Input batch 2 of
  // invocation 7 that succeeded gives "batch":2,"invocation":7,"ok":true.
  std::string args;
  switch (span.kind) {
    case SpanKind::TileLoad:
    case SpanKind::DeviceStream: args = fmt::format("\"tile\":{},", span.id); break;
    case SpanKind::Invocation: args = fmt::format("\"invocation\":{},", span.id); break;
    case SpanKind::InputBatch:
    case SpanKind::OutputBatch:
      args = fmt::format("\"batch\":{},\"invocation\":{},", span.id, span.invocation);
      break;
    case SpanKind::Doorbell:
      args = fmt::format("\"command\":{},\"invocation\":{},", span.id, span.invocation);
      break;
    case SpanKind::Start:
    case SpanKind::Call:
    case SpanKind::DeviceCommand: args = fmt::format("\"command\":{},", span.id); break;
    case SpanKind::Handshake: args = fmt::format("\"mark\":{},", span.id); break;
    // Reset, configuration, load and attach spans come here and carry no number, just as their
    // labels show none.
    default: break;
  }
  args += fmt::format("\"ok\":{}", trace.ok ? "true" : "false");
  // Written only when false. `recording` also sets ok to false on a span that is still open, so
  // this key is what tells it from one that ended in failure.
  if (!trace.finished) args += ",\"finished\":false";
  return args;
}

std::string_view counter_key(Counter counter) {
  return counter == Counter::Packets ? "packets" : "bytes";
}

}  // namespace

// Writes the names of processes and tracks first, then the spans, then the counters. Spans find
// their process and thread through the ids filled in while the tracks are named, so the track loop
// must come before the span loop.
std::string trace_event_json(const Recording& recording) {
  std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
  bool first = true;
  // The separator goes before every event but the first, since JSON allows no comma after the last
  // element.
  auto event = [&](const std::string& text) {
    if (!first) out += ",\n";
    first = false;
    out += text;
  };
  event(fmt::format(
      R"({{"ph":"M","pid":{},"tid":0,"name":"process_name","args":{{"name":"qel driver"}}}})",
      DRIVER_PID));
  event(fmt::format(
      R"({{"ph":"M","pid":{},"tid":0,"name":"process_name","args":{{"name":"device"}}}})",
      DEVICE_PID));
  // Track i is thread i + 1 of its process; the device's lanes count from 1 too.
  std::vector<std::pair<int, std::size_t>> ids(recording.tracks.size());
  std::size_t driver_threads = 0;
  std::size_t lanes = 0;
  for (std::size_t i = 0; i < recording.tracks.size(); ++i) {
    const auto& track = recording.tracks[i];
    // Each process has its own count: tracks driver, driver, device become (1, 1), (1, 2) and (2,
    // 1). Counting from 1 keeps clear of thread 0, which the process names use.
    ids[i] =
        track.device ? std::pair{DEVICE_PID, ++lanes} : std::pair{DRIVER_PID, ++driver_threads};
    event(fmt::format(R"({{"ph":"M","pid":{},"tid":{},"name":"thread_name","args":{{"name":{}}}}})",
                      ids[i].first, ids[i].second, json_string(track.name)));
    // The sort index is the position in the recording, so a viewer that honours it shows the
    // tracks in the recording's order.
    event(fmt::format(
        R"({{"ph":"M","pid":{},"tid":{},"name":"thread_sort_index","args":{{"sort_index":{}}}}})",
        ids[i].first, ids[i].second, i));
  }
  for (const auto& span : recording.spans) {
    const auto [pid, tid] = ids[span.track];
    // Doubled braces are literal ones to fmt, so the last group wraps the output of span_args in
    // an object. Times are in microseconds, as the format expects: 1234567 ns is written as
    // 1234.567.
    event(fmt::format(
        R"({{"ph":"X","pid":{},"tid":{},"name":{},"cat":"{}","ts":{},"dur":{},"args":{{{}}}}})",
        pid, tid, json_string(span_label(span.span)), category(span.span.kind),
        microseconds(span.begin_ns), microseconds(span.end_ns - span.begin_ns), span_args(span)));
  }
  // The totals are already running sums in time order, so they are written as they stand. Counters
  // belong to the driver process as a whole and name no thread.
  for (const auto& counter : recording.counters) {
    event(fmt::format(R"({{"ph":"C","pid":{},"name":{},"ts":{},"args":{{"{}":{}}}}})", DRIVER_PID,
                      json_string(counter_name(counter.counter)), microseconds(counter.at_ns),
                      counter_key(counter.counter), counter.total));
  }
  out += "\n]}\n";
  return out;
}

}  // namespace qel_driver
