// The failure report a stopped check (or the runner's own thread) writes to standard error.
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

namespace qel_harness::detail {

/// The line written after the first failure report of a run while backtraces are off.
inline constexpr std::string_view BACKTRACE_HINT =
    "note: run with `QEL_BACKTRACE=1` environment variable to display a backtrace\n";

/// Where a failure happened: path relative to the repository root, line and column from 1.
struct SourcePosition {
  std::string_view file;
  std::size_t line = 0;
  std::size_t column = 0;
};

/// The position `where` names.
[[nodiscard]] inline SourcePosition position_of(const std::source_location& where) {
  return {where.file_name(), where.line(), where.column()};
}

/// Writes "\nthread '{name}' ({tid}) panicked at {file}:{line}:{column}:\n{text}\n" to the
/// current thread's standard error, then the backtrace hint (first report only) or, with
/// backtraces on, a backtrace of the calling thread.
void write_failure_report(std::string_view text, SourcePosition where);

/// The symbolized stack of the calling thread, one frame a line, the innermost `skip`
/// frames left out.
[[nodiscard]] std::string stack_backtrace(int skip);

}  // namespace qel_harness::detail
