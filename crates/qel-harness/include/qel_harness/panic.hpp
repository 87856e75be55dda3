// Stopping a check with a failure.
#pragma once

#include <source_location>
#include <string>

namespace qel_harness {

/// The failure that stops a check: thrown by a failing assertion or by `panic`, caught by the
/// runner around the check. It deliberately derives from nothing, so that a check's own
/// `catch (const std::exception&)` does not swallow it.
class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  /// The failure text, as the should-fail rules match it.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// Writes the failure report of `text` at `where` to the current thread's standard error (the
/// check's captured output while a check runs) and throws `Panic`.
[[noreturn]] void panic(std::string text,
                        std::source_location where = std::source_location::current());

}  // namespace qel_harness
