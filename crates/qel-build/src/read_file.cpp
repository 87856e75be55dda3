/*
 * Opens the path, checks type and size on the open descriptor and then reads from it, so checks
 * and bytes concern the same file even if the path is replaced meanwhile. `Descriptor` closes it
 * on every return. Failed system calls and refused files come back as different error kinds.
 */
#include "read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace qel_build::detail {
namespace {

using qel_driver::DriverError;

// Not copyable, since two owners would close the same descriptor twice; the -1 of a failed open is
// left alone.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> read_whole_file(
    const std::filesystem::path& path, std::uint64_t max_size, std::string_view operation) {
  const auto os_error = [&](int error) {
    return std::unexpected(DriverError::io(operation, qel_package::IoError::from_errno(error)));
  };
  // Without blocking: a FIFO or device is refused below instead of waiting for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(DriverError::invalid("not a regular file"));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_size) {
    return std::unexpected(DriverError::invalid(
        fmt::format("the file has {} bytes, more than the {} read", size, max_size)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // One `read` may return fewer bytes than asked, so `done` advances until the size from `fstat`
  // is reached; bytes appended later are left out.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) return std::unexpected(DriverError::invalid("the file shrank while it was read"));
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace qel_build::detail
