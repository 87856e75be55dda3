// Printing from checks. While a check runs with capture on, these (like std::cout, std::cerr
// and std::clog) go into the check's captured output instead of the terminal.
#pragma once

#include <string>
#include <string_view>

#include <qel_harness/format.hpp>

namespace qel_harness {

/// Writes `text` unchanged to the current check's standard output.
void print_text(std::string_view text);
/// Writes `text` unchanged to the current check's standard error.
void eprint_text(std::string_view text);

/// Formats like `format` and writes the text to standard output.
template <class... Args>
void print(format_string<Args...> pattern, const Args&... args) {
  print_text(format(pattern, args...));
}
/// `print` followed by a line break.
template <class... Args>
void println(format_string<Args...> pattern, const Args&... args) {
  print_text(format(pattern, args...) + "\n");
}
/// Formats like `format` and writes the text to standard error.
template <class... Args>
void eprint(format_string<Args...> pattern, const Args&... args) {
  eprint_text(format(pattern, args...));
}
/// `eprint` followed by a line break.
template <class... Args>
void eprintln(format_string<Args...> pattern, const Args&... args) {
  eprint_text(format(pattern, args...) + "\n");
}

}  // namespace qel_harness
