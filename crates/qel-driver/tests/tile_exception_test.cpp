/*
 * Checks the sixteen kinds of tile exception: their numbers, their names, which of them count as
 * debug events, and the two ways to get a kind from a number. from_status picks the number out of
 * bits 4 to 7 of a status word and ignores the rest. from_value takes the number itself and hands
 * the byte back as an error when it is 16 or more. KINDS holds the expected rows, and its order
 * matters.
 */
#include <qel_driver/tile_exception.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qel_test_support.hpp>

namespace {

using qel_driver::TileException;

struct Kind {
  TileException kind;
  std::string_view name;
  std::string_view architecture_name;
  bool is_debug;
};

// The hardware table, written out independently of the implementation's.
const Kind KINDS[] = {
    {TileException::None, "None", "TEXCPT_NONE", false},
    {TileException::RetirementBreak, "RetirementBreak", "TEXCPT_RBRK", true},
    {TileException::PatchedBreak0, "PatchedBreak0", "TEXCPT_PBRK0", true},
    {TileException::PatchedBreak1, "PatchedBreak1", "TEXCPT_PBRK1", true},
    {TileException::BreakOnSync, "BreakOnSync", "TEXCPT_BOS", true},
    {TileException::FloatingPoint, "FloatingPoint", "TEXCPT_FP", false},
    {TileException::MemoryConflict, "MemoryConflict", "TEXCPT_CONFLICT", false},
    {TileException::InvalidExchangeConfiguration, "InvalidExchangeConfiguration", "TEXCPT_EXCONF",
     false},
    {TileException::InvalidMemoryAddress, "InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {TileException::InvalidOperand, "InvalidOperand", "TEXCPT_INVALID_OP", false},
    {TileException::InvalidProgramCounter, "InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {TileException::DataBreak, "DataBreak", "TEXCPT_DBRK", true},
    {TileException::InvalidInstruction, "InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {TileException::ExchangeError, "ExchangeError", "TEXCPT_EXERR", false},
    {TileException::MemoryError, "MemoryError", "TEXCPT_MEMERR", false},
    {TileException::InstructionBreak, "InstructionBreak", "TEXCPT_IBRK", true},
};

TEST(TileException, TableOfKinds) {
  // Stops the test when the sizes differ, so that the loop cannot index past the end of ALL.
  ASSERT_EQ(TileException::ALL.size(), std::size(KINDS));
  // The row index is also the expected number, so the rows of KINDS must stay in numeric order.
  // Row 4 is BreakOnSync, whose status word is 4 << 4 = 0x40.
  for (std::size_t v = 0; v < std::size(KINDS); ++v) {
    const Kind& k = KINDS[v];
    SCOPED_TRACE(k.name);
    EXPECT_EQ(TileException::ALL[v], k.kind);
    EXPECT_EQ(k.kind.value(), v);
    EXPECT_EQ(k.kind.debug(), k.name);
    EXPECT_EQ(k.kind.architecture_name(), k.architecture_name);
    EXPECT_EQ(k.kind.is_debug(), k.is_debug);
    EXPECT_THAT(TileException::from_value(static_cast<std::uint8_t>(v)),
                qel_test::HoldsValue(k.kind));
    EXPECT_EQ(TileException::from_status(static_cast<std::uint32_t>(v << 4)), k.kind);
  }
  // A set drops duplicates, so sixteen entries mean that no two kinds share an architecture name.
  std::set<std::string_view> names;
  for (const TileException kind : TileException::ALL) names.insert(kind.architecture_name());
  EXPECT_EQ(names.size(), 16u);
}

TEST(TileException, DecodesOnlyBitsFourToSeven) {
  struct Case {
    std::string_view name;
    std::uint32_t status;
    TileException kind;
  };
  // clang-format off
  const Case cases[] = {
      {"zero", 0x00, TileException::None},
      {"highest type", 0xF0, TileException::InstructionBreak},
      {"low bits only", 0x0F, TileException::None},
      {"every bit but the type", 0xFFFFFF0F, TileException::None},
      {"type bits only", 0x70, TileException::InvalidExchangeConfiguration},
      {"stray low bits", 0x7F, TileException::InvalidExchangeConfiguration},
      {"stray high bits", 0xABCDE170, TileException::InvalidExchangeConfiguration},
      {"every bit", 0xFFFFFFFF, TileException::InstructionBreak},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For 0xABCDE170 the low digit 0 and all digits above the 7 are dropped, which leaves 7,
    // InvalidExchangeConfiguration. Four bits give 0 to 15, so each status word maps to one of the
    // sixteen kinds.
    EXPECT_EQ(TileException::from_status(c.status), c.kind);
  }
}

TEST(TileException, CheckedConversionRejectsSixteenAndAbove) {
  EXPECT_THAT(TileException::from_value(15), qel_test::HoldsValue(TileException::InstructionBreak));
  // The loop variable is an int so that the trace prints a number; a uint8_t would be streamed as
  // a character.
  for (const int v : {16, 17, 128, 255}) {
    SCOPED_TRACE(v);
    const auto byte = static_cast<std::uint8_t>(v);
    EXPECT_THAT(TileException::from_value(byte), qel_test::HoldsError(byte));
  }
  // The outcomes compare as whole values, as an equality assertion sees them.
  EXPECT_EQ(TileException::from_value(16),
            (std::expected<TileException, std::uint8_t>(std::unexpected(std::uint8_t{16}))));
  // A refused value prints as a number too, not as the character with code 16.
  EXPECT_EQ(::testing::PrintToString(TileException::from_value(16)), "error: 16");
  EXPECT_EQ(::testing::PrintToString(TileException::BreakOnSync), "BreakOnSync");
}

TEST(TileException, IsAOneByteConstantValue) {
  // These checks run at compile time, so a failure stops the build. They also require from_status,
  // from_value, the default constructor and the comparison to be usable in constant expressions.
  static_assert(sizeof(TileException) == 1);
  static_assert(TileException::from_status(0x40) == TileException::BreakOnSync);
  // A default-constructed value is None, the kind with number 0.
  static_assert(TileException{} == TileException::None);
  static_assert(!TileException::from_value(16).has_value());
  EXPECT_NE(TileException::DataBreak, TileException::InstructionBreak);
}

}  // namespace
