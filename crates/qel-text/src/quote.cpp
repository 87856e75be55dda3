#include <qel_text/quote.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "detail/utf8_step.hpp"

namespace qel_text {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// Code points that render as \u{...}: controls, format characters, line and
// paragraph separators, spaces other than U+0020, private use areas and
// noncharacters. Sorted and disjoint; the per-plane noncharacters
// U+xFFFE/U+xFFFF are tested separately. Unassigned code points are not
// listed: telling them apart needs the full character database.
// clang-format off
constexpr CodePointRange NON_PRINTABLE[] = {
    {0x0000, 0x001F},    // C0 controls
    {0x007F, 0x00A0},    // DEL, C1 controls, no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200F},    // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},    // separators, embedding controls, narrow no-break space
    {0x205F, 0x2064},    // medium space, word joiner, invisible operators
    {0x2066, 0x206F},    // isolates and deprecated format characters
    {0x3000, 0x3000},    // ideographic space
    {0xD800, 0xF8FF},    // surrogates (never decoded) and private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation controls
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag characters
    {0xF0000, 0xFFFFD},  // supplementary private use area A
    {0x100000, 0x10FFFD},  // supplementary private use area B
};
// clang-format on
static_assert(std::is_sorted(std::begin(NON_PRINTABLE), std::end(NON_PRINTABLE),
                             [](const CodePointRange& a, const CodePointRange& b) {
                               return a.last < b.first;
                             }));

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if ((c & 0xFFFEu) == 0xFFFEu) return false;  // U+xFFFE and U+xFFFF of every plane
  const auto* it =
      std::upper_bound(std::begin(NON_PRINTABLE), std::end(NON_PRINTABLE), c,
                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  if (it == std::begin(NON_PRINTABLE)) return true;
  --it;
  return c > it->last;
}

void append_hex_escape(std::string& out, char marker, std::uint32_t value) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = DIGITS[value & 0xFu];
    value >>= 4;
  } while (value != 0);
  out += '\\';
  out += marker;
  out += '{';
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const detail::Utf8Step step = detail::decode_utf8_step(text.substr(at));
    if (step.status != detail::Utf8Step::Status::Valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        append_hex_escape(out, 'x', static_cast<std::uint8_t>(text[at + i]));
      }
      at += step.length;
      continue;
    }
    const char32_t c = step.code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          out.append(text.substr(at, step.length));
        } else {
          append_hex_escape(out, 'u', static_cast<std::uint32_t>(c));
        }
        break;
    }
    at += step.length;
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace qel_text
