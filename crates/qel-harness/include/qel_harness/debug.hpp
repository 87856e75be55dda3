// Debug rendering of values, as assertion failures show them.
//
// A type plugs in with a member `std::string debug() const` or a free function
// `std::string debug(const T&)` found by argument-dependent lookup; the member wins.
// Built in: bool, integers (decimal), characters, floating point, strings (quoted
// literals), std::error_code (as an OS error), std::optional (Some(x) / None), std::expected (Ok(x)
// / Err(e), Ok(()) for void), pairs and tuples ((a, b)) and ranges such as vectors, spans and
// arrays ([a, b]).
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <qel_text/os_error.hpp>
#include <qel_text/quote.hpp>

namespace qel_harness {

template <class T>
[[nodiscard]] std::string debug_string(const T& value);

namespace debug_detail {

// Hides every `debug` but the ones argument-dependent lookup finds for the type itself.
void debug() = delete;

template <class T>
concept HasMemberDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasAdlDebug = requires(const T& v) {
  { debug(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_array_v<T>;

template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
    std::same_as<T, char32_t> || std::same_as<T, wchar_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class T>
concept TupleLike = requires {
  typename std::tuple_size<T>::type;
}
&&!std::ranges::range<T>;

/// 'a', with the escapes of a quoted literal, a single quote escaped instead of a double one.
[[nodiscard]] std::string render_char(char32_t c);

/// Shortest text that reads back as the same value, always with a decimal point ("1.0").
[[nodiscard]] std::string render_double(double value);

/// Renders a single character, the code unit taken as a code point.
template <class C>
std::string render_char_of(C c) {
  return render_char(static_cast<char32_t>(static_cast<std::make_unsigned_t<C>>(c)));
}

/// "(a, b)": the debug renderings of the tuple's elements.
template <class Tuple, std::size_t... I>
std::string render_tuple(const Tuple& t, std::index_sequence<I...>) {
  std::string out = "(";
  ((out += (I == 0 ? "" : ", "), out += debug_string(std::get<I>(t))), ...);
  out += ")";
  return out;
}

}  // namespace debug_detail

/// The debug rendering of `value`; see the top of this header for the forms.
template <class T>
std::string debug_string(const T& value) {
  using namespace debug_detail;
  if constexpr (HasMemberDebug<T>) {
    return std::string(value.debug());
  } else if constexpr (HasAdlDebug<T>) {
    return std::string(debug(value));
  } else if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (CharType<T>) {
    return render_char_of(value);
  } else if constexpr (std::integral<T>) {
    char buf[48];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::string(buf, end);
  } else if constexpr (std::same_as<T, std::byte>) {
    return debug_string(std::to_integer<unsigned>(value));
  } else if constexpr (std::floating_point<T>) {
    return render_double(static_cast<double>(value));
  } else if constexpr (std::is_array_v<T> && CharType<std::remove_extent_t<T>>) {
    // A string literal: the array holds its terminating NUL.
    std::string_view text(value, std::extent_v<T> == 0 ? 0 : std::extent_v<T> - 1);
    return qel_text::quoted(text);
  } else if constexpr (StringLike<T>) {
    return qel_text::quoted(std::string_view(value));
  } else if constexpr (std::same_as<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (IsOptional<T>::value) {
    return value ? "Some(" + debug_string(*value) + ")" : std::string("None");
  } else if constexpr (IsExpected<T>::value) {
    if (!value) return "Err(" + debug_string(value.error()) + ")";
    if constexpr (std::is_void_v<typename T::value_type>) {
      return "Ok(())";
    } else {
      return "Ok(" + debug_string(*value) + ")";
    }
  } else if constexpr (std::same_as<T, std::error_code>) {
    return qel_text::os_error_debug(value);
  } else if constexpr (std::ranges::range<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += debug_string(item);
    }
    out += "]";
    return out;
  } else if constexpr (TupleLike<T>) {
    return render_tuple(value, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    static_assert(sizeof(T) == 0,
                  "no debug rendering: give the type a member `std::string debug() const` or a "
                  "free `std::string debug(const T&)` in its namespace");
    return {};
  }
}

}  // namespace qel_harness
