/*
 * Turns a profile into a trace-event JSON document. Metadata events that name the process and the
 * tiles' threads go into one array first, followed by a complete event for each sample. The JSON
 * library prints the single events, while the text around them is assembled by hand to control the
 * line breaks. The clock is read once and used for all samples, so their times share one scale.
 */
#include "profile_trace.hpp"

#include <fmt/format.h>

#include <qel_package/profile_summary.hpp>

#include "records_json.hpp"

namespace qelpkg {
namespace {

/// The process every tile's thread belongs to.
constexpr int PROCESS = 1;

// Microseconds of `cycles` at `clock` hertz; one per cycle when the clock is unknown.
double microseconds(std::uint64_t cycles, std::uint64_t clock) {
  // Zero has to be caught before the division; 1500 cycles then become 1500 microseconds.
  if (clock == 0) return static_cast<double>(cycles);
  // Multiplying in long double avoids the overflow a 64-bit integer product could have. At
  // 1,000,000,000 Hz, 1500 cycles give 1.5.
  return static_cast<double>(static_cast<long double>(cycles) * 1e6L /
                             static_cast<long double>(clock));
}

// `UINT32_MAX` as `tid` means the event concerns the whole process, so the field is left out.
Json metadata(std::string_view name, std::uint32_t tid, Json args) {
  Json event = {{"ph", "M"}, {"pid", PROCESS}, {"name", name}};
  if (tid != UINT32_MAX) event["tid"] = tid;
  event["args"] = std::move(args);
  return event;
}

Json sample_event(std::uint32_t tile, const qel_package::CycleSampleRecord& sample,
                  std::uint64_t clock) {
  const auto& step = sample.step;
  const std::string kind(qel_package::step_kind_name(static_cast<std::size_t>(step.kind)));
  Json args = {{"kind", kind},
               {"step", step.id},
               {"start_cycle", sample.start_cycle},
               {"cycles", sample.cycles}};
  // Zero or empty fields are omitted, so a reader of `args` must take an absent key as not given.
  if (step.estimated_cycles != 0) args["estimated_cycles"] = step.estimated_cycles;
  if (step.source_line != 0) args["source_line"] = step.source_line;
  if (!step.tiles.empty()) args["tiles"] = step.tiles;
  // Attributes come last and fill only free names: one called "cycles" cannot replace the measured
  // count.
  for (const auto& [key, value] : step.attributes) {
    if (!key.empty() && !args.contains(key)) args[key] = value;
  }
  return {{"ph", "X"},
          {"pid", PROCESS},
          {"tid", tile},
          {"name", step.name.empty() ? kind : step.name},
          {"cat", kind},
          {"ts", microseconds(sample.start_cycle, clock)},
          {"dur", microseconds(sample.cycles, clock)},
          {"args", std::move(args)}};
}

}  // namespace

std::string profile_trace_json(const qel_package::ProfileRecord& profile) {
  const std::uint64_t clock = profile.clock_frequency;
  Json events = Json::array();
  events.push_back(
      metadata("process_name", UINT32_MAX,
               {{"name", clock == 0 ? std::string("tiles (clock unknown: one cycle shown as 1 us)")
                                    : fmt::format("tiles (clock {} Hz)", clock)}}));
  for (const auto& tile : profile.tiles) {
    events.push_back(metadata("thread_name", tile.physical_tile,
                              {{"name", fmt::format("tile {}", tile.physical_tile)}}));
    events.push_back(
        metadata("thread_sort_index", tile.physical_tile, {{"sort_index", tile.physical_tile}}));
  }
  for (const auto& tile : profile.tiles) {
    for (const auto& sample : tile.samples) {
      events.push_back(sample_event(tile.physical_tile, sample, clock));
    }
  }
  // One event per line: a profile of 1,000 tiles stays a file to read with `grep`.
  // The texts were checked to be UTF-8 when the profile was read; a stray
  // byte would be replaced rather than stop the document.
  const auto dump = [](const Json& value) {
    // An indent of -1 selects the compact form without line breaks, which the layout of one event
    // per line needs.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::string document = "{\"traceEvents\":[\n";
  for (std::size_t i = 0; i < events.size(); ++i) {
    document += dump(events[i]);
    document += i + 1 < events.size() ? ",\n" : "\n";
  }
  const Json other = {{"clock_frequency", clock}, {"total_cycles", profile.total_cycles}};
  document += "],\"displayTimeUnit\":\"ns\",\"otherData\":" + dump(other) + "}\n";
  return document;
}

}  // namespace qelpkg
