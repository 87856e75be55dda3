/*
 * Validation and lossy decoding walk the input with the same decoding step, so they agree on where
 * a bad sequence starts and how long it is. Validation stops at the first fault, while lossy
 * decoding replaces it and goes on.
 */
#include <qel_text/utf8.hpp>

#include <string>

#include "detail/utf8_step.hpp"

namespace qel_text {

std::string Utf8Error::debug() const {
  std::string out = "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: ";
  if (error_len) {
    out += "Some(" + std::to_string(*error_len) + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string Utf8Error::message() const {
  if (!error_len) {
    return "incomplete UTF-8 sequence at byte " + std::to_string(valid_up_to);
  }
  const char* unit = *error_len == 1 ? " byte" : " bytes";
  return "invalid UTF-8 sequence of " + std::to_string(*error_len) + unit + " at byte " +
         std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const detail::Utf8Step step = detail::decode_utf8_step(bytes.substr(at));
    if (step.status != detail::Utf8Step::Status::Valid) {
      Utf8Error error{.valid_up_to = at, .error_len = std::nullopt};
      // Only an invalid sequence gets a length, which is 1 to 3 and fits the byte. "ok" followed
      // by a lone E2 is cut off instead, and reports offset 2 with no length.
      if (step.status == detail::Utf8Step::Status::Invalid) {
        error.error_len = static_cast<std::uint8_t>(step.length);
      }
      return std::unexpected(error);
    }
    at += step.length;
  }
  return {};
}

std::string to_utf8_lossy(std::string_view bytes) {
  // U+FFFD REPLACEMENT CHARACTER, encoded.
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const detail::Utf8Step step = detail::decode_utf8_step(bytes.substr(at));
    if (step.status == detail::Utf8Step::Status::Valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      // One replacement stands for the whole step: E2 82 followed by `z` becomes a single U+FFFD
      // and `z`.
      out.append(REPLACEMENT);
    }
    at += step.length;
  }
  return out;
}

}  // namespace qel_text
