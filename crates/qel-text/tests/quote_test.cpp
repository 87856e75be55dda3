/*
 * Compares quoted renderings with a table of cases, then checks two properties the table can't
 * show: appending leaves earlier text in place, and no single byte value leaks a raw control
 * character.
 */
#include <qel_text/quote.hpp>

#include <string_view>

#include <gtest/gtest.h>

namespace {

// `rendering` includes the surrounding double quotes, so even the empty text expects two
// characters.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view rendering;
};

using namespace std::string_view_literals;

// clang-format off
constexpr Case CASES[] = {
    {"empty", "", R"("")"},
    {"plain text", "cannot frame empty tile image", R"("cannot frame empty tile image")"},
    {"double quote", R"(say "hi")", R"("say \"hi\"")"},
    {"backslash", R"(a\b)", R"("a\\b")"},
    {"single quote stays", "it's", R"("it's")"},
    {"line feed", "a\nb", R"("a\nb")"},
    {"carriage return", "a\rb", R"("a\rb")"},
    {"tab", "a\tb", R"("a\tb")"},
    {"NUL", "a\0b"sv, R"("a\0b")"},
    {"other C0 control", "\x1b[0m", R"("\u{1b}[0m")"},
    {"unit separator", "\x1f", R"("\u{1f}")"},
    {"DEL", "\x7f", R"("\u{7f}")"},
    {"C1 control", "\xc2\x85", R"("\u{85}")"},
    {"no-break space", "\xc2\xa0", R"("\u{a0}")"},
    {"zero-width space", "\xe2\x80\x8b", R"("\u{200b}")"},
    {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
    {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
    {"noncharacter", "\xef\xbf\xbf", R"("\u{ffff}")"},
    {"private use plane", "\xf4\x8f\xbf\xbd", R"("\u{10fffd}")"},
    {"printable non-ASCII", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"stray continuation byte", "a\x80z", R"("a\x{80}z")"},
    {"invalid lead byte", "\xff", R"("\x{ff}")"},
    {"truncated sequence mid-text", "\xe2\x82z", R"("\x{e2}\x{82}z")"},
    {"truncated sequence at end", "a\xf0\x9f\x98", R"("a\x{f0}\x{9f}\x{98}")"},
    {"surrogate", "\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},
    {"overlong slash", "\xc0\xaf", R"("\x{c0}\x{af}")"},
};
// clang-format on

TEST(Quoted, RendersEveryEscapeRule) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel_text::quoted(c.text), c.rendering);
  }
}

// The buffer starts non-empty, so an implementation that assigned instead of appending would lose
// `Invalid(`. The real line feed in the input must come out as a backslash and an `n`.
TEST(Quoted, AppendKeepsWhatIsThere) {
  std::string out = "Invalid(";
  qel_text::append_quoted(out, "line one\nline \"two\"");
  out += ')';
  EXPECT_EQ(out, R"(Invalid("line one\nline \"two\""))");
}

// Bytes from 0x80 up are no complete character on their own, so they take the `\x{hex}` path;
// those below 0x80 are valid ASCII and take the other branches.
TEST(Quoted, EveryByteValueRendersOnOneLineWithoutRawControls) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    // The explicit length of 1 keeps the NUL byte in the input and avoids reading past the single
    // `char`.
    const std::string out = qel_text::quoted(std::string_view(&byte, 1));
    for (const char ch : out) {
      // Where `char` is signed, a byte from 0x80 up would be negative and fail the range check
      // without this conversion.
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u != 0x7f) << "raw control byte in " << out;
    }
  }
}

}  // namespace
