// The --logfile log: one line per result of a run, or per check of a listing.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <qel_harness/check.hpp>

#include "report/formatter.hpp"

namespace qel_harness::detail {

/// An open log file; closed when it goes.
class LogFile {
 public:
  using Written = std::expected<void, std::error_code>;

  /// Creates or truncates `path` (permissions 0666 before the process mask). The open never
  /// blocks: a FIFO that no process has open for reading is refused with ENXIO.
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

/// Feeds every event to `inner` and, after each result, writes its line to `log`.
class LoggedFormatter final : public Formatter {
 public:
  LoggedFormatter(Formatter& inner, LogFile& log) : inner_(inner), log_(log) {}

  Written write_run_start(std::size_t check_count,
                          std::optional<std::uint64_t> shuffle_seed) override {
    return inner_.write_run_start(check_count, shuffle_seed);
  }
  Written write_check_start(const CheckDescriptor& desc) override {
    return inner_.write_check_start(desc);
  }
  Written write_timeout(const CheckDescriptor& desc) override { return inner_.write_timeout(desc); }
  Written write_result(const CompletedCheck& check, const RunState& state) override {
    if (auto written = inner_.write_result(check, state); !written) return written;
    return log_.write_result(check);
  }
  std::expected<bool, std::error_code> write_run_finish(const RunState& state) override {
    return inner_.write_run_finish(state);
  }

 private:
  Formatter& inner_;
  LogFile& log_;
};

/// Whether `error`, from `LogFile::create(path)`, means that `path` is a FIFO with no reader.
[[nodiscard]] bool is_unread_fifo(const std::string& path, const std::error_code& error);

/// The log line of one result, line break included.
[[nodiscard]] std::string log_line(const CompletedCheck& check);

}  // namespace qel_harness::detail
