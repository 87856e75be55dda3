/*
 * Writes a failure report to descriptor 2 and then throws the same text as a Panic; the assertion
 * and unwrap helpers only build their text and end in that one call.
 */
#include <qel_harness/panic.hpp>

#include <qel_harness/assert.hpp>

#include "output.hpp"

namespace qel_harness {

void panic(std::string text, std::source_location where) {
  std::string report = "\npanicked at ";
  report += where.file_name();
  report += ":\n" + text + "\n";
  (void)detail::write_all(2, report);
  // The report took a copy of text, so it can still be moved into the exception.
  throw Panic(std::move(text));
}

namespace assert_detail {

void binary_failed(std::string_view op, const std::string& left, const std::string& right,
                   const std::optional<std::string>& message, std::source_location where) {
  // With op "==", the first line reads "assertion `left == right` failed".
  std::string text = "assertion `left ";
  text += op;
  text += " right` failed";
  if (message) text += ": " + *message;
  text += "\n  left: " + left + "\n right: " + right;
  panic(std::move(text), where);
}

void unwrap_failed(std::string_view what, const std::string& error, std::source_location where) {
  std::string text(what);
  text += ": " + error;
  panic(std::move(text), where);
}

}  // namespace assert_detail

}  // namespace qel_harness
