/*
 * Writes profiles to disk and checks that they come back unchanged, that the summary of the same
 * bytes adds up, and that a profile the reader would refuse leaves the directory as it was. Both
 * tests start from the same valid two-tile profile. The second spoils a new copy of it in one way
 * per case, then tries to encode it, to write it over an existing file and to write it under a new
 * name. Its sample times are chosen so that small changes cross a limit, so the cases depend on
 * its exact numbers.
 */
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <qel_package/profile.hpp>
#include <qel_package/profile_summary.hpp>

#include "qel_test_support.hpp"
#include "temp_dir.hpp"

namespace qel_package {
namespace {

using qel_package_tests::TempDir;
using qel_test::HoldsErrorContaining;
using qel_test::HoldsValue;

// Stream buffer iterators hand over every byte, whitespace included. A file that cannot be opened
// gives an empty vector.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills in only what the cases vary; id 1 is shared by all steps, and the remaining fields are
// zero or empty until a caller sets them.
CycleSampleRecord sample(std::uint64_t start, std::uint64_t cycles, schema::StepKind kind,
                         std::string name = "step") {
  return CycleSampleRecord{.start_cycle = start,
                           .cycles = cycles,
                           .step = ProfileStepRecord{.id = 1,
                                                     .kind = kind,
                                                     .estimated_cycles = 0,
                                                     .name = std::move(name),
                                                     .tiles = {},
                                                     .attributes = {},
                                                     .source_line = 0}};
}

// The samples of tile 7 follow each other without a gap: 0 to 320, 320 to 420 and 420 to 1000. The
// last ends exactly at the total, so lowering the total by one is enough to make the profile
// invalid.
ProfileRecord two_tiles() {
  ProfileRecord profile{.clock_frequency = 1'000'000'000, .total_cycles = 1000, .tiles = {}};
  auto load = sample(0, 320, schema::StepKind::EXCHANGE, "load");
  // The tiles are deliberately not in ascending order, so a round trip that sorted them would be
  // noticed.
  load.step.tiles = {7, 2};
  // Quotes and a character of several bytes have to survive as they are.
  load.step.attributes = {{"op", "copy \"in\" → tile"}, {"", ""}};
  load.step.estimated_cycles = 300;
  load.step.source_line = 42;
  profile.tiles.push_back(TileProfileRecord{
      .physical_tile = 7,
      .samples = {load, sample(320, 100, schema::StepKind::SYNCHRONIZATION, "doorbell"),
                  sample(420, 580, schema::StepKind::COMPUTE)}});
  profile.tiles.push_back(TileProfileRecord{.physical_tile = 2, .samples = {}});
  return profile;
}

TEST(ProfileFile, WrittenProfileReadsBackWholeAndSummed) {
  const TempDir dir;
  const auto path = dir.path() / "run.profile";
  const ProfileRecord profile = two_tiles();
  ASSERT_THAT(write_profile(path, profile), HoldsValue());
  // The profile is the only entry, so writing leaves no temporary file behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"run.profile"});
  const auto bytes = file_bytes(path);
  EXPECT_THAT(read_profile(bytes), HoldsValue(profile));
  EXPECT_THAT(encode_profile(profile), HoldsValue(bytes));

  const auto summary = summarize_profile(bytes);
  ASSERT_THAT(summary, HoldsValue());
  EXPECT_EQ(summary->clock_frequency, 1'000'000'000u);
  EXPECT_EQ(summary->total_cycles, 1000u);
  ASSERT_EQ(summary->tiles.size(), 2u);
  // Cycles are indexed by step kind, in the order exchange, compute, synchronization, idle. That
  // is why the 580 compute cycles come before the 100 of the doorbell, although they ran later.
  EXPECT_EQ(summary->tiles[0],
            (TileCycles{.physical_tile = 7, .cycles = {320, 580, 100, 0}, .samples = 3}));
  EXPECT_EQ(summary->tiles[1], (TileCycles{.physical_tile = 2, .cycles = {}, .samples = 0}));

  // An empty profile is a profile too.
  ASSERT_THAT(write_profile(path, ProfileRecord{}), HoldsValue());
  // The same path held a longer profile, so this also shows that a write replaces the whole file.
  EXPECT_THAT(read_profile(file_bytes(path)), HoldsValue(ProfileRecord{}));
}

TEST(ProfileFile, WhatTheReaderRefusesIsNeverWritten) {
  struct Case {
    std::string_view name;
    void (*spoil)(ProfileRecord&);
    std::string_view error;
  };
  // clang-format off
  const Case cases[] = {
      {"tile listed twice", [](ProfileRecord& p) { p.tiles[1].physical_tile = 7; },
       "tile 7 is listed twice"},
      {"sample past the run", [](ProfileRecord& p) { p.total_cycles = 999; },
       "sample 2 of tile 7 runs from cycle 420 for 580 cycles, past the run's total of 999"},
      {"end beyond 64 bits", [](ProfileRecord& p) {
         // With the total at its maximum, only the end of the sample is at fault: 2^64 - 1 plus 1
         // wraps to 0, which a plain comparison with the total would accept.
         p.total_cycles = UINT64_MAX;
         p.tiles[1].samples = {sample(UINT64_MAX, 1, schema::StepKind::IDLE)}; },
       "sample 0 of tile 2 runs from cycle 18446744073709551615 for 1 cycles"},
      {"sum beyond 64 bits", [](ProfileRecord& p) {
         // Each sample ends at 2^63, within the total, but the two idle counts add up to 2^64, one
         // more than the sum can hold.
         p.total_cycles = UINT64_MAX;
         p.tiles[1].samples = {sample(0, std::uint64_t{1} << 63, schema::StepKind::IDLE),
                               sample(0, std::uint64_t{1} << 63, schema::StepKind::IDLE)}; },
       "the idle cycles of tile 2 exceed 64 bits"},
      {"kind outside the schema", [](ProfileRecord& p) {
         p.tiles[0].samples[1].step.kind = static_cast<schema::StepKind>(9); },
       "SchemaEnum(NotInSchema(9))"},
      {"name not UTF-8", [](ProfileRecord& p) { p.tiles[0].samples[0].step.name = "\xff"; },
       "Utf8("},
      {"attribute not UTF-8", [](ProfileRecord& p) {
         // The byte c3 opens a two-byte UTF-8 sequence, and the string ends before its second
         // byte.
         p.tiles[0].samples[0].step.attributes[0].second = "a\xc3"; },
       "Utf8("},
  };
  // clang-format on
  const TempDir dir;
  const auto path = dir.path() / "kept.profile";
  ASSERT_THAT(write_profile(path, two_tiles()), HoldsValue());
  // The bytes of the valid file, which must be the same after each refused write.
  const auto kept = file_bytes(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileRecord profile = two_tiles();
    c.spoil(profile);
    EXPECT_THAT(encode_profile(profile), HoldsErrorContaining(std::string(c.error)));
    EXPECT_THAT(write_profile(path, profile), HoldsErrorContaining(std::string(c.error)));
    EXPECT_EQ(file_bytes(path), kept) << "the old file stays";
    // With no old file to protect, a refused write must not create one either. The listing after
    // the loop checks this for all cases at once.
    EXPECT_THAT(write_profile(dir.path() / "new.profile", profile),
                HoldsErrorContaining(std::string(c.error)));
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept.profile"});
}

}  // namespace
}  // namespace qel_package
