// The --logfile log: one line per result of a run, or per check of a listing.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <qel_harness/check.hpp>

#include "formatter.hpp"

namespace qel_harness::detail {

/// An open log file; closed when it goes.
class LogFile {
 public:
  using Written = std::expected<void, std::error_code>;

  /// Creates or truncates `path` (permissions 0666 before the process mask).
  [[nodiscard]] static std::expected<LogFile, std::error_code> create(const std::string& path);

  LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  /// "{outcome} {name}", then " <{seconds}s>" when the run time is known, then a line break.
  [[nodiscard]] Written write_result(const CompletedCheck& check);
  /// "test {name}" and a line break, for a listing.
  [[nodiscard]] Written write_listed(const CheckDescriptor& desc);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

/// The log line of one result, line break included.
[[nodiscard]] std::string log_line(const CompletedCheck& check);

}  // namespace qel_harness::detail
