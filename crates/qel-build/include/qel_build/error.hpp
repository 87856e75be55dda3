// The error of building a package: the driver's error and the file it concerns.
#pragma once

#include <filesystem>
#include <string>

#include <qel_driver/error.hpp>

namespace qel_build {

/// A failed read or build step: `error` carries the kind (`Io`, `Elf`,
/// `Invalid` or `Package`), `file` the ELF executable or manifest it concerns
/// (empty for a manifest given as text).
struct BuildError {
  std::filesystem::path file;
  qel_driver::DriverError error;

  /// "<file>: <what>": an `Invalid` error's text as it is, any other kind's `message()`;
  /// without a file, the text alone.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const BuildError&, const BuildError&) = default;
};

}  // namespace qel_build
