/*
 * Opens a file and, when it lands on descriptor 0, 1 or 2, duplicates it to 3 or above and closes
 * the low one.
 */
#include "open_file.hpp"

#include <unistd.h>

#include <cerrno>

namespace qel_harness::detail {

int open_above_standard(const char* path, int flags, mode_t mode) {
  constexpr int FIRST_FREE = 3;  // after standard input, output and error
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || fd >= FIRST_FREE) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE);
  const int saved = errno;
  ::close(fd);
  // close may overwrite errno, which must still describe a failed fcntl.
  errno = saved;
  return moved;
}

}  // namespace qel_harness::detail
