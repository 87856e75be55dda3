/*
 * Splits the input into UTF-8 decoding steps and decides for each step whether its bytes are
 * copied or spelled out as an escape. A step covers at least one byte, so the loop moves forward
 * on malformed input too.
 */
#include <qel_text/escape.hpp>

#include <cstdint>

#include "detail/utf8_step.hpp"

namespace qel_text {
namespace {

// Writes two digits, zero-padded, so a line feed gives `\x0a`. Only the low eight bits of `value`
// are used, so callers must stay below 0x100.
void append_escape(std::string& out, std::string_view prefix, std::uint32_t value,
                   std::string_view suffix) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  out += prefix;
  out += DIGITS[(value >> 4) & 0xFu];
  out += DIGITS[value & 0xFu];
  out += suffix;
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const detail::Utf8Step step = detail::decode_utf8_step(text.substr(at));
    if (step.status != detail::Utf8Step::Status::Valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        append_escape(out, "\\x", static_cast<std::uint8_t>(text[at + i]), "");
      }
    } else if (step.code_point < 0x20 || step.code_point == 0x7F) {
      append_escape(out, "\\x", static_cast<std::uint32_t>(step.code_point), "");
    } else if (step.code_point >= 0x80 && step.code_point <= 0x9F) {
      append_escape(out, "\\u{", static_cast<std::uint32_t>(step.code_point), "}");
    } else {
      out.append(text.substr(at, step.length));
    }
    at += step.length;
  }
  return out;
}

}  // namespace qel_text
