/*
 * Compares the text that debug_string gives for a value with a literal, byte for byte. The cases
 * go from single values over strings and containers to optional and expected, and end with types
 * that bring their own debug function, as a member or as a free function beside the type. Values
 * inside a container or wrapper follow the same rules as bare ones, so a quoted string or a type's
 * own text reappears unchanged within a list, Some, Ok or Err.
 */
#include <qel_harness/debug.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct WithMember {
  int v;
  std::string debug() const { return "Member(" + std::to_string(v) + ")"; }
};

}  // namespace

namespace plug {
// Has no member to call, so debug_string reaches the free function below through
// argument-dependent lookup; that works because both stand in this namespace.
struct WithFree {
  int v;
};
std::string debug(const WithFree& w) { return "Free(" + std::to_string(w.v) + ")"; }
enum class Kind : std::uint8_t { Alpha, Beta };
std::string debug(Kind k) { return k == Kind::Alpha ? "Alpha" : "Beta"; }
}  // namespace plug

namespace {

using qel_harness::debug_string;

TEST(DebugString, RendersBuiltInValues) {
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(false), "false");
  EXPECT_EQ(debug_string(std::uint32_t{134217728}), "134217728");
  EXPECT_EQ(debug_string(-17), "-17");
  // A uint8_t is a character type to the language, so it must be told apart from char to come out
  // as a number.
  EXPECT_EQ(debug_string(std::uint8_t{255}), "255");
  // The one int64_t whose magnitude has no positive counterpart: rendering it by negating first
  // would overflow.
  EXPECT_EQ(debug_string(std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(debug_string(1.0), "1.0");
  EXPECT_EQ(debug_string(0.1), "0.1");
  // The widest doubles in plain decimal: their shortest digits, whole, padded with zeros.
  EXPECT_EQ(debug_string(-5e-324), "-0." + std::string(323, '0') + "5");
  EXPECT_EQ(debug_string(1e300), "1" + std::string(300, '0') + ".0");
  // 17 digits and 292 zeros make the 309 places of a number near 1.8e308.
  EXPECT_EQ(debug_string(-1.7976931348623157e308),
            "-17976931348623157" + std::string(292, '0') + ".0");
  EXPECT_EQ(debug_string('a'), "'a'");
  EXPECT_EQ(debug_string('\''), "'\\''");
  // The escaped quote is the one that delimits: ' within a char, " within a string.
  EXPECT_EQ(debug_string('"'), "'\"'");
  EXPECT_EQ(debug_string('\n'), "'\\n'");
}

TEST(DebugString, QuotesStrings) {
  EXPECT_EQ(debug_string(std::string("a\"b\\c\n")), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_string(std::string_view("TEXCPT_")), "\"TEXCPT_\"");
  EXPECT_EQ(debug_string("literal"), "\"literal\"");
  const char* pointer = "it's";
  EXPECT_EQ(debug_string(pointer), "\"it's\"");
}

TEST(DebugString, RendersContainers) {
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<int>{1, 2, 3}), "[1, 2, 3]");
  const std::array<std::uint8_t, 2> bytes{0x5a, 0xff};
  EXPECT_EQ(debug_string(bytes), "[90, 255]");
  EXPECT_EQ(debug_string(std::span<const std::uint8_t>(bytes)), "[90, 255]");
  EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(debug_string(std::pair<int, std::string>{1, "x"}), "(1, \"x\")");
  EXPECT_EQ(debug_string(std::tuple<int, bool, char>{1, true, 'c'}), "(1, true, 'c')");
}

TEST(DebugString, RendersOptionalAndExpected) {
  EXPECT_EQ(debug_string(std::optional<int>{}), "None");
  EXPECT_EQ(debug_string(std::optional<int>{4}), "Some(4)");
  EXPECT_EQ(debug_string(std::optional<std::string>{"s"}), "Some(\"s\")");
  using Result = std::expected<plug::Kind, std::uint8_t>;
  EXPECT_EQ(debug_string(Result{plug::Kind::Beta}), "Ok(Beta)");
  EXPECT_EQ(debug_string(Result{std::unexpect, std::uint8_t{16}}), "Err(16)");
  // With a void value there is nothing to render, so the empty pair of parentheses stands in for
  // it.
  EXPECT_EQ(debug_string(std::expected<void, std::string>{}), "Ok(())");
  EXPECT_EQ(debug_string(std::expected<void, std::string>{std::unexpect, "no"}), "Err(\"no\")");
}

TEST(DebugString, UsesTheTypesOwnRendering) {
  EXPECT_EQ(debug_string(WithMember{3}), "Member(3)");
  EXPECT_EQ(debug_string(plug::WithFree{4}), "Free(4)");
  EXPECT_EQ(debug_string(std::vector<plug::WithFree>{{1}, {2}}), "[Free(1), Free(2)]");
  EXPECT_EQ(debug_string(std::optional<WithMember>{WithMember{5}}), "Some(Member(5))");
}

}  // namespace
