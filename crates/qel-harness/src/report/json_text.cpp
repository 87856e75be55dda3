#include "report/json_text.hpp"

#include <charconv>
#include <cstdlib>
#include <qel_harness/format.hpp>
#include <qel_text/utf8.hpp>

namespace qel_harness::detail {

namespace {

void append_escaped_utf8(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          constexpr std::string_view HEX = "0123456789abcdef";
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  // A reader refuses a line that is not UTF-8 as a whole, so an invalid sequence anywhere
  // (a check name or an ignore reason of a hand-written table, captured output) would cost
  // every field of the event: each one becomes U+FFFD instead.
  if (qel_text::validate_utf8(text)) {
    append_escaped_utf8(out, text);
  } else {
    append_escaped_utf8(out, qel_text::to_utf8_lossy(text));
  }
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  append_json_escaped(out, text);
  out += '"';
  return out;
}

std::string json_number(double value) {
  // Longest shortest form of a double: sign, 17 digits, point, "e-308".
  constexpr std::size_t SHORTEST_MAX = 32;
  char buffer[SHORTEST_MAX];
  // Scientific form always: in fixed form the library writes every digit of a large value's
  // exact expansion (1428547813435902208), more than the shortest digits that read back.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + SHORTEST_MAX, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0";
  const std::string_view shortest(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = shortest.find('e');
  if (e == std::string_view::npos) return std::string(shortest);

  // Spread d.ddde±x into plain digits with the point moved x places.
  std::string_view mantissa = shortest.substr(0, e);
  const int exponent = std::atoi(std::string(shortest.substr(e + 1)).c_str());
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  int point = 0;  // digits before the point in the mantissa
  for (const char c : mantissa) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits += c;
    }
  }
  if (mantissa.find('.') == std::string_view::npos) point = static_cast<int>(digits.size());
  point += exponent;
  const int length = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

double seconds_of(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto rest = duration - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

}  // namespace qel_harness::detail
