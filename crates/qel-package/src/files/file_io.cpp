#include "files/detail/file_io.hpp"

#include <qel_package/file_replace.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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
// Hexadecimal digits of a temporary name's random part.
constexpr std::size_t TEMPORARY_NAME_RANDOM_DIGITS = 16;
// Most hexadecimal digits of the writer's process id in a temporary name.
constexpr std::size_t TEMPORARY_NAME_PID_DIGITS = 8;
// Links followed to the file that a write replaces, as the kernel's own
// limit on a path's links.
constexpr int MAX_SYMLINK_HOPS = 40;
// Mode of a new package file, less the process's umask.
constexpr mode_t NEW_FILE_MODE = 0666;

std::unexpected<PackageError> os_error(int errno_value) {
  return std::unexpected(PackageError::io_errno(errno_value));
}

std::unexpected<PackageError> os_error(int errno_value, std::string context) {
  return std::unexpected(PackageError(IoError::from_errno(errno_value, std::move(context))));
}

// The error for a path that exists but is no regular file: a directory is
// EISDIR, a FIFO, socket or device EINVAL, with the path and the reason.
std::unexpected<PackageError> not_regular(const struct stat& status,
                                          const std::filesystem::path& path,
                                          std::string_view consequence) {
  return os_error(
      S_ISDIR(status.st_mode) ? EISDIR : EINVAL,
      fmt::format("package path {} is not a regular file{}", path.string(), consequence));
}

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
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

// A temporary file that is unlinked when it goes, unless it was kept. An
// unnamed one (`O_TMPFILE`) has no path until it is linked into place, so
// a writer killed before that leaves nothing behind. Its writer holds an
// exclusive `flock` on it from the start to the end (through a second
// descriptor that outlives `fd()`), so that `remove_leftovers` of another
// writer never takes a live writer's file.
class TemporaryFile {
 public:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {
    // Without locks (a file system that has none) the name's process id
    // alone keeps a live writer's file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) lock_ = FileDescriptor(::dup(fd));
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        lock_(std::move(other.lock_)),
        kept_(std::exchange(other.kept_, true)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!kept_) {
      if (fd_.valid()) static_cast<void>(fd_.close());
      if (!path_.empty()) ::unlink(path_.c_str());
    }
  }
  /// The file's name, empty while an unnamed file is not linked.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] FileDescriptor& fd() { return fd_; }
  void set_path(std::filesystem::path path) { path_ = std::move(path); }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  FileDescriptor lock_{-1};  // shares the lock of `fd_`, closed last
  bool kept_ = false;
};

// What every temporary name of a write of `name` starts with.
std::string temporary_prefix(const std::string& name) {
  return "." + name.substr(0, TEMPORARY_NAME_PREFIX_BYTES) + ".tmp-";
}

// A fresh name beside the target, `.NAME.tmp-PID-RANDOM` with both numbers in
// hexadecimal: the name tells a person who finds one left by a crash what it
// was for, and tells the next writer of the same target whose it is.
std::filesystem::path temporary_name(const std::filesystem::path& directory,
                                     const std::string& name, std::random_device& random) {
  std::uniform_int_distribution<unsigned long long> bits;
  return directory / fmt::format("{}{:x}-{:0{}x}", temporary_prefix(name),
                                 static_cast<unsigned>(::getpid()), bits(random),
                                 TEMPORARY_NAME_RANDOM_DIGITS);
}

bool all_hex_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The writer's process id in a name that `temporary_name` could have given
// for a file named `prefix`, or 0 for any other name.
pid_t temporary_writer(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) return 0;
  entry.remove_prefix(prefix.size());
  const std::size_t dash = entry.find('-');
  if (dash == std::string_view::npos || dash > TEMPORARY_NAME_PID_DIGITS) return 0;
  const std::string_view pid = entry.substr(0, dash), random = entry.substr(dash + 1);
  if (!all_hex_digits(pid) || !all_hex_digits(random) ||
      random.size() != TEMPORARY_NAME_RANDOM_DIGITS) {
    return 0;
  }
  unsigned long long value = 0;
  for (const char digit : pid) {
    value = value * 16 + static_cast<unsigned>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
  }
  return value > 0 && value <= static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())
             ? static_cast<pid_t>(value)
             : 0;
}

// Whether process `pid` may still run: a process id that another process
// took since keeps a leftover, which is the safe way to be wrong.
bool process_may_run(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the temporary files of earlier writes of `name` in `directory` whose
// writers were killed before they renamed them: a file is taken only when its
// name's process no longer runs and nobody holds its lock (a writer holds it
// while it lives, also when the process id seen here is of another process).
// It removes what it can and reports nothing: a leftover it cannot take
// stays, as it would without it.
void remove_leftovers(const std::filesystem::path& directory, const std::string& name) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  const std::string prefix = temporary_prefix(name);
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t writer = temporary_writer(entry->d_name, prefix);
    if (writer == 0 || process_may_run(writer)) continue;
    // Any access mode takes a lock; a file of a write-only target has only one.
    constexpr int OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    FileDescriptor fd(::openat(dir_fd, entry->d_name, O_RDONLY | OPEN_FLAGS));
    if (!fd.valid() && errno == EACCES) {
      fd = FileDescriptor(::openat(dir_fd, entry->d_name, O_WRONLY | OPEN_FLAGS));
    }
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that was locked: not one that took its name meanwhile.
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

std::expected<TemporaryFile, PackageError> create_named_temporary(
    const std::filesystem::path& directory, const std::string& name, mode_t mode) {
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
    std::filesystem::path path = temporary_name(directory, name, random);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TemporaryFile(std::move(path), fd);
    error = errno;
  }
  return os_error(error);
}

// An unnamed file in `directory` where its file system has them, else a
// named one.
std::expected<TemporaryFile, PackageError> create_temporary(const std::filesystem::path& directory,
                                                            const std::string& name, mode_t mode,
                                                            bool unnamed) {
  if (unnamed) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return TemporaryFile({}, fd);
    // Any failure (a file system without unnamed files, an old kernel)
    // leaves the named file to try, which reports its own error.
  }
  return create_named_temporary(directory, name, mode);
}

// Links the open file `fd` at `path`; 0 or the errno.
int link_descriptor(int fd, const std::filesystem::path& path) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  if (errno != ENOENT) return errno;
  // No /proc: the descriptor itself, which needs more privilege.
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Gives an unnamed temporary file a fresh name in `directory`.
int link_temporary(TemporaryFile& temporary, const std::filesystem::path& directory,
                   const std::string& name) {
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
    std::filesystem::path path = temporary_name(directory, name, random);
    error = link_descriptor(temporary.fd().get(), path);
    if (error == 0) temporary.set_path(std::move(path));
  }
  return error;
}

// The file that writing `path` replaces: `path` itself, or the end of the
// chain of symbolic links it starts, so that the links stay links.
std::expected<std::filesystem::path, PackageError> resolve_target(std::filesystem::path path) {
  for (int hop = 0; hop < MAX_SYMLINK_HOPS; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return os_error(error.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return os_error(ELOOP);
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

namespace {

// Opens `path` for reading: a regular file of at most `max_size` bytes.
std::expected<std::pair<FileDescriptor, std::uint64_t>, PackageError> open_regular(
    const std::filesystem::path& path, std::uint64_t max_size) {
  // Without blocking: opening a FIFO would wait for a writer forever.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) return not_regular(status, path, "");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_size) {
    return invalid("package file {} has {} bytes, more than the {} a package may have",
                   path.string(), size, max_size);
  }
  return std::pair(std::move(fd), size);
}

// The `size` bytes of the open file `fd`, read with one allocation.
std::expected<WordBuffer, PackageError> read_open_file(const FileDescriptor& fd,
                                                       const std::filesystem::path& path,
                                                       std::uint64_t size) {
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

}  // namespace

std::expected<WordBuffer, PackageError> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size) {
  QEL_ASSIGN_OR_RETURN(auto opened, open_regular(path, max_size));
  return read_open_file(opened.first, path, opened.second);
}

std::expected<MappedFile, PackageError> MappedFile::open(const std::filesystem::path& path,
                                                         std::uint64_t max_size,
                                                         std::uint64_t copy_below) {
  QEL_ASSIGN_OR_RETURN(auto opened, open_regular(path, max_size));
  auto& [fd, size] = opened;
  MappedFile file;
  file.path_ = path.string();
  if (size < copy_below || size == 0) {
    QEL_ASSIGN_OR_RETURN(auto copy, read_open_file(fd, path, size));
    file.copy_.emplace(std::move(copy));
    file.data_ = file.copy_->bytes().data();
    file.size_ = file.copy_->bytes().size();
    return file;
  }
  void* mapping =
      ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapping == MAP_FAILED) return os_error(errno);
  // Advice only: huge pages where the file system gives them to a mapping.
  qel_internal::advise_huge_pages(mapping, static_cast<std::size_t>(size));
  file.mapping_ = mapping;
  file.data_ = static_cast<const std::uint8_t*>(mapping);
  file.size_ = static_cast<std::size_t>(size);
  file.fd_ = fd.release();
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : copy_(std::move(other.copy_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    copy_ = std::move(other.copy_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
  if (fd_ >= 0) ::close(fd_);
  mapping_ = nullptr;
  fd_ = -1;
}

std::expected<void, PackageError> MappedFile::check_size() const {
  if (fd_ < 0) return {};
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(status.st_size) < size_) {
    return invalid(
        "package file {} has {} bytes, fewer than the {} it had when it was opened: another "
        "process cut it short",
        path_, status.st_size, size_);
  }
  return {};
}

std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               const ReplaceOptions& options) {
  if (const std::string name = path.filename().string();
      name.empty() || name == "." || name == "..") {
    return invalid("package path {} does not name a file", path.string());
  }
  QEL_ASSIGN_OR_RETURN(const std::filesystem::path target, resolve_target(path));
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return invalid("package path {} links to {}, which does not name a file", path.string(),
                   target.string());
  }
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  // An existing file keeps its permission bits; a new one gets the usual
  // mode less the umask.
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Renaming over a device or a FIFO would put a regular file in its place
  // (a root user writing to /dev/null would replace the system's).
  if (exists && !S_ISREG(existing.st_mode)) {
    return not_regular(existing, target, ", so it is not replaced");
  }
  const mode_t mode = exists ? (existing.st_mode & 07777) : NEW_FILE_MODE;

  // Before the new temporary: the space of what killed writers left may be
  // what this write needs.
  remove_leftovers(directory, name);

  QEL_ASSIGN_OR_RETURN(auto temporary,
                       create_temporary(directory, name, mode, options.unnamed_temporary));
  if (exists && ::fchmod(temporary.fd().get(), mode) != 0) return os_error(errno);
  if (const int error = write_all(temporary.fd().get(), bytes)) return os_error(error);
  if (::fsync(temporary.fd().get()) != 0) return os_error(errno);
  if (temporary.path().empty()) {
    // A new file is linked straight into place, which cannot replace
    // anything; a file that exists (or appeared meanwhile) is replaced by
    // renaming a linked name over it.
    if (!exists && link_descriptor(temporary.fd().get(), target) == 0) {
      temporary.keep();
      if (const int error = temporary.fd().close()) return os_error(error);
      if (const int error = sync_directory(directory)) return os_error(error);
      return {};
    }
    if (link_temporary(temporary, directory, name) != 0) {
      // An unnamed file that cannot be linked (no /proc, and a kernel that
      // lets only a privileged process link a descriptor) leaves the named
      // file to try, as when it cannot be made, which reports its own error.
      ReplaceOptions named = options;
      named.unnamed_temporary = false;
      return replace_file(path, bytes, named);
    }
  }
  if (const int error = temporary.fd().close()) return os_error(error);
  if (options.before_rename) options.before_rename();
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) return os_error(errno);
  temporary.keep();
  // The new file is in place; without this sync a crash could still bring
  // back the old directory entry.
  if (const int error = sync_directory(directory)) return os_error(error);
  return {};
}

}  // namespace qel_package::detail

namespace qel_package {

std::expected<void, PackageError> replace_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  return detail::replace_file(path, bytes);
}

}  // namespace qel_package
