/*
 * Owns the log's file descriptor and formats its lines. A descriptor of -1 marks an object that
 * has been moved from, which the destructor and move assignment skip, so each descriptor is closed
 * once. Lines go straight to the descriptor through write_all, without the report sink's buffer.
 */
#include "report/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "open_file.hpp"
#include "report/formatters/pretty.hpp"
#include "report/output.hpp"

namespace qel_harness::detail {

std::expected<LogFile, std::error_code> LogFile::create(const std::string& path) {
  constexpr mode_t READ_WRITE_FOR_ALL = 0666;  // narrowed by the process mask, as for any new file
  // Opened without blocking, so that a FIFO nobody reads is refused (ENXIO) instead of holding
  // the run forever; the log is then written with blocking writes, as the report is.
  const int fd = open_above_standard(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK,
                                     READ_WRITE_FOR_ALL);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Takes ownership before the flag calls, so their error return also closes the descriptor; the
  // error code is built from errno before that close can change it.
  LogFile log(fd);
  // Reads the current flags so that only O_NONBLOCK is cleared and the rest are kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return log;
}

// The error code alone is not enough, since device files can also give ENXIO, so the file type is
// checked as well.
bool is_unread_fifo(const std::string& path, const std::error_code& error) {
  struct stat status {};
  return error == std::errc::no_such_device_or_address && ::stat(path.c_str(), &status) == 0 &&
         S_ISFIFO(status.st_mode);
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string log_line(const CompletedCheck& check) {
  std::string line;
  switch (check.outcome.kind) {
    case OutcomeKind::Ok: line = "ok"; break;
    case OutcomeKind::Failed: line = "failed"; break;
    case OutcomeKind::FailedWithMessage: line = "failed: " + check.outcome.message; break;
    case OutcomeKind::Ignored:
      line = "ignored";
      if (check.desc->ignore_message) line += ": " + std::string(*check.desc->ignore_message);
      break;
    case OutcomeKind::TimeFailed: line = "failed (time limit exceeded)"; break;
    default: line = "failed"; break;
  }
  line += ' ';
  line += check.desc->name;
  // The time is rounded to milliseconds: a check "a" that passes in 12 ms gives "ok a <0.012s>".
  if (check.exec_time) line += " <" + seconds_text(*check.exec_time, 3) + "s>";
  line += '\n';
  return line;
}

LogFile::Written LogFile::write_result(const CompletedCheck& check) {
  return write_all(fd_, log_line(check));
}

LogFile::Written LogFile::write_listed(const CheckDescriptor& desc) {
  return write_all(fd_, "test " + std::string(desc.name) + "\n");
}

}  // namespace qel_harness::detail
