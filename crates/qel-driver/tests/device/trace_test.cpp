// The events of a run, recorded and read back as trace-event JSON and SVG.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <qel_driver/run.hpp>
#include <qel_driver/trace.hpp>
#include <qel_simdevice/simulated_device.hpp>

#include "device_fixtures.hpp"

namespace {

using nlohmann::json;
using qel_device_test::Bytes;
using qel_driver::Span;
using qel_driver::SpanKind;
using qel_driver::TraceRecorder;

// Well above the four parallel loads, so the loading threads each have several tiles to take.
constexpr std::uint32_t TILES = 40;

/// The session application with `TILES` tiles to load, on a device that loads
/// four at a time and reports its own spans to the recorder.
struct TracedRun {
  // The device keeps a pointer to the recorder member, so this object must stay where it was
  // built.
  qel_package::Application app;
  std::unique_ptr<qel_simdevice::SimulatedDevice> device;
  TraceRecorder recorder;
  Bytes inputs;
  Bytes outputs;

  explicit TracedRun(bool handler = true) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;
    // Sizes run from 300 bytes on tile 0 to 1743 on tile 39. The loads therefore take one or two
    // packets and differ in length.
    for (std::uint32_t t = 0; t < TILES; ++t) tiles.emplace_back(t, 300 + 37 * t);
    app = qel_device_test::tiles_application(tiles);
    // Replaces what surrounds the tiles: the configuration writes, the host exchange and the entry
    // points come from the session, and only the tile list stays.
    auto session = qel_device_test::session_application();
    app.device_config_writes = session.device_config_writes;
    app.host_exchange = session.host_exchange;
    app.entry_points = session.entry_points;
    device = std::move(qel_simdevice::SimulatedDevice::create(TILES, 4096, 4).value());
    device->set_startup_mark(app.host_exchange.startup_mark);
    // The device reports to the same recorder that run() gives the driver, so both sides end up in
    // one recording.
    device->set_events(&recorder);
    const auto& call = app.host_exchange.calls[0];
    if (handler) device->set_handler(call.command, qel_simdevice::echo_handler(call));
    const auto sizes = qel_driver::call_buffer_sizes(call).value();
    inputs = qel_device_test::patterned(sizes.input_bytes, 5);
    outputs.assign(sizes.output_bytes, 0);
  }
  auto run() {
    return qel_driver::run_application(*device, app,
                                       {.call = "parallel",
                                        .entry_point = std::nullopt,
                                        .inputs = inputs,
                                        .outputs = outputs,
                                        .timeout = std::chrono::seconds(20),
                                        .events = &recorder});
  }
};

/// A trace's complete events with the name of their track, checked on the
/// way: every event names a track its metadata named, and on every track
/// the events begin in order and nest (each lies within the one it begins
/// in, or after it).
struct ReadTrace {
  // Copies of the events, each with an added "track" member holding the track's name.
  std::vector<json> spans;
  std::map<std::string, std::uint64_t> last_counter;  // name -> last total
  // Holds only tracks with at least one complete event; a track that is merely named does not
  // appear.
  std::set<std::string> tracks;
};

// Uses EXPECT throughout, because the fatal ASSERT macros need a function that returns void. A
// malformed trace thus reports its problems and still yields a result.
ReadTrace read_trace(const std::string& text) {
  ReadTrace read;
  const json trace = json::parse(text);  // throws, failing the test, when malformed
  std::map<std::pair<int, int>, std::string> names;
  // Names are gathered in a pass of their own, so a track's metadata may come after its events.
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("ph") == "M" && event.at("name") == "thread_name") {
      names[{event.at("pid"), event.at("tid")}] = event.at("args").at("name");
    }
  }
  // Per track, the begin and end of the spans that enclose the current position, outermost first.
  std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> open;
  double last_counter_ts = 0;
  for (const auto& event : trace.at("traceEvents")) {
    if (event.at("ph") == "C") {
      // Counter events must be in time order across all counters together, not merely within one
      // name.
      EXPECT_GE(event.at("ts").get<double>(), last_counter_ts) << event;
      last_counter_ts = event.at("ts").get<double>();
      const auto& args = event.at("args");
      // The event's single argument is a running total, so overwriting leaves the final one.
      read.last_counter[event.at("name")] = args.begin().value().get<std::uint64_t>();
      continue;
    }
    // Skips the metadata, which was read in the first pass.
    if (event.at("ph") != "X") continue;
    const std::pair<int, int> track{event.at("pid"), event.at("tid")};
    // Must come before the lookup below, which would insert an empty name for an unknown track.
    EXPECT_TRUE(names.contains(track)) << event;
    read.tracks.insert(names[track]);
    const double begin = event.at("ts");
    const double end = begin + event.at("dur").get<double>();
    auto& stack = open[track];
    // The top of the stack is the event read just before on this track, so this compares
    // neighbours. Take spans 0 to 10, 2 to 5 and 6 to 9: at 6 the second has ended and is popped,
    // and 9 lies within 10. A span from 6 to 12 would fail the nesting check.
    EXPECT_TRUE(stack.empty() || begin >= stack.back().first) << "out of order: " << event;
    while (!stack.empty() && begin >= stack.back().second) stack.pop_back();
    EXPECT_TRUE(stack.empty() || end <= stack.back().second) << "not nested: " << event;
    stack.emplace_back(begin, end);
    json span = event;
    span["track"] = names[track];
    read.spans.push_back(std::move(span));
  }
  return read;
}

// The category tells apart driver and device spans, and the prefix stops before the numbers that
// vary in a name.
std::size_t count(const ReadTrace& trace, std::string_view category, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(trace.spans.begin(), trace.spans.end(), [&](const json& span) {
        return span.at("cat") == category && span.at("name").get<std::string>().starts_with(prefix);
      }));
}

TEST(Trace, RunSpansMatchTheReportAndNestPerThread) {
  TracedRun run;
  const auto report = run.run();
  ASSERT_TRUE(report) << report.error().message();
  const auto trace = read_trace(qel_driver::trace_event_json(run.recorder.recording()));

  const auto& call = report->call;
  // Each span the run must hold, as often as the report says it happened.
  const std::pair<std::string_view, std::size_t> expected[] = {
      {"reset", 1},
      {"configuration", 1},
      {"tile load ", report->load.tiles.size()},
      {"attach", 1},
      {"start of command 1", 1},
      {"handshake to mark", 1},
      {"call of command 10", 1},
      {"invocation ", call.invocations},
      {"input batch ", call.input_batches},
      {"doorbell ", call.invocations},
      {"output batch ", call.output_batches},
      {"device stream of tile ", report->load.tiles.size()},
      {"device command ", call.invocations},
  };
  // Counts by name alone, so a span recorded twice fails just as a missing one does.
  for (const auto& [prefix, times] : expected) {
    const auto found = std::count_if(trace.spans.begin(), trace.spans.end(), [&](const json& s) {
      return s.at("name").get<std::string>().starts_with(prefix);
    });
    EXPECT_EQ(static_cast<std::size_t>(found), times) << prefix;
  }
  EXPECT_EQ(report->load.tiles.size(), TILES);
  // Each tile once, on a driver thread; the device's spans on its own track.
  std::set<std::uint32_t> tiles;
  for (const auto& span : trace.spans) {
    EXPECT_TRUE(span.at("args").at("ok").get<bool>()) << span;
    const std::string track = span.at("track");
    // Holds in both directions: device tracks carry only served spans, and served spans appear on
    // no driver track.
    EXPECT_EQ(track.starts_with("device"), span.at("cat") == "served") << span;
    if (span.at("name").get<std::string>().starts_with("tile load ")) {
      // The insertion fails for a tile seen before, so a tile loaded twice is caught even if the
      // total were right.
      EXPECT_TRUE(tiles.insert(span.at("args").at("tile").get<std::uint32_t>()).second) << span;
    }
  }
  EXPECT_EQ(tiles.size(), TILES);
  EXPECT_TRUE(trace.tracks.contains("driver thread 1"));
  EXPECT_TRUE(trace.tracks.contains("device"));
  // The counters end at what the report moved.
  EXPECT_EQ(trace.last_counter.at("bytes in"), call.bytes_in);
  EXPECT_EQ(trace.last_counter.at("bytes out"), call.bytes_out);
  EXPECT_EQ(trace.last_counter.at("packets"), report->load.packets());
  // Restricted to the driver's category, which leaves out spans the device served.
  EXPECT_EQ(count(trace, "call", "doorbell"), call.invocations);
}

TEST(Trace, RunThatFailsMidCallStillGivesAClosedTrace) {
  // No handler: the tiles raise an exception at the first doorbell.
  TracedRun run(/*handler=*/false);
  const auto report = run.run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().stage, qel_driver::RunStage::Call);
  // Taken once, so the JSON and the picture below describe the same recording.
  const auto recording = run.recorder.recording();
  const auto trace = read_trace(qel_driver::trace_event_json(recording));
  // The load was finished before the call failed, so all its spans are there.
  EXPECT_EQ(count(trace, "load", "tile load "), TILES);
  std::map<std::string, bool> ok;
  for (const auto& span : trace.spans) {
    // A span still open at the end would carry this argument. The failing run must close its spans
    // on the way out.
    EXPECT_FALSE(span.at("args").contains("finished")) << span;
    ok[span.at("name")] = span.at("args").at("ok");
  }
  // The failure shows on the doorbell and on the two spans around it, while the input batch that
  // was done before stays ok. There is no second invocation and no output batch, because the call
  // stops at the first error.
  EXPECT_FALSE(ok.at("call of command 10"));
  EXPECT_FALSE(ok.at("invocation 0"));
  EXPECT_FALSE(ok.at("doorbell of command 10, invocation 0"));
  EXPECT_TRUE(ok.at("input batch 0 of invocation 0"));
  EXPECT_FALSE(ok.contains("invocation 1"));
  EXPECT_EQ(count(trace, "call", "output batch "), 0U);
  const std::string svg = qel_driver::timeline_svg(recording);
  EXPECT_NE(svg.find("stroke=\"#c00000\""), std::string::npos);  // the failed spans
}

TEST(Trace, RecorderPairsSpansOnTheirOwnThreads) {
  TraceRecorder recorder;
  const qel_driver::Events events(&recorder);
  auto work = [&](std::uint32_t thread) {
    // Four threads of 200 rounds give the 800 spans of each kind and the counter total of 800
    // expected below.
    for (std::uint32_t i = 0; i < 200; ++i) {
      // Declared before the inner span and so destroyed after it, which puts the inner one at
      // depth 1.
      qel_driver::ScopedSpan outer(events, Span{.kind = SpanKind::Invocation, .id = thread});
      qel_driver::ScopedSpan inner(events, Span{.kind = SpanKind::TileLoad, .id = i});
      events.add(qel_driver::Counter::Packets, 1);
      inner.succeed();
      // On odd rounds the outer span is not marked, and the inner one must be ok regardless.
      if (i % 2 == 0) outer.succeed();
    }
  };
  {
    // The threads join when this block ends, so all their spans are closed before the recording is
    // taken.
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) threads.emplace_back(work, t);
  }
  // An open span at the time of the recording is kept, unfinished.
  recorder.begin(Span{.kind = SpanKind::Load}, qel_driver::EventClock::now());
  const auto recording = recorder.recording();
  // Four workers and the main thread, which began the open span.
  ASSERT_EQ(recording.tracks.size(), 5U);
  EXPECT_EQ(recording.count(SpanKind::TileLoad), 800U);
  EXPECT_EQ(recording.count(SpanKind::Invocation), 800U);
  std::map<std::size_t, std::set<std::uint32_t>> outer_ids;  // per track: the thread numbers seen
  for (const auto& span : recording.spans) {
    if (span.span.kind == SpanKind::Invocation) {
      outer_ids[span.track].insert(span.span.id);
      EXPECT_EQ(span.depth, 0U);
    } else if (span.span.kind == SpanKind::TileLoad) {
      EXPECT_EQ(span.depth, 1U);
      EXPECT_TRUE(span.ok);
    } else {
      // The one remaining kind is the Load span, which was begun and not ended.
      EXPECT_FALSE(span.finished);
    }
  }
  ASSERT_EQ(outer_ids.size(), 4U);
  // The outer spans carry their thread's number, so more than one number on a track would mean
  // that threads were mixed.
  for (const auto& [track, ids] : outer_ids) EXPECT_EQ(ids.size(), 1U) << track;
  ASSERT_FALSE(recording.counters.empty());
  EXPECT_EQ(recording.counters.back().total, 800U);
  // Called for its checks on order and nesting; the unfinished span has to pass them too.
  read_trace(qel_driver::trace_event_json(recording));
}

// A recorder that saw no events must still give output that a viewer can open.
TEST(Trace, EmptyRecordingIsAWellFormedTraceAndPicture) {
  const TraceRecorder recorder;
  const auto recording = recorder.recording();
  const auto trace = json::parse(qel_driver::trace_event_json(recording));
  EXPECT_EQ(trace.at("traceEvents").size(), 2U);  // the two process names
  const std::string svg = qel_driver::timeline_svg(recording);
  EXPECT_TRUE(svg.starts_with("<?xml")) << svg;
  // With no spans there is no thread to draw a track for.
  EXPECT_EQ(svg.find("class=\"track\""), std::string::npos);
}

}  // namespace
