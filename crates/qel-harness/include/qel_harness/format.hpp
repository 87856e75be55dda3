// A small text formatter for assertion messages and printing: "{}" writes a value's display
// form, "{:?}" its debug form (debug.hpp), "{{" and "}}" write single braces.
#pragma once

#include <concepts>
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

/// Expands `pattern` with `args`; a placeholder without an argument is written as it stands.
[[nodiscard]] std::string vformat(std::string_view pattern, std::initializer_list<Arg> args);

}  // namespace format_detail

/// `pattern` with each "{}" replaced by the display form and each "{:?}" by the debug form of
/// the next argument.
template <class... Args>
[[nodiscard]] std::string format(std::string_view pattern, const Args&... args) {
  return format_detail::vformat(pattern, {format_detail::Arg(args)...});
}

}  // namespace qel_harness
