#include "files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <qel_internal/huge_pages.hpp>
#include <qel_internal/try.hpp>
#include <qel_package/file_replace.hpp>

#include "progress.hpp"

namespace qelpkg {
namespace {

/// Bytes moved per read or write call: large enough for full speed, small
/// enough for a smooth progress line and a bounded buffer.
constexpr std::size_t IO_CHUNK = std::size_t{8} << 20;
/// Bytes read from a pipe per buffer; the buffers are joined at its end.
constexpr std::size_t STREAM_CHUNK = std::size_t{1} << 20;
/// Links followed to the file that a write replaces, as the kernel's own limit.
constexpr int MAX_SYMLINK_HOPS = 40;
/// Attempts at a fresh temporary name; each carries 64 random bits.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;
/// Bytes of the target's name that its temporary file's name repeats.
constexpr std::size_t TEMPORARY_NAME_PREFIX_BYTES = 64;

constexpr std::string_view TERMINAL_OUTPUT =
    "refusing to write binary data to a terminal; use -o FILE or a pipe";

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
  /// Closes now and returns 0 or the errno that closing reported.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

/// The system's text for `error`, as the package library words it.
std::string os_message(int error) {
  const auto cause = qel_package::PackageError::io_errno(error).cause();
  const auto* io = cause ? std::get_if<qel_package::IoError>(&*cause) : nullptr;
  return io != nullptr ? io->message() : std::string(std::strerror(error));
}

Failure read_failure(const std::filesystem::path& path, std::string_view what, int error) {
  return file_failure(path, fmt::format("cannot read {}: {}", what, os_message(error)));
}

Failure write_failure(const std::filesystem::path& path, int error) {
  return Failure{
      fmt::format("{}: cannot write output file: {}",
                  is_standard_stream(path) ? "standard output" : path.string(), os_message(error)),
      EXIT_REFUSED};
}

Failure not_regular(const std::filesystem::path& path, std::string_view what) {
  return file_failure(path, fmt::format("cannot {}: it is not a regular file", what));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Reads `fd` to its end, which may come late (a pipe): the bytes gather in
/// buffers that are joined once their total is known.
std::expected<FileBytes, Failure> read_stream(int fd, const std::filesystem::path& path,
                                              std::uint64_t max_size, std::string_view what) {
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
  std::uint64_t total = 0;
  std::size_t in_last = STREAM_CHUNK;
  for (;;) {
    if (in_last == STREAM_CHUNK) {
      chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(STREAM_CHUNK));
      in_last = 0;
    }
    const ssize_t got = ::read(fd, chunks.back().get() + in_last, STREAM_CHUNK - in_last);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A descriptor left non-blocking by whoever handed it over.
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        static_cast<void>(::poll(&wait, 1, -1));
        continue;
      }
      return std::unexpected(read_failure(path, what, errno));
    }
    if (got == 0) break;
    in_last += static_cast<std::size_t>(got);
    total += static_cast<std::uint64_t>(got);
    if (total > max_size) {
      return std::unexpected(file_failure(
          path, fmt::format("the input goes on beyond the {} bytes this command reads", max_size)));
    }
  }
  FileBytes file(static_cast<std::size_t>(total));
  std::uint8_t* to = file.bytes().data();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t size = i + 1 == chunks.size() ? in_last : STREAM_CHUNK;
    if (size != 0) std::memcpy(to, chunks[i].get(), size);
    to += size;
  }
  return file;
}

/// Reads the `size` bytes from the position of `fd` to the end of a
/// regular file, refused before anything is allocated above `max_size`.
std::expected<FileBytes, Failure> read_regular(int fd, const std::filesystem::path& path,
                                               std::uint64_t size, std::uint64_t max_size,
                                               const Context& context, std::string_view what) {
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
    const ssize_t got = ::read(fd, bytes.data() + done, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(path, what, errno));
    }
    if (got == 0) return std::unexpected(file_failure(path, "the file shrank while it was read"));
    done += static_cast<std::size_t>(got);
    progress.update(done);
  }
  return file;
}

/// Reads the standard input to its end; a terminal is refused, since the
/// command would wait for typed binary data.
std::expected<FileBytes, Failure> read_standard_input(const std::filesystem::path& path,
                                                      std::uint64_t max_size,
                                                      const Context& context,
                                                      std::string_view what) {
  if (::isatty(STDIN_FILENO) == 1) {
    return usage("standard input: refusing to read from a terminal; give a file or a pipe");
  }
  // A redirected file is read as a file: one allocation of the size left.
  struct stat status {};
  const off_t position = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode) && position >= 0 &&
      position <= status.st_size) {
    return read_regular(STDIN_FILENO, path, static_cast<std::uint64_t>(status.st_size - position),
                        max_size, context, what);
  }
  return read_stream(STDIN_FILENO, path, max_size, what);
}

/// The file that writing `path` replaces: `path` itself, or the end of the
/// chain of symbolic links it starts, so that the links stay links.
std::expected<std::filesystem::path, int> resolve_target(std::filesystem::path path) {
  for (int hop = 0; hop < MAX_SYMLINK_HOPS; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(ELOOP);
}

int write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written =
        ::pwrite(fd, bytes.data(), std::min(bytes.size(), IO_CHUNK), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return 0;
}

/// Writes `content` to the standard output, which must not be a terminal.
std::expected<void, Failure> write_standard_output(const SparseContent& content) {
  if (::isatty(STDOUT_FILENO) == 1) return usage(std::string(TERMINAL_OUTPUT));
  std::cout.flush();
  int error = 0;
  stream_content(content, [&](std::span<const std::uint8_t> piece) {
    std::cout.write(reinterpret_cast<const char*>(piece.data()),
                    static_cast<std::streamsize>(piece.size()));
    if (!std::cout) error = EIO;
    return error == 0;
  });
  std::cout.flush();
  if (error != 0 || !std::cout) return std::unexpected(write_failure("-", EIO));
  return {};
}

/// A temporary file beside the file it will replace, removed when it goes
/// unless it was committed. It has no name until it is complete where the
/// file system offers unnamed files, so a killed writer then leaves nothing.
class Temporary {
 public:
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  Temporary(Temporary&& other) noexcept
      : directory_(std::move(other.directory_)),
        name_(std::move(other.name_)),
        path_(std::exchange(other.path_, {})),
        fd_(std::exchange(other.fd_, -1)) {}
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  static std::expected<Temporary, int> create(std::filesystem::path directory, std::string name) {
    Temporary temporary(std::move(directory), std::move(name));
    temporary.fd_ =
        ::open(temporary.directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t{0666});
    if (temporary.fd_ >= 0) return temporary;
    // A file system without unnamed files: a named one, removed on failure.
    int error = EEXIST;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
      std::filesystem::path path = temporary.fresh_name();
      temporary.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t{0666});
      if (temporary.fd_ >= 0) {
        temporary.path_ = std::move(path);
        return temporary;
      }
      error = errno;
    }
    return std::unexpected(error);
  }

  [[nodiscard]] int fd() const { return fd_; }

  /// Closes the file and puts it in place of `target`; 0 or the errno.
  int commit(const std::filesystem::path& target, bool target_exists) {
    if (path_.empty()) {
      // Unnamed: a new target is linked at once; an existing one is
      // replaced by renaming a named link over it.
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      if (!target_exists) {
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          return close_now();
        }
        if (errno != EEXIST) return errno;
      }
      int error = EEXIST;
      for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && error == EEXIST; ++attempt) {
        std::filesystem::path path = fresh_name();
        error = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
                    ? 0
                    : errno;
        if (error == 0) path_ = std::move(path);
      }
      if (error != 0) return error;
    }
    if (const int error = close_now(); error != 0) return error;
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

 private:
  Temporary(std::filesystem::path directory, std::string name)
      : directory_(std::move(directory)), name_(std::move(name)) {}

  int close_now() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

  std::filesystem::path fresh_name() {
    std::random_device random;
    std::uniform_int_distribution<unsigned long long> bits;
    return directory_ / fmt::format(".{}.tmp-{:016x}", name_.substr(0, TEMPORARY_NAME_PREFIX_BYTES),
                                    bits(random));
  }

  std::filesystem::path directory_;
  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
};

int sync_directory(const std::filesystem::path& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

/// Replaces the regular file at `target` (or creates it) with `content`;
/// 0 or the errno of the first failing step, which leaves the old file.
int replace_sparse(const std::filesystem::path& target, const SparseContent& content) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return EINVAL;
  auto temporary = Temporary::create(directory, target.filename().string());
  if (!temporary) return temporary.error();
  const int fd = temporary->fd();
  // An existing file keeps its permission bits; a new one has 0666 less the umask.
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return errno;
  for (const Extent& extent : content.extents) {
    if (const int error = write_all_at(fd, extent.bytes, extent.offset); error != 0) return error;
  }
  // The zeros after the last extent, and every gap, stay holes.
  if (::ftruncate(fd, static_cast<off_t>(content.size)) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  if (const int error = temporary->commit(target, exists); error != 0) return error;
  return sync_directory(directory);
}

}  // namespace

FileBytes::FileBytes(std::size_t size)
    : words_(std::make_unique_for_overwrite<std::uint64_t[]>((size + 7) / 8)), size_(size) {
  // As the library's own reader does: a large input lands on huge pages, not on one page
  // fault per 4 KiB.
  qel_internal::advise_huge_pages(words_.get(), size);
}

bool is_standard_stream(const std::filesystem::path& path) { return path == "-"; }

Failure file_failure(const std::filesystem::path& path, std::string_view message) {
  return Failure{
      fmt::format("{}: {}", is_standard_stream(path) ? "standard input" : path.string(), message),
      EXIT_REFUSED};
}

Failure package_failure(const std::filesystem::path& path, const qel_package::PackageError& error) {
  return file_failure(path, error.message());
}

Failure output_failure(const std::filesystem::path& path, const qel_package::PackageError& error) {
  if (const auto cause = error.cause()) {
    if (const auto* io = std::get_if<qel_package::IoError>(&*cause)) {
      return Failure{
          fmt::format("{}: cannot write output file: {}",
                      is_standard_stream(path) ? "standard output" : path.string(), io->message()),
          EXIT_REFUSED};
    }
  }
  return package_failure(path, error);
}

std::expected<FileBytes, Failure> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_size, const Context& context,
                                            std::string_view what) {
  if (is_standard_stream(path)) return read_standard_input(path, max_size, context, what);
  // Without blocking: a FIFO or device is refused below instead of waiting for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(read_failure(path, what, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(read_failure(path, what, errno));
  if (!S_ISREG(status.st_mode)) {
    // A pipe named by a path that leads to the standard input (/dev/stdin)
    // is the standard input; any other FIFO could block forever.
    struct stat input {};
    if (S_ISFIFO(status.st_mode) && ::fstat(STDIN_FILENO, &input) == 0 &&
        same_file(status, input)) {
      return read_stream(STDIN_FILENO, path, max_size, what);
    }
    return std::unexpected(not_regular(path, fmt::format("read {}", what)));
  }
  return read_regular(fd.get(), path, static_cast<std::uint64_t>(status.st_size), max_size, context,
                      what);
}

std::expected<void, Failure> check_output(const std::filesystem::path& path) {
  if (is_standard_stream(path)) {
    if (::isatty(STDOUT_FILENO) == 1) return usage(std::string(TERMINAL_OUTPUT));
    return {};
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return std::unexpected(Failure{
        fmt::format("{}: cannot write output file: it is not a regular file", path.string()),
        EXIT_REFUSED});
  }
  return {};
}

std::expected<void, Failure> check_not_input(const std::filesystem::path& input,
                                             const std::filesystem::path& output,
                                             std::string_view what) {
  struct stat in {};
  struct stat out {};
  const bool have_in =
      is_standard_stream(input) ? ::fstat(STDIN_FILENO, &in) == 0 : ::stat(input.c_str(), &in) == 0;
  const bool have_out = is_standard_stream(output) ? ::fstat(STDOUT_FILENO, &out) == 0
                                                   : ::stat(output.c_str(), &out) == 0;
  // Only a regular file can be both: a pipe or terminal on both sides is no overwrite.
  if (have_in && have_out && S_ISREG(in.st_mode) && same_file(in, out)) {
    return std::unexpected(
        Failure{fmt::format("{}: the output is the {} itself",
                            is_standard_stream(output) ? "standard output" : output.string(), what),
                EXIT_REFUSED});
  }
  return {};
}

std::expected<void, Failure> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  if (is_standard_stream(path)) {
    return write_standard_output(SparseContent{.size = bytes.size(), .extents = {{0, bytes}}});
  }
  QEL_TRY(check_output(path));
  if (auto written = qel_package::replace_file(path, bytes); !written) {
    return std::unexpected(output_failure(path, written.error()));
  }
  return {};
}

void stream_content(const SparseContent& content,
                    const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::uint64_t>(IO_CHUNK, content.size));
  if (window == 0) return;
  // One window of zeros serves every stretch without content; the other
  // window is zeroed and filled only where an extent meets it.
  const std::vector<std::uint8_t> zeros(window);
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t start = 0; start < content.size; start += window) {
    const std::uint64_t end = std::min(content.size, start + window);
    const auto size = static_cast<std::size_t>(end - start);
    bool touched = false;
    for (const Extent& extent : content.extents) {
      const std::uint64_t first = std::max(start, extent.offset);
      const std::uint64_t last = std::min(end, extent.offset + extent.bytes.size());
      if (first >= last) continue;
      if (!touched) {
        buffer.assign(size, 0);
        touched = true;
      }
      std::memcpy(buffer.data() + (first - start), extent.bytes.data() + (first - extent.offset),
                  static_cast<std::size_t>(last - first));
    }
    const std::span<const std::uint8_t> piece =
        touched ? std::span<const std::uint8_t>(buffer) : std::span(zeros).first(size);
    if (!sink(piece)) return;
  }
}

std::expected<void, Failure> write_sparse_file(const std::filesystem::path& path,
                                               const SparseContent& content) {
  if (is_standard_stream(path)) return write_standard_output(content);
  QEL_TRY(check_output(path));
  if (const std::string name = path.filename().string();
      name.empty() || name == "." || name == "..") {
    return std::unexpected(Failure{
        fmt::format("{}: cannot write output file: the path does not name a file", path.string()),
        EXIT_REFUSED});
  }
  auto target = resolve_target(path);
  if (!target) return std::unexpected(write_failure(path, target.error()));
  if (const int error = replace_sparse(*target, content); error != 0) {
    return std::unexpected(write_failure(path, error));
  }
  return {};
}

}  // namespace qelpkg
