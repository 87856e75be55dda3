/*
 * Checks the exact failure texts of the assertion macros, `unwrap` and `expect`, and the expansion
 * of format strings. `failure_of` runs a body and turns the `Panic` it throws into its message, so
 * each expectation is a plain string comparison. The table test feeds it one body per case; the
 * others cover operand evaluation and placeholders.
 */
#include <qel_harness/assert.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace {

// The failure text a body stops with, or "(no failure)".
std::string failure_of(const std::function<void()>& body) {
  // Only `Panic` is caught: another exception type leaves this function and fails the test as
  // unexpected.
  try {
    body();
  } catch (const qel_harness::Panic& p) {
    return p.message();
  }
  return "(no failure)";
}

// The bodies capture the test's locals by reference, so a case must not outlive the test that
// builds it.
struct Case {
  const char* name;
  std::function<void()> body;
  std::string text;
};

TEST(Assertions, FailWithTheirTexts) {
  // 0x5a is 5 * 16 + 10 = 90, the number the vector case expects four times: bytes are printed as
  // numbers, not characters.
  const std::vector<std::uint8_t> frames(4, 0x5a);
  const std::uint32_t word = 16;
  const std::string text = "TEXCPT_";
  // clang-format off
  const std::vector<Case> cases = {
      {"boolean", [&] { QEL_ASSERT(frames[0] == 0xff); }, "assertion failed: frames[0] == 0xff"},
      {"boolean with quotes",
       [&] { QEL_ASSERT(std::string("ab").starts_with("TEXCPT_")); },
       "assertion failed: std::string(\"ab\").starts_with(\"TEXCPT_\")"},
      {"boolean with message", [&] { QEL_ASSERT(word == 17, "word was {} not {}", word, 17); },
       "word was 16 not 17"},
      {"equality", [&] { QEL_ASSERT_EQ(word, 17); },
       "assertion `left == right` failed\n  left: 16\n right: 17"},
      {"equality with message", [&] { QEL_ASSERT_EQ(word, 17u, "tile word of packet {}", 0); },
       "assertion `left == right` failed: tile word of packet 0\n  left: 16\n right: 17"},
      {"inequality", [&] { QEL_ASSERT_NE(word, 16); },
       "assertion `left != right` failed\n  left: 16\n right: 16"},
      {"inequality with message", [&] { QEL_ASSERT_NE(word, 16, "same"); },
       "assertion `left != right` failed: same\n  left: 16\n right: 16"},
      {"equality of strings", [&] { QEL_ASSERT_EQ(std::string("a\nb"), "a"); },
       "assertion `left == right` failed\n  left: \"a\\nb\"\n right: \"a\""},
      {"equality of vectors", [&] { QEL_ASSERT_EQ(frames, std::vector<std::uint8_t>{1}); },
       "assertion `left == right` failed\n  left: [90, 90, 90, 90]\n right: [1]"},
      {"equality of characters", [&] { QEL_ASSERT_EQ('a', 'b'); },
       "assertion `left == right` failed\n  left: 'a'\n right: 'b'"},
      {"equality of C strings compares their texts", [&] { QEL_ASSERT_EQ(text.c_str(), "ab"); },
       "assertion `left == right` failed\n  left: \"TEXCPT_\"\n right: \"ab\""},
      {"unwrap of an error",
       [&] { (void)qel_harness::unwrap(std::expected<int, std::string>(std::unexpect, "bad")); },
       std::string(qel_harness::UNWRAP_FAILURE) + ": \"bad\""},
      {"expect of an error",
       [&] {
         // No cast to void as in the `unwrap` case above: the expected holds `void`, so there is
         // no value to discard.
         qel_harness::expect(std::expected<void, int>(std::unexpect, 3), "the call returned an error");
       },
       "the call returned an error: 3"},
      {"passing assertions",
       [&] {
         // These share one body, so the first assertion that fails hides those after it.
         QEL_ASSERT(word == 16);
         QEL_ASSERT_EQ(word, 16);
         QEL_ASSERT_EQ(-1, -1);
         QEL_ASSERT_EQ('x', 'x');
         QEL_ASSERT_EQ(text.c_str(), "TEXCPT_");  // equal texts at different addresses
         QEL_ASSERT_NE(text.c_str(), "TEXCPT");
         QEL_ASSERT_NE(u8'x', u8'y');
         QEL_ASSERT_NE(std::uint64_t{0}, -1);  // compared by value, not after conversion
         QEL_ASSERT_EQ(qel_harness::unwrap(std::expected<int, int>(5)), 5);
       },
       "(no failure)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since every case fails on the same line below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.body), c.text);
  }
}

// The operand has a side effect: evaluated again for the message, it would print 2 instead of 1
// and leave `calls` at 2.
TEST(Assertions, EvaluateEachOperandOnce) {
  int calls = 0;
  auto next = [&] { return ++calls; };
  EXPECT_EQ(failure_of([&] { QEL_ASSERT_EQ(next(), 5); }),
            "assertion `left == right` failed\n  left: 1\n right: 5");
  EXPECT_EQ(calls, 1);
}

TEST(Format, ExpandsPlaceholders) {
  using qel_harness::format;
  // `{}` writes the text bare, while `{:?}` writes it in quotes.
  EXPECT_EQ(format("{} and {:?}", "text", "text"), "text and \"text\"");
  EXPECT_EQ(format("{{}} {}", 3), "{} 3");
  // Read from the left: `{{` gives an opening brace, `{}` gives 3, and `}}` gives a closing brace.
  EXPECT_EQ(format("{{{}}}", 3), "{3}");
  EXPECT_EQ(format("{}{}", 'c', true), "ctrue");
  EXPECT_EQ(format("no placeholder"), "no placeholder");
  // Format strings that do not fit their arguments fail to compile: see format_errors/.
}

}  // namespace
