// The assertion facility of check bodies. A failing assertion stops the check through `panic`
// with one of these texts:
//   QEL_ASSERT(cond)            "assertion failed: cond"  (the condition as written)
//   QEL_ASSERT(cond, fmt, ...)  the formatted message
//   QEL_ASSERT_EQ(a, b)         "assertion `left == right` failed\n  left: {a}\n right: {b}"
//   QEL_ASSERT_EQ(a, b, fmt...) "assertion `left == right` failed: {message}\n  left: ..."
//   QEL_ASSERT_NE(a, b [,...])  the same with "!="
// Values render with `debug_string` (debug.hpp); messages are formatted by `format`, whose
// format string is checked at compile time (format.hpp).
#pragma once

#include <algorithm>
#include <concepts>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <qel_harness/debug.hpp>
#include <qel_harness/format.hpp>
#include <qel_harness/panic.hpp>

namespace qel_harness {

namespace assert_detail {

/// An integer type that std::cmp_equal takes: neither bool nor a character type.
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !debug_detail::CharType<T>;

/// Text that the debug rendering shows as a string: strings, views, C strings, char arrays.
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

/// The characters of `value`; an array ends at its first NUL (a literal's terminator).
template <Text T>
[[nodiscard]] constexpr std::string_view text_of(const T& value) {
  if constexpr (std::is_array_v<T>) {
    return std::string_view(std::ranges::begin(value), std::ranges::find(value, '\0'));
  } else {
    return std::string_view(value);
  }
}

/// Compares integers by value whatever their signedness, texts by their characters (never C
/// strings by address); everything else with ==.
template <class L, class R>
[[nodiscard]] constexpr bool values_equal(const L& left, const R& right) {
  if constexpr (PlainInteger<L> && PlainInteger<R>) {
    return std::cmp_equal(left, right);
  } else if constexpr (Text<L> && Text<R>) {
    return text_of(left) == text_of(right);
  } else {
    return left == right;
  }
}

/// The extra message of an assertion: none without arguments, else `pattern` formatted.
inline std::optional<std::string> message_of() { return std::nullopt; }
template <class... Args>
std::optional<std::string> message_of(format_string<Args...> pattern, const Args&... args) {
  return format(pattern, args...);
}

/// Stops the check with the binary assertion text for operator `op` ("==" or "!=").
[[noreturn]] void binary_failed(std::string_view op, const std::string& left,
                                const std::string& right, const std::optional<std::string>& message,
                                std::source_location where);

/// Stops the check with "{what}: {error}".
[[noreturn]] void unwrap_failed(std::string_view what, const std::string& error,
                                std::source_location where);

}  // namespace assert_detail

/// The text an unwrap of an error-holding result fails with, before ": " and the error.
inline constexpr std::string_view UNWRAP_FAILURE =
    "took the value out of a result that holds an error";

/// The value of `result`; stops the check with UNWRAP_FAILURE and the error's rendering if
/// it holds an error.
template <class T, class E>
T unwrap(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (!result) assert_detail::unwrap_failed(UNWRAP_FAILURE, debug_string(result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Like `unwrap`, with `message` in place of the fixed text.
template <class T, class E>
T expect(std::expected<T, E> result, std::string_view message,
         std::source_location where = std::source_location::current()) {
  if (!result) assert_detail::unwrap_failed(message, debug_string(result.error()), where);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qel_harness

#define QEL_ASSERT(cond, ...)                                                         \
  do {                                                                                \
    if (!static_cast<bool>(cond)) {                                                   \
      ::std::optional<::std::string> qel_message_ =                                   \
          ::qel_harness::assert_detail::message_of(__VA_ARGS__);                      \
      ::qel_harness::panic(qel_message_ ? ::std::move(*qel_message_)                  \
                                        : ::std::string("assertion failed: " #cond)); \
    }                                                                                 \
  } while (false)

#define QEL_DETAIL_ASSERT_BINARY(expect_equal, op, left, right, ...)                           \
  do {                                                                                         \
    const auto& qel_left_ = (left);                                                            \
    const auto& qel_right_ = (right);                                                          \
    if (::qel_harness::assert_detail::values_equal(qel_left_, qel_right_) != expect_equal)     \
      ::qel_harness::assert_detail::binary_failed(                                             \
          op, ::qel_harness::debug_string(qel_left_), ::qel_harness::debug_string(qel_right_), \
          ::qel_harness::assert_detail::message_of(__VA_ARGS__),                               \
          ::std::source_location::current());                                                  \
  } while (false)

#define QEL_ASSERT_EQ(left, right, ...) \
  QEL_DETAIL_ASSERT_BINARY(true, "==", left, right __VA_OPT__(, ) __VA_ARGS__)
#define QEL_ASSERT_NE(left, right, ...) \
  QEL_DETAIL_ASSERT_BINARY(false, "!=", left, right __VA_OPT__(, ) __VA_ARGS__)
