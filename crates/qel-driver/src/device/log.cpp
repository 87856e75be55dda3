// The sink of the driver's log, the fanout of sinks and the names of events.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include <qel_driver/events.hpp>
#include <qel_driver/logging.hpp>

namespace qel_driver {
namespace {

// The logger registered under `LOGGER_NAME`, or null when there is none. The
// registry belongs to spdlog and to the application that fills it; the
// lookup is thread-safe and leaves the registry as it is.
std::shared_ptr<spdlog::logger> find_logger() { return spdlog::get(std::string(LOGGER_NAME)); }

// Notes as debug lines; spans and counters are not the log's.
class LogEvents final : public EventSink {
 public:
  void begin(const Span& /*span*/, EventClock::time_point /*at*/) noexcept override {}
  void end(const Span& /*span*/, EventClock::time_point /*at*/, bool /*ok*/) noexcept override {}
  void add(Counter /*counter*/, std::uint64_t /*amount*/,
           EventClock::time_point /*at*/) noexcept override {}
  [[nodiscard]] bool wants_notes() const noexcept override {
    try {
      const auto logger = find_logger();
      return logger != nullptr && logger->should_log(spdlog::level::debug);
    } catch (...) {
      return false;
    }
  }
  void note(std::string_view text) noexcept override {
    try {
      if (const auto logger = find_logger()) logger->debug("{}", text);
    } catch (...) {
      // A log that cannot take a line loses that line, never the driver's work.
    }
  }
};

}  // namespace

EventSink& log_events() noexcept {
  // Stateless, so sharing one is sharing nothing.
  static LogEvents sink;
  return sink;
}

EventFanout::EventFanout(std::vector<EventSink*> sinks) : sinks_(std::move(sinks)) {
  std::erase(sinks_, nullptr);
}

void EventFanout::begin(const Span& span, EventClock::time_point at) noexcept {
  for (EventSink* sink : sinks_) sink->begin(span, at);
}

void EventFanout::end(const Span& span, EventClock::time_point at, bool ok) noexcept {
  for (EventSink* sink : sinks_) sink->end(span, at, ok);
}

void EventFanout::add(Counter counter, std::uint64_t amount, EventClock::time_point at) noexcept {
  for (EventSink* sink : sinks_) sink->add(counter, amount, at);
}

bool EventFanout::wants_notes() const noexcept {
  for (const EventSink* sink : sinks_) {
    if (sink->wants_notes()) return true;
  }
  return false;
}

void EventFanout::note(std::string_view text) noexcept {
  for (EventSink* sink : sinks_) {
    if (sink->wants_notes()) sink->note(text);
  }
}

std::string_view span_kind_name(SpanKind kind) noexcept {
  switch (kind) {
    case SpanKind::Reset: return "reset";
    case SpanKind::Configuration: return "configuration";
    case SpanKind::Load: return "load";
    case SpanKind::TileLoad: return "tile load";
    case SpanKind::Attach: return "attach";
    case SpanKind::Start: return "start";
    case SpanKind::Handshake: return "handshake";
    case SpanKind::Call: return "call";
    case SpanKind::Invocation: return "invocation";
    case SpanKind::InputBatch: return "input batch";
    case SpanKind::Doorbell: return "doorbell";
    case SpanKind::OutputBatch: return "output batch";
    case SpanKind::DeviceStream: return "device stream";
    case SpanKind::DeviceCommand: return "device command";
  }
  return "span";
}

std::string_view counter_name(Counter counter) noexcept {
  switch (counter) {
    case Counter::BytesIn: return "bytes in";
    case Counter::BytesOut: return "bytes out";
    case Counter::Packets: return "packets";
  }
  return "counter";
}

}  // namespace qel_driver
