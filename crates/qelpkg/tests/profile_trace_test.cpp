// A run's cycle counts as a profile, and a profile as trace events.

#include "profile_trace.hpp"
#include "device_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelpkg {
namespace {

using qel_package::schema::StepKind;

// Checks two conversions: cycle counts per tile into a profile record, and a profile record into
// trace-event JSON. Samples are flattened into tuples of name, start and length, so one
// expectation compares a tile's whole timeline. The JSON is parsed again before it is checked, so
// the tests depend on its content and not on its layout.
std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> samples_of(
    const qel_package::TileProfileRecord& tile) {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> samples;
  for (const auto& s : tile.samples) samples.emplace_back(s.step.name, s.start_cycle, s.cycles);
  return samples;
}

TEST(DeviceProfile, CallsBeginWhenTheLastLoadEnds) {
  qel_simdevice::CycleCounts counts;
  // The three counts are load, doorbell and host transfer. Tile 2 has the longest load, 96, so
  // tile 0, loaded after 64, still starts its doorbell at 96.
  counts.tiles = {{.tile = 0, .cycles = {64, 200, 10}},
                  {.tile = 1, .cycles = {0, 0, 0}},
                  {.tile = 2, .cycles = {96, 200, 0}}};
  const auto profile = device_profile(counts);
  EXPECT_EQ(profile.clock_frequency, qel_simdevice::CLOCK_HZ);
  // 96 for the longest load, 200 for the doorbell and 10 for the host transfer.
  EXPECT_EQ(profile.total_cycles, 306u);
  ASSERT_EQ(profile.tiles.size(), 2u) << "a tile that spent nothing is left out";
  EXPECT_EQ(profile.tiles[0].physical_tile, 0u);
  using Samples = decltype(samples_of(profile.tiles[0]));
  EXPECT_EQ(samples_of(profile.tiles[0]),
            (Samples{{"load", 0, 64}, {"doorbell", 96, 200}, {"host transfer", 296, 10}}));
  // With tile 1 left out, position 1 holds physical tile 2. Its host transfer of zero cycles
  // yields no sample.
  EXPECT_EQ(samples_of(profile.tiles[1]), (Samples{{"load", 0, 96}, {"doorbell", 96, 200}}));
  EXPECT_EQ(profile.tiles[0].samples[1].step.kind, StepKind::SYNCHRONIZATION);
  EXPECT_EQ(profile.tiles[0].samples[2].step.kind, StepKind::EXCHANGE);
  EXPECT_TRUE(qel_package::encode_profile(profile).has_value());

  // Counts past 64 bits make a profile the writer refuses, not a wrapped one.
  counts.tiles = {{.tile = 0, .cycles = {1, UINT64_MAX - 1, 5}}};
  // Load and doorbell together reach exactly 2^64 - 1, which still fits. The host transfer, sample
  // 2, would start there and run 5 cycles more, so the total stays at the maximum and the error
  // names that sample.
  const auto endless = device_profile(counts);
  EXPECT_EQ(endless.total_cycles, UINT64_MAX);
  const auto refused = qel_package::encode_profile(endless);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("sample 2 of tile 0"), std::string::npos)
      << refused.error().message();
}

TEST(ProfileTrace, TextsAreEscapedAndAnUnknownClockCountsCyclesAsMicroseconds) {
  // Holds a quote, a backslash, a line feed, a control byte and a two-byte UTF-8 character, which
  // must come back unchanged from the parser.
  const std::string name = "a \"quoted\" \\ name\n\x01 \xc3\xa9";
  qel_package::ProfileRecord profile{.clock_frequency = 0, .total_cycles = 90, .tiles = {}};
  profile.tiles.push_back(
      {.physical_tile = 4,
       .samples = {{.start_cycle = 10,
                    .cycles = 80,
                    .step = {.id = 3,
                             .kind = StepKind::COMPUTE,
                             .estimated_cycles = 0,
                             .name = name,
                             .tiles = {},
                             .attributes = {{"cycles", "not these"}, {"op\t", "x\"y"}},
                             .source_line = 12}}}});
  // Parsing throws on malformed JSON, so a missing escape already fails the test here.
  const auto trace = nlohmann::json::parse(profile_trace_json(profile));
  const auto& events = trace["traceEvents"];
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["args"]["name"], "tiles (clock unknown: one cycle shown as 1 us)");
  // The single sample becomes the last event; the three before it do not describe samples.
  const auto& span = events[3];
  EXPECT_EQ(span["ph"], "X");
  EXPECT_EQ(span["name"], name);
  EXPECT_EQ(span["cat"], "compute");
  EXPECT_EQ(span["tid"], 4);
  EXPECT_EQ(span["ts"], 10.0);
  EXPECT_EQ(span["dur"], 80.0);
  EXPECT_EQ(span["args"]["cycles"], 80) << "the sample's own fields win over attributes";
  EXPECT_EQ(span["args"]["op\t"], "x\"y");
  EXPECT_EQ(span["args"]["source_line"], 12);
  EXPECT_EQ(trace["otherData"]["clock_frequency"], 0);

  // A nameless step is named after its kind; at 2 GHz a cycle is half a nanosecond.
  profile.clock_frequency = 2'000'000'000;
  profile.tiles[0].samples[0].step.name.clear();
  // `auto` copies the event, so it outlives the temporary document it is taken from.
  const auto timed = nlohmann::json::parse(profile_trace_json(profile))["traceEvents"][3];
  EXPECT_EQ(timed["name"], "compute");
  // Trace times are in microseconds: 10 cycles at 2 GHz last 5 ns, or 0.005, and 80 cycles last
  // 0.04.
  EXPECT_DOUBLE_EQ(timed["ts"].get<double>(), 0.005);
  EXPECT_DOUBLE_EQ(timed["dur"].get<double>(), 0.04);
}

}  // namespace
}  // namespace qelpkg
