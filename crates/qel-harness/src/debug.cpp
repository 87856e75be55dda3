#include <qel_harness/debug.hpp>

#include <cmath>
#include <string>

#include "report/json_text.hpp"

namespace qel_harness::debug_detail {

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

std::string render_char(char32_t c) {
  // Borrow the string escapes, then trade the escaped double quote for an escaped single one.
  if (c == U'\'') return "'\\''";
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16).ptr;
    return "'\\u{" + std::string(buf, end) + "}'";
  }
  std::string one;
  append_utf8(one, c);
  std::string text = qel_text::quoted(one);
  std::string_view inner(text);
  inner = inner.substr(1, inner.size() - 2);
  if (inner == "\\\"") inner = "\"";
  return "'" + std::string(inner) + "'";
}

std::string render_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The report's number form, which has the same rule, plus the point of a whole number.
  std::string text = detail::json_number(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace qel_harness::debug_detail
