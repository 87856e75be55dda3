#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include <qel_internal/huge_pages.hpp>
#include <qel_package/file_replace.hpp>

#include "progress.hpp"

namespace qelpkg {
namespace {

/// Bytes moved per read or write call: large enough for full speed, small
/// enough for a smooth progress line.
constexpr std::size_t IO_CHUNK = std::size_t{8} << 20;

/// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  /// Closes now and reports whether closing succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Failure errno_failure(const std::filesystem::path& path, int error) {
  return package_failure(path, qel_package::PackageError::io_errno(error));
}

}  // namespace

FileBytes::FileBytes(std::size_t size)
    : words_(std::make_unique_for_overwrite<std::uint64_t[]>((size + 7) / 8)), size_(size) {
  // As the library's own reader does: a large input lands on huge pages, not on one page
  // fault per 4 KiB.
  qel_internal::advise_huge_pages(words_.get(), size);
}

Failure file_failure(const std::filesystem::path& path, std::string_view message) {
  return Failure{fmt::format("{}: {}", path.string(), message), EXIT_REFUSED};
}

Failure package_failure(const std::filesystem::path& path, const qel_package::PackageError& error) {
  return file_failure(path, error.message());
}

std::expected<FileBytes, Failure> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_size, const Context& context) {
  // Without blocking: a FIFO or device is refused below instead of waiting for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_failure(path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno_failure(path, errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(file_failure(path, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_size) {
    return std::unexpected(file_failure(
        path,
        fmt::format("the file has {} bytes, more than the {} this command reads", size, max_size)));
  }
  FileBytes file(static_cast<std::size_t>(size));
  Progress progress(context, "reading " + path.filename().string(), size);
  auto bytes = file.bytes();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min(IO_CHUNK, bytes.size() - done);
    const ssize_t got = ::read(fd.get(), bytes.data() + done, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_failure(path, errno));
    }
    if (got == 0) return std::unexpected(file_failure(path, "the file shrank while it was read"));
    done += static_cast<std::size_t>(got);
    progress.update(done);
  }
  return file;
}

std::expected<void, Failure> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  if (auto written = qel_package::replace_file(path, bytes); !written) {
    return std::unexpected(package_failure(path, written.error()));
  }
  return {};
}

}  // namespace qelpkg
