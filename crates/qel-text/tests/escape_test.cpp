/*
 * Runs `escape_control` over a table of inputs that covers copied text, both escape forms and
 * malformed UTF-8.
 */
#include <qel_text/escape.hpp>

#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// `text` holds the raw bytes and `shown` the visible spelling, mostly as a raw string literal.
// Inputs with a NUL need the `sv` suffix, since a view built from a plain C string ends at the
// first NUL. Some literals are split because a hex escape would swallow following hex digits.
struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view shown;
};

// clang-format off
constexpr Case CASES[] = {
    {"empty", "", ""},
    {"plain text and backslash stay", R"(qelc 4.2.0 C:\tools "x")", R"(qelc 4.2.0 C:\tools "x")"},
    {"printable non-ASCII stays", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
    {"terminal escape sequence", "\x1b]0;owned\x07\x1b[2J", R"(\x1b]0;owned\x07\x1b[2J)"},
    {"line feed, carriage return, tab", "a\nb\rc\td", R"(a\x0ab\x0dc\x09d)"},
    {"NUL", "a\0b"sv, R"(a\x00b)"},
    {"DEL", "\x7f", R"(\x7f)"},
    {"C1 controls", "\xc2\x80\xc2\x9b" "1m\xc2\x9f", R"(\u{80}\u{9b}1m\u{9f})"},
    {"first character past C1 stays", "\xc2\xa0", "\xc2\xa0"},
    {"stray continuation byte", "a\x80z", R"(a\x80z)"},
    {"raw C1 byte is invalid UTF-8", "\x9b" "31m", R"(\x9b31m)"},
    {"overlong ESC", "\xc0\x9b", R"(\xc0\x9b)"},
    {"truncated sequence at the end", "ok\xe2\x82", R"(ok\xe2\x82)"},
};
// clang-format on

TEST(EscapeControl, MakesWhatATerminalActsOnVisible) {
  for (const auto& c : CASES) {
    EXPECT_EQ(qel_text::escape_control(c.text), c.shown) << c.name;
  }
}

}  // namespace
