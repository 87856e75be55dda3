#include <qel_build/error.hpp>

namespace qel_build {

std::string BuildError::message() const {
  // A refusal's text says what is wrong with the file; the other kinds say what failed.
  const auto* invalid = std::get_if<qel_driver::DriverError::Invalid>(&error.kind());
  std::string text = invalid != nullptr ? invalid->text : error.message();
  if (file.empty()) return text;
  return file.string() + ": " + text;
}

}  // namespace qel_build
