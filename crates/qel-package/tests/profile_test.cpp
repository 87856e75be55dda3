/*
 * Checks read_step_kind on kinds known and unknown to the schema, and the defaults a sample shows
 * when its step was never set. Kinds are written as raw numbers into the struct's data section,
 * because a reader must cope with numbers that its own enum does not name.
 */
#include <qel_package/profile.hpp>

#include <cstdint>
#include <cstring>

#include <capnp/any.h>
#include <capnp/message.h>

#include "qel_test_support.hpp"

namespace qel_package {
namespace {

using qel_test::HoldsError;
using qel_test::HoldsValue;

// Stores `value` in the 16-bit kind field (bits 32..47 of the first data
// word), as a writer with a newer schema would.
void store_kind(schema::ProfileStep::Builder step, std::uint16_t value) {
  // Moving the builder moves only a handle, so the write lands in the caller's struct. Byte 4 is
  // where bit 32 begins.
  capnp::AnyStruct::Builder any(std::move(step));
  std::memcpy(any.getDataSection().begin() + 4, &value, sizeof value);
}

TEST(Profile, StepKindsReadBackAndUnknownKindIsAnError) {
  capnp::MallocMessageBuilder builder;
  auto step = builder.initRoot<schema::ProfileStep>();
  const schema::StepKind kinds[] = {schema::StepKind::EXCHANGE, schema::StepKind::COMPUTE,
                                    schema::StepKind::SYNCHRONIZATION, schema::StepKind::IDLE};
  // Ties the numbers 0 to 3 to the kinds in this order, on which the per-kind cycle arrays of the
  // summary depend.
  for (std::uint16_t value = 0; value < 4; ++value) {
    store_kind(step, value);
    EXPECT_THAT(read_step_kind(step.asReader()), HoldsValue(kinds[value]));
  }
  step.setKind(schema::StepKind::IDLE);
  step.setId(9);  // the neighbouring field keeps the offset of the kind honest
  // 4 is the first number after IDLE. The id must still be 9 afterwards, which shows that the raw
  // write stayed within the kind field.
  store_kind(step, 4);
  EXPECT_EQ(step.getId(), 9u);
  const auto unknown = read_step_kind(step.asReader());
  EXPECT_THAT(unknown, HoldsError(NotInSchema{4}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(PackageError(unknown.error()).debug(), "SchemaEnum(NotInSchema(4))");
}

TEST(Profile, UnsetStepReadsDefaults) {
  capnp::MallocMessageBuilder builder;
  auto profile = builder.initRoot<schema::Profile>();
  profile.setClockFrequency(1'330'000'000);
  auto samples = profile.initTiles(1)[0].initSamples(1);
  samples[0].setStartCycle(100);
  samples[0].setCycles(25);

  const auto sample = profile.asReader().getTiles()[0].getSamples()[0];
  EXPECT_FALSE(sample.hasStep());
  // Cap'n Proto returns a default struct for an unset pointer, so every field can be read without
  // asking hasStep first.
  const auto step = sample.getStep();
  EXPECT_EQ(step.getId(), 0u);
  EXPECT_THAT(read_step_kind(step), HoldsValue(schema::StepKind::EXCHANGE));
  EXPECT_EQ(step.getEstimatedCycles(), 0u);
  EXPECT_EQ(step.getSourceLine(), 0u);
  EXPECT_EQ(step.getName(), "");
  EXPECT_EQ(step.getTiles().size(), 0u);
  EXPECT_EQ(step.getAttributes().size(), 0u);
  EXPECT_EQ(sample.getCycles(), 25u);
}

}  // namespace
}  // namespace qel_package
