// A small text formatter for assertion messages, printing and the runner's own texts.
//
// The format string is checked when the program is compiled, as std::format_string is. It
// supports exactly these pieces:
//   {}     the next argument's display form: characters and texts as they are, numbers and
//          bool as their debug forms, other types through operator<< or else their debug form
//   {:?}   the next argument's debug form (debug.hpp): texts quoted, optionals as Some(x), ...
//   {{ }}  a single brace
// Any other text is copied. A format string whose placeholders are more or fewer than its
// arguments, that uses any other placeholder ("{:x}", "{0}", "{:>8}"), or that holds an
// unmatched "{" or "}" does not compile; the compiler's message names the fault (for example
// `format_string_has_more_placeholders_than_arguments`).
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <qel_harness/debug.hpp>

namespace qel_harness {

namespace format_detail {

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

/// One argument, rendered both ways lazily.
class Arg {
 public:
  /// Refers to `value`, which must outlive the Arg.
  template <class T>
  explicit Arg(const T& value) : value_(&value), display_(&display_of<T>), debug_(&debug_of<T>) {}
  /// Appends the display form ("{}") of the value.
  void display(std::string& out) const { display_(out, value_); }
  /// Appends the debug form ("{:?}") of the value.
  void debug(std::string& out) const { debug_(out, value_); }

 private:
  template <class T>
  static void display_of(std::string& out, const void* p) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (std::same_as<T, char>) {
      out += v;
    } else if constexpr (std::is_arithmetic_v<T>) {
      out += debug_string(v);
    } else if constexpr (std::is_array_v<T> && std::same_as<std::remove_extent_t<T>, char>) {
      out += std::string_view(v, std::extent_v<T> == 0 ? 0 : std::extent_v<T> - 1);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out += std::string_view(v);
    } else if constexpr (Streamable<T>) {
      std::ostringstream s;
      s << v;
      out += s.str();
    } else {
      out += debug_string(v);
    }
  }
  template <class T>
  static void debug_of(std::string& out, const void* p) {
    out += debug_string(*static_cast<const T*>(p));
  }

  const void* value_;
  void (*display_)(std::string&, const void*);
  void (*debug_)(std::string&, const void*);
};

/// Expands `pattern`, already checked by FormatString, with `args`.
[[nodiscard]] std::string vformat(std::string_view pattern, std::initializer_list<Arg> args);

// The faults of a format string. None is constexpr, so reaching one while a format string is
// checked at compile time stops the compilation with its name in the message.
void format_string_has_more_placeholders_than_arguments();
void format_string_has_fewer_placeholders_than_arguments();
void format_string_has_an_unsupported_placeholder();
void format_string_has_an_unmatched_closing_brace();

/// Checks `pattern` for `arguments` arguments; the faults above when it does not fit.
consteval void check_format_string(std::string_view pattern, std::size_t arguments) {
  std::size_t placeholders = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '}') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
        ++i;
        continue;
      }
      format_string_has_an_unmatched_closing_brace();
    }
    if (c != '{') continue;
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("{{")) {
      ++i;
    } else if (rest.starts_with("{}")) {
      ++placeholders;
      i += 1;
    } else if (rest.starts_with("{:?}")) {
      ++placeholders;
      i += 3;
    } else {
      format_string_has_an_unsupported_placeholder();
    }
  }
  if (placeholders > arguments) format_string_has_more_placeholders_than_arguments();
  if (placeholders < arguments) format_string_has_fewer_placeholders_than_arguments();
}

}  // namespace format_detail

/// A format string for `Args`, checked at compile time (see the top of this header). Built
/// implicitly from a string literal or another constant text.
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& text)  // NOLINT(google-explicit-constructor): as std::format
      : text_(text) {
    format_detail::check_format_string(text_, sizeof...(Args));
  }
  /// The checked text.
  [[nodiscard]] constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

/// The format string type of a call with arguments `Args`; keeps the string out of deduction.
template <class... Args>
using format_string = FormatString<std::type_identity_t<Args>...>;

/// `pattern` with each "{}" replaced by the display form and each "{:?}" by the debug form of
/// the next argument.
template <class... Args>
[[nodiscard]] std::string format(format_string<Args...> pattern, const Args&... args) {
  return format_detail::vformat(pattern.get(), {format_detail::Arg(args)...});
}

}  // namespace qel_harness
