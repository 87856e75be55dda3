// One decoding step of UTF-8, shared by validation, lossy decoding and quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel_text::detail {

/// The outcome of decoding the sequence at the start of a byte string.
struct Utf8Step {
  enum class Status : std::uint8_t {
    Valid,       // `length` bytes encode `code_point`
    Invalid,     // the first `length` bytes (1..3) are a maximal invalid subpart
    Incomplete,  // all `length` bytes are a valid prefix cut off by the end of input
  };
  Status status;
  std::size_t length;       // always at least 1 for non-empty input
  char32_t code_point = 0;  // meaningful for Valid only
};

/// Decodes the first sequence of `bytes`, which must not be empty. The
/// accepted sequences are exactly the well-formed ones: no overlong forms, no
/// surrogates, nothing above U+10FFFF. An invalid sequence is reported with
/// the length of its maximal subpart (the longest prefix that could have
/// begun a well-formed sequence, but at least one byte).
inline Utf8Step decode_utf8_step(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {Utf8Step::Status::Valid, 1, lead};

  std::size_t length = 0;
  char32_t code_point = 0;
  // The allowed range of the second byte depends on the lead byte; every
  // later continuation byte lies in 0x80..0xBF.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong three-byte forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;   // no overlong four-byte forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {Utf8Step::Status::Invalid, 1};
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {Utf8Step::Status::Incomplete, i};
    const std::uint8_t next = byte(i);
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    if (next < low || next > high) return {Utf8Step::Status::Invalid, i};
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {Utf8Step::Status::Valid, length, code_point};
}

}  // namespace qel_text::detail
