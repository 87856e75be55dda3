// A progress line on the error stream for long reads and writes.
#pragma once

#include <cstdint>
#include <string>

#include "tool.hpp"

namespace qelpkg {

/// Work below this many bytes finishes too quickly to deserve a progress line.
inline constexpr std::uint64_t PROGRESS_THRESHOLD = std::uint64_t{256} << 20;

/// Shows "<what> 42% (430 of 1024 MiB)" on the error stream, rewritten in
/// place, when that stream is a terminal and the work is large; otherwise
/// shows nothing. The line is cleared when the progress ends.
class Progress {
 public:
  Progress(const Context& context, std::string what, std::uint64_t total);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  /// Records that `done` of the total bytes are finished.
  void update(std::uint64_t done);
  /// Replaces the line with a stage that has no measure, such as "verifying".
  void stage(std::string_view text);

 private:
  const Context& context_;
  std::string what_;
  std::uint64_t total_;
  bool shown_;
  int last_percent_ = -1;
};

}  // namespace qelpkg
