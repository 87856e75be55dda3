/*
 * Turns per-tile cycle totals into a timeline of samples. A first pass over the tiles finds when
 * the slowest load ends, and a second lays each tile's other steps end to end from that moment.
 * The totals hold no times of their own, so the start cycles follow from this layout and from the
 * order of the `Step` values.
 */
#include "device_profile.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace qelpkg {
namespace {

using qel_simdevice::Step;

// `a + b`, or the largest count when that overflows: a run that long makes
// a profile the writer refuses, naming the sample.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The cast is right only while both enums number their kinds alike; change them together.
qel_package::schema::StepKind schema_kind(qel_simdevice::StepKind kind) {
  // The device's kinds carry the values of the schema's.
  return static_cast<qel_package::schema::StepKind>(kind);
}

// What the cost model charges for `step`, for people reading the profile.
std::string rate(Step step) {
  switch (step) {
    case Step::Load:
      return fmt::format("{} load packet bytes per cycle", qel_simdevice::LOAD_BYTES_PER_CYCLE);
    case Step::Doorbell:
      return fmt::format("{} cycles per doorbell", qel_simdevice::DOORBELL_CYCLES);
    case Step::HostTransfer:
      return fmt::format("{} cycle{} per host byte", qel_simdevice::HOST_CYCLES_PER_BYTE,
                         qel_simdevice::HOST_CYCLES_PER_BYTE == 1 ? "" : "s");
  }
  // Reached only by a value outside the enum.
  return {};
}

}  // namespace

qel_package::ProfileRecord device_profile(const qel_simdevice::CycleCounts& counts) {
  constexpr auto LOAD = static_cast<std::size_t>(Step::Load);
  std::uint64_t calls_begin = 0;
  for (const auto& tile : counts.tiles) calls_begin = std::max(calls_begin, tile.cycles[LOAD]);

  qel_package::ProfileRecord profile{
      .clock_frequency = counts.clock_hz, .total_cycles = 0, .tiles = {}};
  for (const auto& tile : counts.tiles) {
    qel_package::TileProfileRecord record{.physical_tile = tile.tile, .samples = {}};
    std::uint64_t at = calls_begin;
    for (std::size_t s = 0; s < qel_simdevice::STEP_COUNT; ++s) {
      const auto step = static_cast<Step>(s);
      const std::uint64_t cycles = tile.cycles[s];
      // A step without cycles gets no sample and doesn't move `at`.
      if (cycles == 0) continue;
      // With loads of 30 and 50 cycles, `calls_begin` is 50. The first tile, with 20 doorbell and
      // 5 transfer cycles, gets samples starting at 0, 50 and 70, and ends at 75.
      const std::uint64_t start = step == Step::Load ? 0 : at;
      if (step != Step::Load) at = add(at, cycles);
      record.samples.push_back(qel_package::CycleSampleRecord{
          .start_cycle = start,
          .cycles = cycles,
          .step =
              qel_package::ProfileStepRecord{.id = static_cast<std::uint32_t>(s),
                                             .kind = schema_kind(qel_simdevice::step_kind(step)),
                                             .estimated_cycles = 0,
                                             .name = std::string(qel_simdevice::step_name(step)),
                                             .tiles = {tile.tile},
                                             .attributes = {{"cost", rate(step)}},
                                             .source_line = 0}});
      // The run lasts as long as its latest sample on any tile, not the sum over tiles.
      profile.total_cycles = std::max(profile.total_cycles, add(start, cycles));
    }
    if (!record.samples.empty()) profile.tiles.push_back(std::move(record));
  }
  return profile;
}

}  // namespace qelpkg
