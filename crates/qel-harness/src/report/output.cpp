/*
 * Moves report text from memory to a descriptor; write_all stands apart from the sink so that the
 * log can use it too.
 */
#include "report/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace qel_harness::detail {

Output::Written write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // No progress on a non-empty request becomes an error, as retrying could loop forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Output::Written Output::flush() {
  if (pending_.empty()) return {};
  auto written = write_all(fd_, pending_);
  pending_.clear();
  return written;
}

}  // namespace qel_harness::detail
