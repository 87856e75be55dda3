/*
 * Builds Cap'n Proto messages field by field and passes their bytes to summarize_profile, without
 * going through the profile writer. That makes it possible to produce input such as a foreign root
 * struct or a list of the wrong element type. The tests cover the sums per tile and step kind, the
 * refusals with their error texts, and two oddities that are accepted. Each scenario has its own
 * message builder, as a message has one root.
 */
#include <qel_package/profile_summary.hpp>

#include <cstdint>
#include <limits>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <qel_package/schema/application.capnp.h>

#include "qel_test_support.hpp"

namespace qel_package {
namespace {

using qel_test::HoldsError;

// The byte view points into the flat array, which ends with this function, so the bytes are copied
// into the vector returned.
std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& builder) {
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// Leaves the start cycle at its default of 0, so samples made this way overlap unless the caller
// sets a start as well. initStep gives the sample a new step with all other fields at their
// defaults.
void set_sample(schema::CycleSample::Builder sample, schema::StepKind kind, std::uint64_t cycles) {
  sample.setCycles(cycles);
  sample.initStep().setKind(kind);
}

TEST(ProfileSummary, SumsCyclesPerTileAndKind) {
  capnp::MallocMessageBuilder builder;
  auto profile = builder.initRoot<schema::Profile>();
  profile.setClockFrequency(1'000'000);
  profile.setTotalCycles(500);
  auto tiles = profile.initTiles(2);
  tiles[0].setPhysicalTile(4);
  auto samples = tiles[0].initSamples(3);
  set_sample(samples[0], schema::StepKind::COMPUTE, 100);
  set_sample(samples[1], schema::StepKind::EXCHANGE, 30);
  set_sample(samples[2], schema::StepKind::COMPUTE, 20);
  tiles[1].setPhysicalTile(9);
  set_sample(tiles[1].initSamples(1)[0], schema::StepKind::IDLE, 7);

  const auto summary = summarize_profile(message_bytes(builder));
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(summary->clock_frequency, 1'000'000u);
  EXPECT_EQ(summary->total_cycles, 500u);
  ASSERT_EQ(summary->tiles.size(), 2u);
  // The order is exchange, compute, synchronization, idle. Compute is 100 + 20 = 120 from two
  // samples that are not adjacent, while the sample count covers all kinds.
  EXPECT_EQ(summary->tiles[0],
            (TileCycles{.physical_tile = 4, .cycles = {30, 120, 0, 0}, .samples = 3}));
  EXPECT_EQ(summary->tiles[1],
            (TileCycles{.physical_tile = 9, .cycles = {0, 0, 0, 7}, .samples = 1}));
  EXPECT_EQ(step_kind_name(2), "synchronization");
  // The valid kinds end just below the count, so the count itself is the first number without a
  // name.
  EXPECT_EQ(step_kind_name(STEP_KIND_COUNT), "");
}

TEST(ProfileSummary, RefusesUnknownKindsOverflowAndGarbage) {
  {
    SCOPED_TRACE("cycles beyond 64 bits");
    capnp::MallocMessageBuilder builder;
    auto profile = builder.initRoot<schema::Profile>();
    // The total is at its maximum so that each sample alone fits into the run. Only the sum, the
    // maximum plus 1, goes beyond 64 bits.
    profile.setTotalCycles(std::numeric_limits<std::uint64_t>::max());
    auto samples = profile.initTiles(1)[0].initSamples(2);
    set_sample(samples[0], schema::StepKind::IDLE, std::numeric_limits<std::uint64_t>::max());
    set_sample(samples[1], schema::StepKind::IDLE, 1);
    EXPECT_THAT(summarize_profile(message_bytes(builder)),
                qel_test::HoldsErrorContaining("idle cycles of tile 0 exceed 64 bits"));
  }
  {
    SCOPED_TRACE("step kind outside the schema");
    capnp::MallocMessageBuilder builder;
    auto sample = builder.initRoot<schema::Profile>().initTiles(1)[0].initSamples(1)[0];
    set_sample(sample, static_cast<schema::StepKind>(6), 1);
    EXPECT_THAT(summarize_profile(message_bytes(builder)),
                HoldsError(PackageError(NotInSchema{6})));
  }
  {
    SCOPED_TRACE("not a message");
    // 24 bytes are three whole Cap'n Proto words, so it is the content that is refused and not an
    // odd length. Empty input has an error of its own, checked next.
    const std::vector<std::uint8_t> bytes(24, 0xff);
    EXPECT_THAT(summarize_profile(bytes), qel_test::HoldsErrorContaining("Capnp"));
    EXPECT_THAT(summarize_profile({}),
                qel_test::HoldsErrorContaining("the profile message is empty"));
  }
}

// Messages that decode, but are not profiles or contradict themselves.
TEST(ProfileSummary, RefusesWhatIsNotAProfile) {
  // Serializes the builder anew on each call, so one message can be checked for several parts of
  // the same error text.
  const auto refused = [](capnp::MessageBuilder& builder, const char* text) {
    EXPECT_THAT(summarize_profile(message_bytes(builder)), qel_test::HoldsErrorContaining(text));
  };
  {
    SCOPED_TRACE("an application package's root");
    capnp::MallocMessageBuilder builder;
    // Cap'n Proto messages do not carry the type of their root, so a package can only be told from
    // a profile by the shape of its root struct.
    auto app = builder.initRoot<schema::Application>();
    app.setCompilerVersion("qelc 4.2.0");
    app.initTiles(18);
    refused(builder, "the root struct has");
    refused(builder, "not a profile message");
  }
  {
    SCOPED_TRACE("tiles that are a list of numbers");
    capnp::MallocMessageBuilder builder;
    capnp::AnyStruct::Builder root = builder.initRoot<schema::Profile>();
    // Pointer 0 of the root is the tile list. Cap'n Proto lets a list of numbers be read as a list
    // of structs, so without a check of the element shape this would pass as three tiles. A 64-bit
    // number counts as one data word and no pointer, which are the figures in the error.
    root.getPointerSection()[0].initAs<capnp::List<std::uint64_t>>(3);
    refused(builder, "tile 0 has 1 data words and 0 pointers where a profile's has 1 and 1");
  }
  {
    SCOPED_TRACE("a tile listed twice");
    capnp::MallocMessageBuilder builder;
    auto tiles = builder.initRoot<schema::Profile>().initTiles(3);
    // The two entries for tile 2 have another tile between them, so comparing neighbours would not
    // find the repeat.
    tiles[0].setPhysicalTile(2);
    tiles[1].setPhysicalTile(4);
    tiles[2].setPhysicalTile(2);
    refused(builder, "tile 2 is listed twice");
  }
  {
    SCOPED_TRACE("a sample that ends after the run");
    capnp::MallocMessageBuilder builder;
    auto profile = builder.initRoot<schema::Profile>();
    profile.setTotalCycles(100);
    auto tile = profile.initTiles(1)[0];
    tile.setPhysicalTile(3);
    auto samples = tile.initSamples(2);
    // Runs from 0 to 100 and ends exactly with the run, which is allowed. The next sample would
    // end at 95 + 10 = 105, so the error has to name sample 1.
    set_sample(samples[0], schema::StepKind::COMPUTE, 100);
    set_sample(samples[1], schema::StepKind::IDLE, 10);
    samples[1].setStartCycle(95);
    refused(builder,
            "sample 1 of tile 3 runs from cycle 95 for 10 cycles, past the run's total of 100");
  }
  {
    SCOPED_TRACE("a sample whose end is beyond 64 bits");
    capnp::MallocMessageBuilder builder;
    auto profile = builder.initRoot<schema::Profile>();
    profile.setTotalCycles(std::numeric_limits<std::uint64_t>::max());
    auto sample = profile.initTiles(1)[0].initSamples(1)[0];
    set_sample(sample, schema::StepKind::COMPUTE, 2);
    // The start is 2^64 - 2, and adding the 2 cycles wraps to 0. The end has to be checked without
    // that wrap to be found past the total.
    sample.setStartCycle(std::numeric_limits<std::uint64_t>::max() - 1);
    refused(builder, "past the run's total");
  }
}

// Overlapping samples are the tool's to warn about, and a step never set is the default step.
TEST(ProfileSummary, AcceptsOverlappingSamplesAndUnsetSteps) {
  capnp::MallocMessageBuilder builder;
  auto profile = builder.initRoot<schema::Profile>();
  profile.setTotalCycles(10);
  auto samples = profile.initTiles(1)[0].initSamples(3);
  // Two samples cover the same cycles 0 to 10, so the tile's compute sum of 20 is larger than the
  // run's total of 10. Only the end of each sample is held against the total, not the sum.
  set_sample(samples[0], schema::StepKind::COMPUTE, 10);
  set_sample(samples[1], schema::StepKind::COMPUTE, 10);
  // No step is set here, so its kind reads as the default, exchange, and the 4 cycles are counted
  // there.
  samples[2].setCycles(4);
  const auto summary = summarize_profile(message_bytes(builder));
  ASSERT_TRUE(summary.has_value()) << summary.error().debug();
  EXPECT_EQ(summary->tiles.at(0).cycles, (std::array<std::uint64_t, STEP_KIND_COUNT>{4, 20, 0, 0}));
}

}  // namespace
}  // namespace qel_package
