// UTF-8 validation and lossy decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel_text {

/// Where a byte string stops being valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes of valid UTF-8 before the fault
  std::optional<std::uint8_t>
      error_len;  // length of the invalid sequence; empty when the input ended inside a sequence

  /// `Utf8Error { valid_up_to: 3, error_len: Some(1) }` (or `error_len: None`).
  [[nodiscard]] std::string debug() const;
  /// One sentence for people: where the invalid sequence starts.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

/// Succeeds when `bytes` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);

/// Copies `bytes`, replacing each maximal invalid sequence by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

}  // namespace qel_text
