/*
 * Feeds the same inputs to validation and lossy decoding, so each table row fixes both the
 * reported fault and the replaced text. A sweep over byte combinations then uses validation to
 * check the lossy output, and the last test fixes the wording of both error renderings.
 */
#include <qel_text/utf8.hpp>

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using qel_text::Utf8Error;

// `error` describes the first fault only, while `lossy` reflects all of them: E0 80 80 reports one
// byte at offset 0 but yields three replacements, because the two bytes left over are strays.
struct Case {
  std::string_view name;
  std::string_view bytes;
  std::optional<Utf8Error> error;  // empty when valid
  std::string_view lossy;
};

// Shorthands for the two kinds of fault, told apart by whether a length is present.
Utf8Error invalid(std::size_t at, std::uint8_t len) { return {at, len}; }
Utf8Error incomplete(std::size_t at) { return {at, std::nullopt}; }

// clang-format off
const Case CASES[] = {
    {"empty", "", std::nullopt, ""},
    {"ASCII", "tile", std::nullopt, "tile"},
    {"every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt,
     "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"largest code point", "\xf4\x8f\xbf\xbf", std::nullopt, "\xf4\x8f\xbf\xbf"},
    {"stray continuation", "ab\x80", invalid(2, 1), "ab\xef\xbf\xbd"},
    {"lead byte C0", "\xc0\x80", invalid(0, 1), "\xef\xbf\xbd\xef\xbf\xbd"},
    {"lead byte F5", "\xf5\x80\x80\x80", invalid(0, 1),
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"overlong three bytes", "\xe0\x80\x80", invalid(0, 1),
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "x\xed\xa0\x80", invalid(1, 1), "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", invalid(0, 1),
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"two-byte prefix then ASCII", "\xe2\x82z", invalid(0, 2), "\xef\xbf\xbdz"},
    {"three-byte prefix then ASCII", "\xf0\x9f\x98z", invalid(0, 3), "\xef\xbf\xbdz"},
    {"cut off after one byte", "ok\xe2", incomplete(2), "ok\xef\xbf\xbd"},
    {"cut off after three bytes", "\xf0\x9f\x98", incomplete(0), "\xef\xbf\xbd"},
    {"error before an incomplete tail", "\x80\xe2", invalid(0, 1),
     "\xef\xbf\xbd\xef\xbf\xbd"},
};
// clang-format on

TEST(Utf8, ValidatesAndReplacesMaximalSubparts) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const auto result = qel_text::validate_utf8(c.bytes);
    if (c.error) {
      // Must be an ASSERT: it leaves the test on failure, and the next line may call `error()`
      // only when there is no value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().debug();
    } else {
      // The streamed text is evaluated only when the check fails, which is exactly when `error()`
      // exists.
      EXPECT_TRUE(result.has_value()) << result.error().debug();
    }
    EXPECT_EQ(qel_text::to_utf8_lossy(c.bytes), c.lossy);
  }
}

// Covers every first byte with every seventh second byte. The fixed last byte BF is a continuation
// byte, so some inputs form whole sequences, such as E1 8C BF, while others break at different
// places.
TEST(Utf8, LossyOutputIsAlwaysValid) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; b += 7) {
      const char pair[] = {static_cast<char>(a), static_cast<char>(b), '\xbf'};
      // The length is passed explicitly because the array has no terminator and may contain NUL
      // bytes.
      EXPECT_TRUE(qel_text::validate_utf8(qel_text::to_utf8_lossy({pair, 3})).has_value());
    }
  }
}

// Lengths 1 and 2 are both tried because the message switches between "byte" and "bytes".
TEST(Utf8Error, Renders) {
  EXPECT_EQ(invalid(3, 1).debug(), "Utf8Error { valid_up_to: 3, error_len: Some(1) }");
  EXPECT_EQ(incomplete(0).debug(), "Utf8Error { valid_up_to: 0, error_len: None }");
  EXPECT_EQ(invalid(3, 2).message(), "invalid UTF-8 sequence of 2 bytes at byte 3");
  EXPECT_EQ(invalid(3, 1).message(), "invalid UTF-8 sequence of 1 byte at byte 3");
  EXPECT_EQ(incomplete(7).message(), "incomplete UTF-8 sequence at byte 7");
}

}  // namespace
