#include "files/detail/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qel_internal/try.hpp>

#include "detail/invalid.hpp"

namespace qel_package::detail {
namespace {

// Attempts at a fresh temporary name before giving up: each name carries 64
// random bits, so a second attempt is already a sign of something odd.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;
// Bytes of the target's name that its temporary file's name repeats, for a
// person who finds one left by a crash: the random suffix makes it unique,
// and a shorter prefix keeps it within the system's limit on a name's length
// however long the target's name is.
constexpr std::size_t TEMPORARY_NAME_PREFIX_BYTES = 64;

std::unexpected<PackageError> os_error(int errno_value) {
  return std::unexpected(PackageError::io_errno(errno_value));
}

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now and reports the failure that `close` may be the first to see.
  [[nodiscard]] int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A temporary file that is unlinked when it goes, unless it was kept.
class TemporaryFile {
 public:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        kept_(std::exchange(other.kept_, true)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!kept_) {
      if (fd_.valid()) static_cast<void>(fd_.close());
      ::unlink(path_.c_str());
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] FileDescriptor& fd() { return fd_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  bool kept_ = false;
};

std::expected<TemporaryFile, PackageError> create_temporary(const std::filesystem::path& directory,
                                                            const std::string& name) {
  std::random_device random;
  std::uniform_int_distribution<unsigned long long> bits;
  int error = EEXIST;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", bits(random));
    std::filesystem::path path =
        directory / ("." + name.substr(0, TEMPORARY_NAME_PREFIX_BYTES) + ".tmp-" + suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TemporaryFile(std::move(path), fd);
    error = errno;
  }
  return os_error(error);
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

int sync_directory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

}  // namespace

std::expected<WordBuffer, PackageError> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  if (S_ISDIR(status.st_mode)) return os_error(EISDIR);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_size) {
    return invalid("package file {} has {} bytes, more than the {} a package may have",
                   path.string(), size, max_size);
  }
  WordBuffer buffer(static_cast<std::size_t>(size));
  std::span<std::uint8_t> rest = buffer.bytes();
  while (!rest.empty()) {
    const ssize_t got = ::read(fd.get(), rest.data(), rest.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) {
      return invalid("package file {} ended after {} of its {} bytes", path.string(),
                     size - rest.size(), size);
    }
    rest = rest.subspan(static_cast<std::size_t>(got));
  }
  // One more byte tells a file that grew while it was read from a whole one.
  for (;;) {
    std::uint8_t probe = 0;
    const ssize_t got = ::read(fd.get(), &probe, 1);
    if (got == 0) return buffer;
    if (got > 0) {
      return invalid(
          "package file {} holds more than the {} bytes its size said when it was opened",
          path.string(), size);
    }
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return invalid("package path {} does not name a file", path.string());
  }
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";

  QEL_ASSIGN_OR_RETURN(auto temporary, create_temporary(directory, name));
  if (const int error = write_all(temporary.fd().get(), bytes)) return os_error(error);
  if (::fsync(temporary.fd().get()) != 0) return os_error(errno);
  if (const int error = temporary.fd().close()) return os_error(error);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) return os_error(errno);
  temporary.keep();
  // The new file is in place; without this sync a crash could still bring
  // back the old directory entry.
  if (const int error = sync_directory(directory)) return os_error(error);
  return {};
}

}  // namespace qel_package::detail
